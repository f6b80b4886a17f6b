#include "agent/zenk_prompt_turn_queries.h"

namespace rerev::agent {

// The "+" keeps the event type out of the index choice, so the promptTurnId expression
// index, not the turns index, finds the rows.
const char* const kPromptTurnCursorByTurnIdSql =
    "SELECT event.occurred_at, event.event_id FROM dif_events AS event"
    " INNER JOIN dif_runs AS run ON run.dif_id = event.dif_id"
    " WHERE json_extract(event.payload_json, '$.promptTurnId') = ? AND +event.event_type = 'prompt_turn'"
    " AND COALESCE(run.room_key, '') = ?"
    " ORDER BY event.occurred_at DESC, event.event_id DESC LIMIT 1";

const char* const kPromptTurnCursorByEventIdSql =
    "SELECT event.occurred_at, event.event_id FROM dif_events AS event"
    " INNER JOIN dif_runs AS run ON run.dif_id = event.dif_id"
    " WHERE event.event_id = ? AND +event.event_type = 'prompt_turn'"
    " AND COALESCE(json_extract(event.payload_json, '$.promptTurnId'), '') = ''"
    " AND COALESCE(run.room_key, '') = ?";

PromptTurnQuery promptTurnPageQuery(const PromptTurnPageFilters& filters) {
  PromptTurnQuery s;
  s.sql =
      "SELECT event.event_id, event.occurred_at, event.payload_json FROM dif_events AS event"
      " INNER JOIN dif_runs AS run ON run.dif_id = event.dif_id"
      " WHERE event.event_type = 'prompt_turn' AND COALESCE(run.room_key, '') = ?";
  s.args.emplace_back(filters.roomKey);
  if (!filters.featureId.empty()) {
    s.sql += " AND COALESCE(run.feature_id, '') = ?";
    s.args.emplace_back(filters.featureId);
  }
  if (!filters.taskId.empty()) {
    s.sql += " AND COALESCE(run.task_id, '') = ?";
    s.args.emplace_back(filters.taskId);
  }
  if (!filters.featureBranch.empty()) {
    s.sql += " AND COALESCE(json_extract(event.payload_json, '$.featureBranch'), '') = ?";
    s.args.emplace_back(filters.featureBranch);
  }
  if (filters.before) {
    // One row-value comparison, so that the index starts the range right at the cursor.
    // A separate "occurred_at <= ?" term would be taken as the range instead, and every
    // turn sharing the cursor's time but newer than it would be read and dropped again:
    // the deeper into a tie, the slower the page.
    s.sql += " AND (event.occurred_at, event.event_id) < (?, ?)";
    s.args.emplace_back(filters.before->first);
    s.args.emplace_back(filters.before->second);
  }
  s.sql += " ORDER BY event.occurred_at DESC, event.event_id DESC LIMIT ?";
  s.args.emplace_back(filters.rows);
  return s;
}

}  // namespace rerev::agent
