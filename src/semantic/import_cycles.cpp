#include "semantic/import_cycles.h"

#include <unordered_map>
#include <unordered_set>

#include "common/text.h"

namespace rerev::semantic {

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
  return cycles;
}

}  // namespace rerev::semantic
