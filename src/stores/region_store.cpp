// Building a region store, the storage-form probes and repository ids.
#include "stores/region_store.h"

#include "common/propagate.h"
#include "common/text.h"
#include "db/room_key.h"

namespace rerev::stores {
namespace {

constexpr const char* kCreateRegions =
    "CREATE TABLE IF NOT EXISTS regions ("
    "room_key TEXT NOT NULL, "
    "client_id TEXT NOT NULL, "
    "file_path TEXT NOT NULL, "
    "ranges_json TEXT NOT NULL, "
    "updated_at REAL NOT NULL, "
    "source_branch TEXT, "
    "task_id TEXT, "
    "task_name TEXT, "
    "subtask_id TEXT, "
    "subtask_name TEXT, "
    "author_display_name TEXT, "
    "implementation_id TEXT, "
    "content_json TEXT, "
    "ranges_with_types_json TEXT, "
    "is_deleted INTEGER NOT NULL DEFAULT 0, "
    "deleted_at REAL, "
    "PRIMARY KEY (room_key, client_id, file_path))";

constexpr const char* kCreateRevisionLog =
    "CREATE TABLE IF NOT EXISTS revision_log ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "room_key TEXT NOT NULL, "
    "version INTEGER NOT NULL, "
    "client_id TEXT NOT NULL, "
    "file_path TEXT NOT NULL, "
    "operation_type TEXT NOT NULL, "
    "operation_data TEXT NOT NULL, "
    "timestamp REAL NOT NULL)";

// Every version read of the log asks for one room's versions: the latest, or those
// past a given one in order.
constexpr const char* kCreateRevisionLogIndex =
    "CREATE INDEX IF NOT EXISTS idx_revision_log_room_version ON revision_log (room_key, version)";
// A legacy region row is completed from its client's latest operation on its file: one
// look-up, however long ago that was, instead of a walk back through the room's log.
constexpr const char* kCreateRevisionLogFileIndex =
    "CREATE INDEX IF NOT EXISTS idx_revision_log_room_client_file ON revision_log (room_key, client_id, file_path, "
    "version)";

// What the stores of one persistence operation on PostgreSQL may probe: asked together,
// in one statement, the first time the operation probes at all (see prefetchProbes).
constexpr const char* kPostgresProbedTables[] = {
    "public.zenk_context_ranges",
    "public.zenk_context_room_operations",
    "public.zenk_context_claims",
    "public.zenk_context_presence",
    "public.zenk_context_commands",
    "region_claims",
    "soft_claims",
    "agent_sessions",
};
// The service's repository function, probed with the tables: without it, the look-up
// that answers no id on failure answers none without asking.
constexpr const char* kResolveRepoIdFunction = "public.resolve_collaboration_repo_id(uuid,text,text)";

}  // namespace

Result<RegionStore> RegionStore::open(const Context& ctx, std::string_view databaseUrl) {
  REREV_ASSIGN_OR_RETURN(auto handle, db::open(ctx, databaseUrl));
  if ((handle)->dialect() == db::Dialect::kSqlite) {
    // Schema set-up is not the request's work: it runs outside its deadline.
    REREV_RETURN_IF_ERROR(handle->setUpOnce("region store", [&]() -> Status {
      Context bg = Context::background();  // schema set-up, shared by every later call
      for (const char* ddl :
           {kCreateRegions, kCreateRevisionLog, kCreateRevisionLogIndex, kCreateRevisionLogFileIndex}) {
        REREV_RETURN_IF_ERROR(handle->db().exec(bg, ddl));
      }
      return ok();
    }));
  }
  return RegionStore(handle);
}

db::Queryer& RegionStore::db() const {
  if (tx_ != nullptr) return *tx_;
  return handle_->db();
}

Status RegionStore::writeAtomically(const Context& ctx, const std::function<Status(const RegionStore&)>& fn) const {
  if (dialect() != db::Dialect::kSqlite || tx_ != nullptr) return fn(*this);
  return handle_->db().transact(ctx, [&](db::Tx& tx) -> Status {
    RegionStore inTx = *this;
    inTx.tx_ = &tx;
    return fn(inTx);
  });
}

ChangeResult RegionStore::writeChange(const Context& ctx, const std::function<Status(const RegionStore&)>& fn) const {
  if (tx_ == nullptr) {
    Status st = writeAtomically(ctx, fn);  // shares no transaction: its failure takes no other change along
    return st ? ChangeResult::written() : ChangeResult::undoneAlone(std::move(st.error()));
  }
  if (auto begun = tx_->exec(ctx, "SAVEPOINT region_change"); !begun) {
    return ChangeResult::undoneAlone(std::move(begun.error()));  // nothing of the change was written
  }
  if (Status st = fn(*this); !st) {
    const Context bg = Context::background();  // undone past the call's deadline too: the changes before it stay
    if (tx_->exec(bg, "ROLLBACK TO region_change") && tx_->exec(bg, "RELEASE region_change")) {
      return ChangeResult::undoneAlone(std::move(st.error()));
    }
    return ChangeResult::transactionLost(std::move(st.error()));
  }
  if (auto released = tx_->exec(ctx, "RELEASE region_change"); !released) {
    return ChangeResult::transactionLost(std::move(released.error()));
  }
  return ChangeResult::written();
}

RegionStore RegionStore::withProbeMemo() const {
  RegionStore copy(handle_);
  copy.memo_ = std::make_shared<ProbeMemo>();
  return copy;
}

RegionStore RegionStore::withEntryMemo(std::shared_ptr<ActiveEntryMemo> memo) const {
  RegionStore copy = *this;
  copy.entryMemo_ = std::move(memo);
  return copy;
}

Status RegionStore::prefetchProbes(const Context& ctx) const {
  std::string sql = "SELECT to_regprocedure($1) IS NOT NULL";
  db::Params params = {kResolveRepoIdFunction};
  for (const char* table : kPostgresProbedTables) {
    params.emplace_back(table);
    sql += ", to_regclass($" + std::to_string(params.size()) + ") IS NOT NULL";
  }
  REREV_ASSIGN_OR_RETURN(auto row, db().queryRow(ctx, sql, params));
  for (size_t i = 0; i < params.size(); ++i) {
    auto exists = row[i].toBool();
    if (!exists) return std::unexpected(db::columnReadError(i, "", "NULL", "a boolean"));
    memo_->rememberTable(params[i].asText(), *exists);
  }
  return ok();
}

Result<bool> RegionStore::tableExists(const Context& ctx, std::string_view table) const {
  if (memo_) {
    if (auto known = memo_->tableExists(table)) return *known;
    // The first probe of an operation on PostgreSQL asks about every table the
    // operation's stores may probe, in one statement instead of one each.
    if (dialect() == db::Dialect::kPostgres && !memo_->tableExists(kResolveRepoIdFunction)) {
      REREV_RETURN_IF_ERROR(prefetchProbes(ctx));
      if (auto known = memo_->tableExists(table)) return *known;
    }
  }
  REREV_ASSIGN_OR_RETURN(auto exists, db::tableExists(ctx, db(), table));
  if (memo_) memo_->rememberTable(table, exists);
  return exists;
}

Result<bool> RegionStore::useContextPlane(const Context& ctx) const {
  if (dialect() != db::Dialect::kPostgres) return false;
  return tableExists(ctx, "public.zenk_context_ranges");
}

Result<bool> RegionStore::useContextOperationLog(const Context& ctx) const {
  if (dialect() != db::Dialect::kPostgres) return false;
  return tableExists(ctx, "public.zenk_context_room_operations");
}

Result<std::string> RegionStore::lookUpRepoId(const Context& ctx, std::string_view roomKey, std::string_view repoId,
                                              std::string_view taskId) const {
  if (dialect() == db::Dialect::kSqlite) {
    if (!repoId.empty()) return std::string(repoId);
    return db::repoKeyFromRoom(roomKey);
  }
  if (memo_) {
    if (auto known = memo_->repoId(roomKey, repoId, taskId)) return *known;
  }
  db::Value repo = repoId.empty() ? db::Value() : db::Value(repoId);
  db::Value task = taskId.empty() ? db::Value() : db::Value(taskId);
  auto row = db().queryRow(ctx, "SELECT public.resolve_collaboration_repo_id(CAST($1 AS uuid), $2, $3)",
                           {repo, roomKey, task});
  if (!row) {
    if (row.error().is(ErrorKind::kNoRows)) return std::string();
    return std::unexpected(row.error());
  }
  std::string id = (*row)[0].textOr();
  if (memo_ && !id.empty()) {
    memo_->rememberRepoId(roomKey, repoId, taskId, id);
    // The function answers a given id as it is, so the id it found for the room is
    // also what it answers when that id is handed back with the room (as the room
    // reads do).
    if (repoId.empty()) memo_->rememberRepoId(roomKey, id, taskId, id);
  }
  return id;
}

bool RegionStore::resolveRepoIdFunctionPresent() const {
  if (!memo_) return false;
  return memo_->tableExists(kResolveRepoIdFunction) == std::optional<bool>(true);
}

bool RegionStore::resolveRepoIdFunctionMissing() const {
  if (!memo_) return false;
  auto known = memo_->tableExists(kResolveRepoIdFunction);
  return known.has_value() && !*known;
}

std::string RegionStore::resolveRepoId(const Context& ctx, std::string_view roomKey, std::string_view repoId,
                                       std::string_view taskId) const {
  // A call of a function the database lacks would fail, which answers no id.
  if (dialect() == db::Dialect::kPostgres && resolveRepoIdFunctionMissing()) return std::string();
  return lookUpRepoId(ctx, roomKey, repoId, taskId).value_or(std::string());
}

Result<std::string> RegionStore::requireContextRepoId(const Context& ctx, std::string_view roomKey,
                                                      std::string_view repoId, std::string_view taskId) const {
  auto looked = lookUpRepoId(ctx, roomKey, repoId, taskId);
  // A look-up cut short by the call's end is that end.
  if (!looked && ctx.err()) return std::unexpected(*ctx.err());
  if (!looked) return fail(Error::wrap("resolve repo_id for room " + quote(roomKey), looked.error()));
  std::string id = std::move(*looked);
  if (id.empty()) {
    // A look-up cut short by the call's end is that end, not an unknown repository.
    if (auto ended = ctx.err()) return std::unexpected(*ended);
    return fail("unable to resolve repo_id for room " + quote(roomKey));
  }
  return id;
}

}  // namespace rerev::stores
