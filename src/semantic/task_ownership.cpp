/*
 * Indexes task ids by the normalised paths of their ranges, then walks the reverse imports breadth
 * first from a changed file, gathering the owners of each file it reaches.
 */
#include "semantic/task_ownership.h"

#include <deque>
#include <unordered_set>

#include "semantic/semantic_helpers.h"

namespace rerev::semantic {

// The result refers into `task`, so it must not outlive it.
const std::vector<SemanticTaskRange>& semanticOwnedRanges(const SemanticTaskSnapshot& task) {
  return task.scopeRanges.empty() ? task.fileRanges : task.scopeRanges;
}

OwnershipIndex semanticOwnershipIndex(const std::vector<SemanticTaskSnapshot>& tasks) {
  OwnershipIndex index;
  for (const auto& task : tasks) {
    for (const auto& range : semanticOwnedRanges(task)) {
      std::string p = normalizeSemanticPath(range.filePath);
      if (p.empty()) continue;
      auto& ids = index[p];
      ids.push_back(task.id);
      // Two ranges of one task in the same file would otherwise list its id twice.
      ids = uniqueStrings(ids);
    }
  }
  return index;
}

std::vector<std::string> semanticImpactedTasks(const std::string& path, const ReverseImportIndex& importers,
                                               const OwnershipIndex& owners, int64_t maxDepth) {
  std::vector<std::string> collected;
  std::deque<std::pair<std::string_view, int64_t>> queue;
  std::unordered_set<std::string_view> seen;
  queue.emplace_back(path, 0);
  seen.insert(path);
  while (!queue.empty()) {
    auto [current, depth] = queue.front();
    queue.pop_front();
    // Owner keys are normalised, whereas `importers` is searched with the path as given.
    if (auto it = owners.find(normalizeSemanticPath(current)); it != owners.end()) {
      collected.insert(collected.end(), it->second.begin(), it->second.end());
    }
    // With `maxDepth` 1, direct importers (depth 1) still give their owners but queue nothing
    // further.
    if (depth >= maxDepth) continue;
    auto it = importers.find(current);
    if (it == importers.end()) continue;
    for (const auto& importer : it->second) {
      // Marking on queueing ends import cycles, and breadth-first order means each file is first
      // met at its smallest depth.
      if (seen.insert(importer).second) queue.emplace_back(importer, depth + 1);
    }
  }
  return uniqueStrings(collected);
}

}  // namespace rerev::semantic
