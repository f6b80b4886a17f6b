#pragma once
// How the merge driver hands its result to git.
#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev::merge {

// Replaces the driver's output (git's "%A", or the user's --output) with the complete
// result. git takes whatever the file holds into the working tree, so a write that fails
// part-way (a full disk, an I/O error) leaves the output as it was, byte for byte; its
// mode stays (git makes it 0600). An output that is a symbolic link has the file it
// names replaced.
Status writeMergeOutput(const std::string& outputPath, std::string_view content);

}  // namespace rerev::merge
