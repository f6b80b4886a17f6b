#pragma once
// De-duplication of user-supplied path and name lists (stash paths, conflict files).
#include <string>
#include <vector>

namespace rerev {

// Each value trimmed of surrounding white space; blank values and repeats dropped,
// the first occurrence kept in input order. An empty list when nothing is left.
std::vector<std::string> uniqueManualPullStrings(const std::vector<std::string>& values);

}  // namespace rerev
