#pragma once
// Hard region claims: line ranges of a file that one client of a room holds for 300000
// ms, kept in zenk_region_claims of the agent memory database.
#include <cstdint>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "db/sql.h"

namespace rerev::agent {

inline constexpr int64_t kClaimLifetimeMs = 300000;

// The newest claim of another client on lines sharing at least one line with
// start..end (both inclusive) of the same file in the same room that has not expired
// at `nowMs` (one expiring in that very millisecond still counts). Null when there is
// none. The row: ownership_token, client_id, file_path, start_line, end_line, task_id,
// feature_id.
Result<json::Value> findActiveClaimConflict(const Context& ctx, db::Queryer& q, std::string_view roomKey,
                                            std::string_view filePath, int64_t startLine, int64_t endLine,
                                            std::string_view clientId, int64_t nowMs);

// Lines as claims take them: a start below 1 is 1, an end below 1 is the start, and
// the smaller of the two comes first.
void orderClaimLines(int64_t& start, int64_t& end);

}  // namespace rerev::agent
