#include "merge/merge_output.h"

#include "common/file_replace.h"

namespace rerev::merge {

Status writeMergeOutput(const std::string& outputPath, std::string_view content) {
  return fs::replaceFileKeepingMode(outputPath, content, fs::FinalLink::kReplaceTarget);
}

}  // namespace rerev::merge
