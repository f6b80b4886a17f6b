#pragma once
// Which tasks own which files, and which tasks a change of one file reaches through
// the files that import it.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "semantic/semantic_records.h"

namespace rerev::semantic {

// Normalised path -> the ids of the tasks that own it (sorted, unique).
using OwnershipIndex = std::map<std::string, std::vector<std::string>>;
// Path -> the paths of the files that import it (views of the paths a run holds).
using ReverseImportIndex = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// The paths a task owns: its scope ranges when it has any, else its file ranges.
const std::vector<SemanticTaskRange>& semanticOwnedRanges(const SemanticTaskSnapshot& task);

OwnershipIndex semanticOwnershipIndex(const std::vector<SemanticTaskSnapshot>& tasks);

// The owners of `path` and of every file that reaches it in at most `maxDepth` import
// steps, sorted and unique.
std::vector<std::string> semanticImpactedTasks(const std::string& path, const ReverseImportIndex& importers,
                                               const OwnershipIndex& owners, int64_t maxDepth);

}  // namespace rerev::semantic
