/*
 * Builds a tree of folders, modules and task leaves from the scanned paths and the paths that
 * tasks own. A first pass over the tasks gathers titles and the owners of each path; a second
 * walks the sorted paths, making one module each and hanging it under the folder of its zone.
 * Conflict counts and impacted tasks come from the statuses and are gathered upwards from leaf to
 * module, not to the folder.
 */
#include "semantic/knowledge_tree.h"

#include <algorithm>

#include "common/text.h"
#include "semantic/semantic_helpers.h"
#include "semantic/task_ownership.h"

namespace rerev::semantic {

SemanticKnowledgeTreeSummary semanticKnowledgeTree(const std::vector<SemanticTaskSnapshot>& tasks,
                                                   const std::vector<std::string>& scannedPaths,
                                                   const TaskStatusMap& statuses,
                                                   const std::map<std::string, int64_t>& importDegrees,
                                                   const std::set<std::string>& cycleSet) {
  std::map<std::string, std::string> titles;
  std::map<std::string, std::vector<std::string>> owners;
  // Starts from the scan, so a file without an owner still gets a module; owned paths the scan did
  // not list are added below.
  std::vector<std::string> modulePaths = scannedPaths;
  for (const auto& task : tasks) {
    titles[task.id] = task.title;
    for (const auto& range : semanticOwnedRanges(task)) {
      std::string p = normalizeSemanticPath(range.filePath);
      if (p.empty()) continue;
      auto& ids = owners[p];
      ids.push_back(task.id);
      // A task that names the same file in two ranges counts as one owner.
      ids = uniqueStrings(ids);
      modulePaths.push_back(p);
    }
  }
  modulePaths = uniqueStrings(modulePaths);

  // Stands in for a task without a status: no conflicts, no impacted tasks.
  static const SemanticTaskStatus kNoStatus;
  std::map<std::string, SemanticKnowledgeTreeNode> folders;
  int64_t moduleCount = 0;
  for (const auto& m : modulePaths) {
    std::string zone = semanticTopLevelFolder(m);
    auto [folderIt, fresh] = folders.try_emplace(zone);
    if (fresh) {
      folderIt->second.id = "folder:" + zone;
      folderIt->second.kind = "folder";
      folderIt->second.title = zone;
    }
    std::vector<std::string> owning;
    if (auto it = owners.find(m); it != owners.end()) owning = uniqueStrings(it->second);

    SemanticKnowledgeTreeNode module;
    int64_t sum = 0;
    std::vector<std::string> impacted;
    for (const auto& t : owning) {
      const SemanticTaskStatus* status = &kNoStatus;
      if (auto it = statuses.find(t); it != statuses.end()) status = &it->second;
      SemanticKnowledgeTreeNode leaf;
      // The path is part of the id because one task can have a leaf under several modules.
      leaf.id = "task:" + t + ":" + m;
      leaf.kind = "task";
      auto title = titles.find(t);
      leaf.title = (title != titles.end() && !isBlank(title->second)) ? title->second : t;
      leaf.taskIds = {t};
      leaf.impactedTaskIds = status->semanticImpactedTasks;
      leaf.conflictCount = status->semanticConflictCounts.total();
      // Adds the task's whole count, not its share in this file: a task with 3 conflicts owning
      // two files adds 3 to both modules.
      sum += leaf.conflictCount;
      impacted.insert(impacted.end(), status->semanticImpactedTasks.begin(), status->semanticImpactedTasks.end());
      module.children.push_back(std::move(leaf));
    }
    // The leaves arrive in id order, and the stable sort keeps that order among equal titles.
    std::stable_sort(module.children.begin(), module.children.end(),
                     [](const auto& a, const auto& b) { return a.title < b.title; });
    module.id = "module:" + m;
    module.kind = "module";
    module.title = m;
    module.filePath = m;
    module.taskIds = owning;
    module.impactedTaskIds = uniqueStrings(impacted);
    module.conflictCount = sum;
    module.cycleMembership = cycleSet.contains(m);
    module.architectureZone = zone;
    if (auto it = importDegrees.find(m); it != importDegrees.end()) module.importDegree = it->second;
    folderIt->second.children.push_back(std::move(module));
    ++moduleCount;
  }

  SemanticKnowledgeTreeSummary summary;
  summary.exportKind = "repo_map";
  // The map is keyed by zone, so the folders come out sorted by title; the modules
  // were added in path order, which is their title order.
  for (auto& [zone, folder] : folders) summary.tree.push_back(std::move(folder));
  // Counted after the folders were moved in. With 2 scanned files and 1 owned file outside the
  // scan, moduleCount is 3 and indexedFileCount 2.
  summary.metadata = {{"folderCount", static_cast<int64_t>(summary.tree.size())},
                      {"taskCount", static_cast<int64_t>(tasks.size())},
                      {"moduleCount", moduleCount},
                      {"indexedFileCount", static_cast<int64_t>(uniqueStrings(scannedPaths).size())}};
  return summary;
}

}  // namespace rerev::semantic
