// How deep a value nests, and the limit on what a store keeps.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/json.h"

namespace rerev::json {

int nestingDepth(const Value& v) {
  int deepest = 0;
  // Each entry pairs a value with the number of containers around it; the heap-held list replaces
  // the call stack.
  std::vector<std::pair<const Value*, int>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [cur, depth] = todo.back();
    todo.pop_back();
    if (!cur->is_structured()) continue;
    const int inner = depth + 1;
    // Counted on reaching the container, so an empty one is still 1 deep. For {"a":[1]} the object
    // gives 1 and the array 2.
    if (inner > deepest) deepest = inner;
    for (const auto& child : *cur) {
      if (child.is_structured()) todo.emplace_back(&child, inner);
    }
  }
  return deepest;
}

namespace {

Status depthWithin(int depth) {
  if (depth <= kMaxStoredDepth) return {};
  return fail(fmt::format("json: value nested {} levels deep cannot be stored (at most {})", depth, kMaxStoredDepth));
}

}  // namespace

Status checkStoredDepth(const Value& v) { return depthWithin(nestingDepth(v)); }

Status checkStoredNesting(int depth) { return depthWithin(depth); }

Status checkStoredDepth(const std::vector<Value>& list) {
  int deepest = 0;
  for (const auto& v : list) deepest = std::max(deepest, nestingDepth(v));
  // The list itself adds a level: an empty list counts as 1, and one holding [1] as 2.
  return depthWithin(deepest + 1);
}

}  // namespace rerev::json
