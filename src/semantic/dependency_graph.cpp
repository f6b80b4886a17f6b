#include "semantic/dependency_graph.h"

#include <map>

#include "semantic/semantic_helpers.h"
#include "semantic/task_ownership.h"

namespace rerev::semantic {
namespace {

SemanticGraphNode moduleNode(const std::string& p, const ImportGraph& imports, const std::set<std::string>& cycles) {
  SemanticGraphNode n;
  n.id = "module:" + p;
  n.kind = "module";
  n.label = p;
  n.filePath = p;
  if (auto it = imports.find(p); it != imports.end()) n.importDegree = static_cast<int64_t>(it->second.size());
  n.cycleMembership = cycles.contains(p);
  return n;
}

SemanticGraphEdge edge(std::string id, std::string from, std::string to, std::string kind) {
  return SemanticGraphEdge{std::move(id), std::move(from), std::move(to), std::move(kind)};
}

}  // namespace

SemanticGraphSnapshot semanticGraph(const std::vector<SemanticTaskSnapshot>& tasks, const TaskStatusMap& statuses,
                                    const ImportGraph& imports, const std::set<std::string>& cycleSet,
                                    int64_t generatedAt) {
  // Keyed by id: storing under a present id replaces, and the maps come out sorted.
  std::map<std::string, SemanticGraphNode> nodes;
  std::map<std::string, SemanticGraphEdge> edges;

  // A scanned file's own node carries its degree; a path known only as an import
  // target has none.
  for (const auto& [file, targets] : imports) nodes["module:" + file] = moduleNode(file, imports, cycleSet);
  for (const auto& [file, targets] : imports) {
    for (const auto& target : targets) {
      std::string id = "module:" + target;
      if (!nodes.contains(id)) nodes[id] = moduleNode(target, imports, cycleSet);
      std::string edgeId = "imports:" + file + "->" + target;
      edges[edgeId] = edge(edgeId, "module:" + file, id, "imports");
    }
  }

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
    nodes[taskNode.id] = taskNode;

    for (const auto& range : semanticOwnedRanges(task)) {
      std::string p = normalizeSemanticPath(range.filePath);
      if (p.empty()) continue;
      std::string zone = semanticTopLevelFolder(p);
      std::string folderId = "folder:" + zone;
      if (!nodes.contains(folderId)) {
        SemanticGraphNode folder;
        folder.id = folderId;
        folder.kind = "folder";
        folder.label = zone;
        nodes[folderId] = folder;
      }
      SemanticGraphNode module = moduleNode(p, imports, cycleSet);
      module.parentId = folderId;
      nodes[module.id] = module;
      std::string containsId = "contains:folder:" + zone + "->module:" + p;
      edges[containsId] = edge(containsId, folderId, module.id, "contains");
      auto& ids = owners[p];
      ids.push_back(task.id);
      ids = uniqueStrings(ids);
      std::string ownsId = "owns:module:" + p + "->task:" + task.id;
      edges[ownsId] = edge(ownsId, module.id, taskNode.id, "owns");
    }
    for (const auto& u : uniqueStrings(status->semanticImpactedTasks)) {
      if (u == task.id) continue;
      std::string impactsId = "impacts:task:" + task.id + "->task:" + u;
      edges[impactsId] = edge(impactsId, taskNode.id, "task:" + u, "impacts");
    }
  }
  for (const auto& [p, ids] : owners) nodes["module:" + p].taskIds = ids;

  SemanticGraphSnapshot graph;
  graph.nodes.reserve(nodes.size());
  for (auto& [id, n] : nodes) graph.nodes.push_back(std::move(n));
  graph.edges.reserve(edges.size());
  for (auto& [id, e] : edges) graph.edges.push_back(std::move(e));
  graph.generatedAt = generatedAt;
  return graph;
}

}  // namespace rerev::semantic
