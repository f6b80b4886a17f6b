#pragma once
// The knowledge tree of a run: one folder per zone, its modules, and under each module
// one leaf per owning task.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "semantic/semantic_records.h"

namespace rerev::semantic {

using TaskStatusMap = std::map<std::string, SemanticTaskStatus>;

SemanticKnowledgeTreeSummary semanticKnowledgeTree(const std::vector<SemanticTaskSnapshot>& tasks,
                                                   const std::vector<std::string>& scannedPaths,
                                                   const TaskStatusMap& statuses,
                                                   const std::map<std::string, int64_t>& importDegrees,
                                                   const std::set<std::string>& cycleSet);

}  // namespace rerev::semantic
