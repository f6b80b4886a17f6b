#include "semantic/import_cycles.h"

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "common/text.h"

namespace rerev::semantic {

namespace {

// The import graph with its paths numbered: every path that imports or is imported has
// an index, and out[i] lists the indexes that path i imports, in list order.
struct NumberedGraph {
  std::vector<const std::string*> paths;
  std::unordered_map<std::string_view, int> index;
  std::vector<std::vector<int>> out;

  int number(const std::string& p) {
    auto [it, added] = index.emplace(p, static_cast<int>(paths.size()));
    if (added) {
      paths.push_back(&p);
      out.emplace_back();
    }
    return it->second;
  }
};

NumberedGraph numbered(const ImportGraph& graph) {
  NumberedGraph g;
  for (const auto& [path, imports] : graph) g.number(path);
  for (const auto& [path, imports] : graph) {
    const int from = g.index.at(path);
    for (const auto& target : imports) {
      const int to = g.number(target);
      g.out[from].push_back(to);
    }
  }
  return g;
}

// Strongly connected components (Tarjan's algorithm on an explicit stack): the component
// number of every path. Two paths share a number exactly when each reaches the other.
std::vector<int> components(const NumberedGraph& g) {
  const int n = static_cast<int>(g.paths.size());
  std::vector<int> order(n, -1), low(n, 0), component(n, -1);
  std::vector<int> open;  // paths whose component is not closed yet
  std::vector<std::pair<int, size_t>> stack;
  int counter = 0, next = 0;
  for (int root = 0; root < n; ++root) {
    if (order[root] >= 0) continue;
    stack.emplace_back(root, 0);
    order[root] = low[root] = counter++;
    open.push_back(root);
    while (!stack.empty()) {
      auto& [v, edge] = stack.back();
      if (edge < g.out[v].size()) {
        const int w = g.out[v][edge++];
        if (order[w] < 0) {
          order[w] = low[w] = counter++;
          open.push_back(w);
          stack.emplace_back(w, 0);
        } else if (component[w] < 0) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      const int done = v;
      stack.pop_back();
      if (!stack.empty()) low[stack.back().first] = std::min(low[stack.back().first], low[done]);
      if (low[done] == order[done]) {
        int w;
        do {
          w = open.back();
          open.pop_back();
          component[w] = next;
        } while (w != done);
        ++next;
      }
    }
  }
  return component;
}

uint64_t edgeKey(int from, int to) { return (static_cast<uint64_t>(from) << 32) | static_cast<uint32_t>(to); }

// The shortest import path from `from` to `to` inside their component, both ends
// included; the caller guarantees that one exists.
std::vector<int> shortestPath(const NumberedGraph& g, const std::vector<int>& component, int from, int to) {
  std::unordered_map<int, int> parent{{from, from}};
  std::deque<int> queue{from};
  while (!queue.empty() && !parent.contains(to)) {
    const int v = queue.front();
    queue.pop_front();
    for (int w : g.out[v]) {
      if (component[w] != component[from] || parent.contains(w)) continue;
      parent.emplace(w, v);
      queue.push_back(w);
    }
  }
  std::vector<int> path{to};
  while (path.back() != from) path.push_back(parent.at(path.back()));
  return {path.rbegin(), path.rend()};
}

}  // namespace

std::vector<std::vector<std::string>> semanticCycles(const ImportGraph& graph) {
  std::vector<std::vector<std::string>> cycles;
  // Views into the graph, which outlives the search.
  std::unordered_set<std::string_view> visited;
  visited.reserve(graph.size() * 2);
  std::unordered_set<std::string> reported;
  // The current trail with each path's position on it. The search keeps its own stack
  // so that a long chain of imports cannot exhaust the native one.
  std::vector<const std::string*> trail;
  std::unordered_map<std::string_view, size_t> onTrail;
  struct Frame {
    const std::string* path;
    const std::vector<std::string>* imports;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  static const std::vector<std::string> kNone;

  auto enter = [&](const std::string& p) {
    onTrail.emplace(p, trail.size());
    trail.push_back(&p);
    auto it = graph.find(p);
    stack.push_back(Frame{&p, it == graph.end() ? &kNone : &it->second});
  };
  auto visit = [&](const std::string& p) {
    if (auto it = onTrail.find(p); it != onTrail.end()) {
      std::vector<std::string> cycle;
      for (size_t i = it->second; i < trail.size(); ++i) cycle.push_back(*trail[i]);
      std::string key = join(cycle, "->");
      if (reported.insert(key).second) cycles.push_back(std::move(cycle));
      return;
    }
    if (!visited.insert(p).second) return;
    enter(p);
  };

  for (const auto& [start, imports] : graph) {
    visit(start);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.imports->size()) {
        const std::string& child = (*top.imports)[top.next++];
        visit(child);
        continue;
      }
      onTrail.erase(*top.path);
      trail.pop_back();
      stack.pop_back();
    }
  }

  // A search that never enters a path twice passes over an import whose target was
  // finished through another route, even when that import closes a loop: a→c beside
  // a→b→c→a. Such an import joins two paths of one strongly connected component, so a
  // loop runs through it; the shortest such loop is added, so that every import that
  // lies on a loop is on a reported cycle, and every path on a loop is in one.
  const NumberedGraph g = numbered(graph);
  const std::vector<int> component = components(g);
  std::unordered_set<uint64_t> covered;
  auto cover = [&](const std::vector<std::string>& cycle) {
    for (size_t i = 0; i < cycle.size(); ++i) {
      covered.insert(edgeKey(g.index.at(cycle[i]), g.index.at(cycle[(i + 1) % cycle.size()])));
    }
  };
  for (const auto& cycle : cycles) cover(cycle);
  for (int from = 0; from < static_cast<int>(g.paths.size()); ++from) {
    for (int to : g.out[from]) {
      if (component[to] != component[from] || covered.contains(edgeKey(from, to))) continue;
      std::vector<int> loop = shortestPath(g, component, to, from);
      loop.pop_back();  // `from` opens the cycle instead of closing it
      std::vector<std::string> cycle{*g.paths[from]};
      for (int p : loop) cycle.push_back(*g.paths[p]);
      cover(cycle);
      if (reported.insert(join(cycle, "->")).second) cycles.push_back(std::move(cycle));
    }
  }
  return cycles;
}

}  // namespace rerev::semantic
