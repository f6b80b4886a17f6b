/*
 * Filters a list in one pass, using a set of the trimmed texts already met.
 */
#include "common/manual_pull_strings.h"

#include <unordered_set>

#include "common/text.h"

namespace rerev {

std::vector<std::string> uniqueManualPullStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  out.reserve(values.size());
  for (const auto& value : values) {
    std::string trimmed = trimSpace(value);
    // The set keeps its own copy of the text, so moving it out below is harmless.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace rerev
