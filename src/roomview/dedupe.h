#pragma once
// One region per identity, in a fixed order.
#include <vector>

#include "common/json.h"

namespace rerev::roomview {

// Null entries are dropped and every other region copied. Regions equal in the ten
// identity members (clientId, filePath, ranges, rangesWithTypes, content, symbol,
// sourceBranch, taskId, subtaskId, implementationId) count as one: the one with the
// greatest `updatedAt` stays, the later one among equal times. The result is ordered
// by filePath, then clientId, then the JSON text of ranges, each byte by byte.
std::vector<json::Value> dedupeRegions(const std::vector<json::Value>& regions);

}  // namespace rerev::roomview
