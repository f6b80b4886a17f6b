#pragma once
// The dependency graph of a run: module, folder and task nodes with "imports",
// "contains", "owns" and "impacts" edges, each list sorted by id.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "semantic/knowledge_tree.h"
#include "semantic/semantic_records.h"

namespace rerev::semantic {

SemanticGraphSnapshot semanticGraph(const std::vector<SemanticTaskSnapshot>& tasks, const TaskStatusMap& statuses,
                                    const ImportGraph& imports, const std::set<std::string>& cycleSet,
                                    int64_t generatedAt);

}  // namespace rerev::semantic
