#pragma once
// Import cycles of a workspace, each reported once.
#include <string>
#include <vector>

#include "semantic/semantic_records.h"

namespace rerev::semantic {

// The cycles of the import graph, each as its paths in import order beginning at the
// file the search met first; a file that imports itself is a cycle of one. Every import
// that lies on a loop is on at least one reported cycle (so every path on a loop is in
// one), and no cycle is reported twice.
std::vector<std::vector<std::string>> semanticCycles(const ImportGraph& graph);

}  // namespace rerev::semantic
