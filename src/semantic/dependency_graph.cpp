#include "semantic/dependency_graph.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

#include "semantic/semantic_helpers.h"
#include "semantic/task_ownership.h"

namespace rerev::semantic {
namespace {

SemanticGraphNode moduleNode(const std::string& p, int64_t degree, const std::set<std::string>& cycles) {
  SemanticGraphNode n;
  n.id = "module:" + p;
  n.kind = "module";
  n.label = p;
  n.filePath = p;
  n.importDegree = degree;
  n.cycleMembership = !cycles.empty() && cycles.contains(p);
  return n;
}

SemanticGraphEdge edge(std::string id, std::string from, std::string to, std::string kind) {
  return SemanticGraphEdge{std::move(id), std::move(from), std::move(to), std::move(kind)};
}

// Elements are appended as they are stored and sorted by id at the end; of several
// elements stored under one id the last one stays, as when each store replaces.
// The elements go in groups by id prefix ("contains:", "impacts:", "imports:", ...),
// each group in the order of its prefix, so only a group needs sorting; the largest,
// the import edges, is made in order already.
template <class T>
void appendLastPerId(std::vector<T>& out, std::vector<T> items) {
  auto byId = [](const T& a, const T& b) { return a.id < b.id; };
  // Strictly ascending ids, the common case: nothing to sort and no repeat to drop.
  if (std::adjacent_find(items.begin(), items.end(), [](const T& a, const T& b) { return !(a.id < b.id); }) ==
      items.end()) {
    out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return;
  }
  if (!std::is_sorted(items.begin(), items.end(), byId)) std::stable_sort(items.begin(), items.end(), byId);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && items[i + 1].id == items[i].id) continue;
    out.push_back(std::move(items[i]));
  }
}

}  // namespace

SemanticGraphSnapshot semanticGraph(const std::vector<SemanticTaskSnapshot>& tasks, const TaskStatusMap& statuses,
                                    const ImportGraph& imports, const std::set<std::string>& cycleSet,
                                    int64_t generatedAt) {
  std::vector<SemanticGraphNode> folders, modules, taskNodes;
  std::vector<SemanticGraphEdge> contains, impacts, importEdges, owns;
  modules.reserve(imports.size());

  // A scanned file's own node carries its degree; a path known only as an import
  // target has none.
  std::set<std::string> targetsOnly;
  size_t edgeCount = 0;
  std::unordered_map<std::string_view, int64_t> degrees;
  degrees.reserve(imports.size());
  for (const auto& [file, targets] : imports) {
    edgeCount += targets.size();
    degrees.emplace(file, static_cast<int64_t>(targets.size()));
  }
  auto degreeOf = [&](const std::string& p) -> int64_t {
    auto it = degrees.find(p);
    return it == degrees.end() ? 0 : it->second;
  };
  importEdges.reserve(edgeCount);
  for (const auto& [file, targets] : imports) {
    modules.push_back(moduleNode(file, static_cast<int64_t>(targets.size()), cycleSet));
    const std::string& fromId = modules.back().id;
    for (const auto& target : targets) {
      if (!degrees.contains(target)) targetsOnly.insert(target);
      std::string id;
      id.reserve(8 + file.size() + 2 + target.size());
      id.append("imports:").append(file).append("->").append(target);
      importEdges.push_back(edge(std::move(id), fromId, "module:" + target, "imports"));
    }
  }
  for (const auto& target : targetsOnly) modules.push_back(moduleNode(target, 0, cycleSet));

  static const SemanticTaskStatus kNoStatus;
  std::map<std::string, std::vector<std::string>> owners;
  for (const auto& task : tasks) {
    const SemanticTaskStatus* status = &kNoStatus;
    if (auto it = statuses.find(task.id); it != statuses.end()) status = &it->second;
    SemanticGraphNode taskNode;
    taskNode.id = "task:" + task.id;
    taskNode.kind = "task";
    taskNode.label = task.title;
    taskNode.taskIds = {task.id};
    taskNode.impactedTaskIds = uniqueStrings(status->semanticImpactedTasks);
    taskNode.conflictCount = status->semanticConflictCounts.total();
    const std::string taskId = taskNode.id;
    taskNodes.push_back(std::move(taskNode));

    for (const auto& range : semanticOwnedRanges(task)) {
      std::string p = normalizeSemanticPath(range.filePath);
      if (p.empty()) continue;
      std::string zone = semanticTopLevelFolder(p);
      SemanticGraphNode folder;
      folder.id = "folder:" + zone;
      folder.kind = "folder";
      folder.label = zone;
      std::string folderId = folder.id;
      folders.push_back(std::move(folder));
      SemanticGraphNode module = moduleNode(p, degreeOf(p), cycleSet);
      module.parentId = folderId;
      std::string moduleId = module.id;
      modules.push_back(std::move(module));
      contains.push_back(edge("contains:" + folderId + "->" + moduleId, folderId, moduleId, "contains"));
      auto& ids = owners[p];
      ids.push_back(task.id);
      ids = uniqueStrings(ids);
      owns.push_back(edge("owns:" + moduleId + "->" + taskId, moduleId, taskId, "owns"));
    }
    for (const auto& u : uniqueStrings(status->semanticImpactedTasks)) {
      if (u == task.id) continue;
      impacts.push_back(edge("impacts:" + taskId + "->task:" + u, taskId, "task:" + u, "impacts"));
    }
  }

  SemanticGraphSnapshot graph;
  graph.nodes.reserve(folders.size() + modules.size() + taskNodes.size());
  appendLastPerId(graph.nodes, std::move(folders));
  appendLastPerId(graph.nodes, std::move(modules));
  appendLastPerId(graph.nodes, std::move(taskNodes));
  for (auto& n : graph.nodes) {
    if (n.kind != "module") continue;
    if (auto it = owners.find(n.filePath); it != owners.end()) n.taskIds = it->second;
  }
  graph.edges.reserve(contains.size() + impacts.size() + importEdges.size() + owns.size());
  appendLastPerId(graph.edges, std::move(contains));
  appendLastPerId(graph.edges, std::move(impacts));
  appendLastPerId(graph.edges, std::move(importEdges));
  appendLastPerId(graph.edges, std::move(owns));
  graph.generatedAt = generatedAt;
  return graph;
}

}  // namespace rerev::semantic
