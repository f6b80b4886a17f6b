#include "merge/merge_output.h"

#include "common/file_replace.h"

namespace rerev::merge {

Status writeMergeOutput(const std::string& outputPath, std::string_view content) {
  // git names the output file: it is git's to place, not a path the repository chose.
  return fs::replaceFileKeepingMode(fs::FileTarget::byPath(outputPath), content, fs::FinalLink::kReplaceTarget);
}

}  // namespace rerev::merge
