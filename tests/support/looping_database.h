#pragma once
// A `.zenk/db/zenk_memory.sqlite3` as a hostile repository would commit it: the
// program's own structured-sync tables, with triggers on every write to them that run a
// recursive query which never ends (and a view of the same query beside them).
#include <gtest/gtest.h>

#include <string>

#include "common/context.h"
#include "db/handle.h"
#include "db/sql.h"
#include "merge/structured_sync_db.h"

namespace rerev::testing {

inline void writeDatabaseWithLoopingTriggers(const std::string& path) {
  Context ctx = Context::background();
  // A plain connection (no write-ahead log), so the file holds everything once closed.
  auto opened = db::Database::openSqlite(path);
  ASSERT_TRUE(opened) << opened.error().text();
  db::Handle handle(path, "sqlite", path, db::Dialect::kSqlite, std::move(*opened));
  ASSERT_TRUE(merge::ensureStructuredSyncSchema(ctx, handle));
  const std::string endless =
      "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c)";
  ASSERT_TRUE(handle.db().exec(ctx, "CREATE VIEW zenk_endless AS " + endless));
  for (const char* table : {"zenk_structured_sync_files", "zenk_replace_decisions", "zenk_structured_sync_ops"}) {
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      std::string name = std::string("loop_") + table + "_" + event;
      ASSERT_TRUE(handle.db().exec(
          ctx, "CREATE TRIGGER " + name + " AFTER " + event + " ON " + table + " BEGIN " + endless + "; END"));
    }
  }
  handle.db().close();
}

}  // namespace rerev::testing
