#pragma once
// The statements that list prompt turns from the DIF database: the cursor look-ups and
// one page. With an index on dif_events(event_type, occurred_at, event_id) every page is
// one range of that index read backwards, starting at the cursor, whatever its depth.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "db/sql.h"

namespace rerev::agent {

// A turn's place in the listing: newest first on (occurred_at, event_id).
using PromptTurnPosition = std::pair<int64_t, std::string>;

// The cursor turn, newest first, among the room's turns whose promptTurnId is the cursor.
// Arguments: the cursor, the room key. Columns: occurred_at, event_id.
extern const char* const kPromptTurnCursorByTurnIdSql;
// The room's turn whose event id is the cursor and that has no promptTurnId (listed under
// its event id). Same arguments and columns.
extern const char* const kPromptTurnCursorByEventIdSql;

struct PromptTurnPageFilters {
  std::string roomKey;
  std::string featureId;      // blank: any
  std::string taskId;         // blank: any
  std::string featureBranch;  // blank: any
  std::optional<PromptTurnPosition> before;
  int64_t rows = 0;  // how many rows to read
};

struct PromptTurnQuery {
  std::string sql;
  db::Params args;
};

// One page of the room's turns older than `before`, newest first. Columns: event_id,
// occurred_at, payload_json.
PromptTurnQuery promptTurnPageQuery(const PromptTurnPageFilters& filters);

}  // namespace rerev::agent
