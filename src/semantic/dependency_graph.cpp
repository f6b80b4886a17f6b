#include "semantic/dependency_graph.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>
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
  struct FileEdges {
    const std::string* file;
    const std::vector<std::string>* targets;
    size_t firstEdge;
  };
  std::vector<FileEdges> files;
  files.reserve(imports.size());
  size_t edgeCount = 0;
  std::unordered_map<std::string_view, int64_t> degrees;
  degrees.reserve(imports.size());
  for (const auto& [file, targets] : imports) {
    files.push_back(FileEdges{&file, &targets, edgeCount});
    edgeCount += targets.size();
    degrees.emplace(file, static_cast<int64_t>(targets.size()));
  }
  auto degreeOf = [&](const std::string& p) -> int64_t {
    auto it = degrees.find(p);
    return it == degrees.end() ? 0 : it->second;
  };
  for (const auto& f : files) modules.push_back(moduleNode(*f.file, static_cast<int64_t>(f.targets->size()), cycleSet));

  // The import edges, hundreds of thousands of strings for a large workspace, are made
  // in place, in file order, by a few threads for a large graph: each fills the slots of
  // its own files and notes the targets that are no scanned file.
  importEdges.resize(edgeCount);
  auto fill = [&](size_t begin, size_t end, std::vector<const std::string*>& missing) {
    for (size_t k = begin; k < end; ++k) {
      const std::string& file = *files[k].file;
      const std::string& fromId = modules[k].id;
      SemanticGraphEdge* e = importEdges.data() + files[k].firstEdge;
      for (const auto& target : *files[k].targets) {
        if (!degrees.contains(target)) missing.push_back(&target);
        e->id.reserve(8 + file.size() + 2 + target.size());
        e->id.append("imports:").append(file).append("->").append(target);
        e->from = fromId;
        e->to.reserve(7 + target.size());
        e->to.append("module:").append(target);
        e->kind = "imports";
        ++e;
      }
    }
  };
  constexpr size_t kEdgesPerThread = 16384;
  constexpr size_t kMaxThreads = 4;
  const size_t threads = std::clamp<size_t>(
      std::min<size_t>({edgeCount / kEdgesPerThread, kMaxThreads, std::max(1u, std::thread::hardware_concurrency())}), 1,
      std::max<size_t>(files.size(), 1));
  std::vector<std::vector<const std::string*>> missing(threads);
  std::vector<std::thread> helpers;
  size_t made = 1;  // chunks handed out: the first stays with this thread
  try {
    for (; made < threads; ++made) {
      helpers.emplace_back(fill, files.size() * made / threads, files.size() * (made + 1) / threads,
                           std::ref(missing[made]));
    }
  } catch (const std::system_error&) {
    // Without another thread, this one fills the chunks not handed out.
  }
  fill(0, files.size() / threads, missing[0]);
  if (made < threads) fill(files.size() * made / threads, files.size(), missing[0]);
  for (auto& h : helpers) h.join();
  std::set<std::string> targetsOnly;
  for (const auto& list : missing) {
    for (const std::string* target : list) targetsOnly.insert(*target);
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
