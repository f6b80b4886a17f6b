#pragma once
// The agent memory database of a repository: `.zenk/db/zenk_memory.sqlite3` below its
// root, with the agent sessions, the region claims and the bridge's copies of DIF
// events. Its schema is the program's own, prepared once per handle, and nothing
// in the file runs (a repository may commit one). The DIF bridge
// writes it and the agent runtime owns the rest, so it lives with the DIF runtime.
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "db/handle.h"

namespace rerev::dif {

// The database file of a repository root (trimmed and cleaned; "" gives ".").
std::string zenkDatabasePath(std::string_view repoRoot);

// The handle on the memory database, its tables created (and an older
// zenk_dif_events given its late columns) the first time its handle is used.
// git, asked whether the file came with the repository, runs under `ctx`.
Result<db::HandleRef> openZenkDb(const Context& ctx, std::string_view repoRoot);

// Adds run_id, feature_id, task_id and workflow_operation to zenk_dif_events where
// they are missing.
Status ensureZenkDifEventColumns(db::Database& database);

}  // namespace rerev::dif
