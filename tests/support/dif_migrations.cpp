/*
 * Holds the DIF tables and their indexes as two SQL texts and writes them into a repository as
 * numbered migration files. The index text names tables and columns of the schema text, so the
 * schema has to run first, and renaming a column means changing both. Both texts use IF NOT EXISTS
 * throughout, so a second run changes nothing. DifRepoTest writes the files in its constructor,
 * before a test body can open a database.
 */
#include "support/dif_migrations.h"

#include <filesystem>
#include <fstream>

namespace rerev::testing {

const std::string& difSchemaMigration() {
  // IF NOT EXISTS looks only at the table name: a column added here does not reach a database that
  // already has the table. The dif_id columns carry no REFERENCES clause, so SQLite accepts child
  // rows without a matching dif_runs row.
  static const std::string kText = R"SQL(
CREATE TABLE IF NOT EXISTS dif_runs (
  dif_id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  workspace_root TEXT NOT NULL,
  room_key TEXT,
  feature_id TEXT,
  task_id TEXT,
  workflow_operation TEXT,
  status TEXT NOT NULL,
  active INTEGER NOT NULL,
  summary_json TEXT NOT NULL,
  degraded_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dif_events (
  event_id TEXT PRIMARY KEY,
  dif_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  occurred_at INTEGER NOT NULL,
  actor_json TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dif_bindings (
  binding_id TEXT PRIMARY KEY,
  dif_id TEXT NOT NULL,
  binding_type TEXT NOT NULL,
  binding_key TEXT NOT NULL,
  file_path TEXT,
  symbol_name TEXT,
  region_start_line INTEGER,
  region_end_line INTEGER,
  task_id TEXT,
  metadata_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS dif_decisions (
  decision_id TEXT PRIMARY KEY,
  dif_id TEXT NOT NULL,
  decision_key TEXT NOT NULL,
  summary TEXT NOT NULL,
  metadata_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dif_risks (
  risk_id TEXT PRIMARY KEY,
  dif_id TEXT NOT NULL,
  risk_key TEXT NOT NULL,
  severity TEXT NOT NULL,
  summary TEXT NOT NULL,
  owasp_tags_json TEXT NOT NULL,
  metadata_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dif_evidence (
  evidence_id TEXT PRIMARY KEY,
  dif_id TEXT NOT NULL,
  evidence_type TEXT NOT NULL,
  summary TEXT NOT NULL,
  referenced_files_json TEXT NOT NULL,
  metadata_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dif_handoffs (
  handoff_id TEXT PRIMARY KEY,
  dif_id TEXT NOT NULL,
  owner TEXT,
  next_owner TEXT,
  summary TEXT NOT NULL,
  metadata_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS read_escalations (
  escalation_id TEXT PRIMARY KEY,
  dif_id TEXT NOT NULL,
  scope_json TEXT NOT NULL,
  reason TEXT NOT NULL,
  requester_json TEXT NOT NULL,
  follow_up_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS projection_checkpoints (
  projection_key TEXT PRIMARY KEY,
  dif_id TEXT NOT NULL,
  projection_kind TEXT NOT NULL,
  projection_target TEXT NOT NULL,
  version INTEGER NOT NULL,
  source_event_count INTEGER NOT NULL,
  payload_hash TEXT NOT NULL,
  freshness TEXT NOT NULL,
  degraded_reason TEXT,
  refreshed_at INTEGER NOT NULL,
  metadata_json TEXT NOT NULL
);
)SQL";
  // The string is built on the first call and lives until the process exits, so callers may keep
  // the reference.
  return kText;
}

const std::string& difIndexMigration() {
  // Most of these put the equality column first and the time last, so one dif_id can be read in
  // updated_at order without a sort. In idx_dif_events_turns, event_id orders events with the same
  // occurred_at. The prompt turn index stores an expression: a query has to use the same
  // json_extract call to benefit, and inserting an event whose payload_json is malformed JSON
  // fails.
  static const std::string kText = R"SQL(
CREATE INDEX IF NOT EXISTS idx_dif_runs_workspace ON dif_runs(workspace_root, active, updated_at);
CREATE INDEX IF NOT EXISTS idx_dif_events_dif ON dif_events(dif_id);
CREATE INDEX IF NOT EXISTS idx_dif_events_turns ON dif_events(event_type, occurred_at, event_id);
CREATE INDEX IF NOT EXISTS idx_dif_events_prompt_turn_id ON dif_events(json_extract(payload_json, '$.promptTurnId'));
CREATE INDEX IF NOT EXISTS idx_dif_bindings_file ON dif_bindings(dif_id, file_path, updated_at);
CREATE INDEX IF NOT EXISTS idx_dif_bindings_symbol ON dif_bindings(dif_id, symbol_name, updated_at);
CREATE INDEX IF NOT EXISTS idx_dif_decisions_dif ON dif_decisions(dif_id, updated_at);
CREATE INDEX IF NOT EXISTS idx_dif_risks_dif ON dif_risks(dif_id, updated_at);
CREATE INDEX IF NOT EXISTS idx_dif_evidence_dif ON dif_evidence(dif_id, updated_at);
CREATE INDEX IF NOT EXISTS idx_dif_handoffs_dif ON dif_handoffs(dif_id, updated_at);
)SQL";
  return kText;
}

void writeDifMigrations(const std::string& root) {
  std::filesystem::path dir = std::filesystem::path(root) / ".zenk" / "db" / "migrations";
  // Existing directories are fine; a real failure throws, as no error_code is passed.
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is flushed before the
  // next file is begun. The number prefixes sort the tables ahead of the indexes.
  std::ofstream(dir / "001_schema.sql") << difSchemaMigration();
  std::ofstream(dir / "002_indexes.sql") << difIndexMigration();
}

}  // namespace rerev::testing
