/*
 * Keeps a per-path enabled flag in an SQL table, in SQLite or PostgreSQL form, and turns the
 * changed ranges of an enabled file into adoption decisions. A lookup normalises the path, asks
 * the path policy, then opens the database, works out the room and repository id and reads the
 * row. Enabling takes the same steps after the policy check, upserts the row and then tries to add
 * an audit row. No state is held in memory between calls, so readers and writers meet only in the
 * table and must build its three-part key the same way.
 */
#include "merge/zenkable_files.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "db/handle.h"
#include "db/identity.h"
#include "db/room_key.h"
#include "db/workspace_memory.h"
#include "merge/structured_sync_db.h"

namespace rerev::merge {
namespace {

// Shared with the workspace memory database's schema check, which counts them as the
// program's own when they are made in that file.
constexpr std::string_view kSqliteTable = db::kCreateZenkableFiles;
constexpr std::string_view kSqliteIndex = db::kCreateZenkableFilesIndex;

// Every PostgreSQL statement names the table in public, and so does its creation.
constexpr std::string_view kPostgresTable = R"(CREATE TABLE IF NOT EXISTS public.zenkable_files (
  repo_id UUID NOT NULL,
  room_key TEXT NOT NULL,
  file_path TEXT NOT NULL,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  source TEXT NOT NULL DEFAULT 'manual',
  created_by TEXT,
  created_client_id TEXT,
  created_at BIGINT NOT NULL,
  updated_by TEXT,
  updated_client_id TEXT,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (repo_id, room_key, file_path)
))";
constexpr std::string_view kPostgresIndex =
    "CREATE INDEX IF NOT EXISTS zenkable_files_room_idx ON public.zenkable_files (repo_id, room_key)";

constexpr std::string_view kSqliteSelect =
    "SELECT enabled FROM zenkable_files WHERE repo_id = ? AND room_key = ? AND file_path = ?";
// The repository id travels as text and is cast because the column is a UUID. Text that is not a
// UUID makes the statement fail, which the lookup reads as not registered.
constexpr std::string_view kPostgresSelect =
    "SELECT enabled FROM public.zenkable_files WHERE repo_id = $1::uuid AND room_key = $2 AND file_path = $3";

// The conflict clause leaves the created_ columns out, so enabling a path again keeps its first
// creator and creation time and refreshes the source and the updated_ columns. The placeholders
// are positional: the values bound in setZenkableFile must follow this column order.
constexpr std::string_view kSqliteUpsert =
    "INSERT INTO zenkable_files (repo_id, room_key, file_path, enabled, source, created_by, created_client_id, "
    "created_at, updated_by, updated_client_id, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (repo_id, room_key, file_path) DO UPDATE SET enabled = excluded.enabled, source = excluded.source, "
    "updated_by = excluded.updated_by, updated_client_id = excluded.updated_client_id, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kPostgresUpsert =
    "INSERT INTO public.zenkable_files (repo_id, room_key, file_path, enabled, source, created_by, "
    "created_client_id, created_at, updated_by, updated_client_id, updated_at) VALUES ($1::uuid, $2, $3, $4, $5, "
    "$6, $7, $8, $9, $10, $11) ON CONFLICT (repo_id, room_key, file_path) DO UPDATE SET enabled = "
    "EXCLUDED.enabled, source = EXCLUDED.source, updated_by = EXCLUDED.updated_by, updated_client_id = "
    "EXCLUDED.updated_client_id, updated_at = EXCLUDED.updated_at";

// SQLite is given an id made by the caller, while the PostgreSQL statement below leaves the id
// column to the database. The two therefore take different parameter lists.
constexpr std::string_view kSqliteAudit =
    "INSERT INTO audit_events (id, timestamp, actor_id, actor_type, action, resource_type, resource_id, outcome, "
    "metadata_json) VALUES (?, ?, ?, 'client', ?, 'zenkable_file', ?, ?, ?)";
constexpr std::string_view kPostgresAudit =
    "INSERT INTO public.audit_events (timestamp, actor_id, actor_type, action, resource_type, resource_id, outcome, "
    "metadata_json) VALUES ($1, $2, 'client', $3, 'zenkable_file', $4, $5, $6)";

bool isPg(const db::Handle& h) { return h.dialect() == db::Dialect::kPostgres; }

// Opens the structured-sync database and makes sure the registry exists before anyone queries it.
// This runs on every open, so even a plain lookup can create the table; IF NOT EXISTS makes
// repeats harmless. A failed statement is returned in place of the handle.
Result<db::HandleRef> openZenkableFilesHandle(const Context& ctx, std::string_view workspaceRoot) {
  auto h = openStructuredSyncHandle(ctx, workspaceRoot);
  if (!h) return h;
  // The table comes first because the index is built on it.
  for (auto ddl : {isPg(**h) ? kPostgresTable : kSqliteTable, isPg(**h) ? kPostgresIndex : kSqliteIndex}) {
    REREV_RETURN_IF_ERROR((*h)->db().exec(ctx, ddl));
  }
  return h;
}

// An empty result means the repository could not be resolved: lookups then answer false and
// enabling fails. Both callers pass the room after defaultRoomKey, so the id is derived from the
// same room that goes into the row.
std::string resolveZenkableRepoId(const Context& ctx, db::Handle& h, const std::string& roomKey,
                                  std::string_view repoId) {
  std::string given = trimSpace(repoId);
  // SQLite takes a given id as it stands, with no check against the database, and derives one from
  // the room when it is blank.
  if (!isPg(h)) return given.empty() ? db::repoKeyFromRoom(roomKey) : given;
  // FIXME(62): assumes the service's repository function exists; without it every look-up fails as "".
  auto rows = h.db().query(ctx, "SELECT public.resolve_collaboration_repo_id(CAST($1 AS uuid), $2, NULL)",
                           {given.empty() ? db::Value() : db::Value(given), roomKey});
  // A failed query and an empty result are folded together, so the reason for a failure does not
  // reach the caller.
  if (!rows || rows->empty()) return "";
  return (*rows)[0][0].textOr();
}

// The flag is bound as a boolean for PostgreSQL and as the integer 1 for SQLite, so the reader
// accepts both, and text as well. For example " TRUE " and "1" read as true, "yes" reads as false,
// and so does a null.
bool scanZenkableBool(const db::Value& v) {
  switch (v.type()) {
    case db::Value::Type::kBool:
      return v.asBool();
    case db::Value::Type::kInt:
      return v.asInt() != 0;
    case db::Value::Type::kText:
    case db::Value::Type::kBlob: {
      std::string t = trimSpace(v.textOr());
      return t == "1" || equalFold(t, "true");
    }
    default:
      return false;
  }
}

// Used in the SQLite audit id, where a fine-grained time helps to tell apart repeats of one action
// by one actor.
int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Best effort: written only when the database has the collaboration schema's audit
// table; every failure is silent, since the row only records a change that has already
// been made.
void recordZenkableAudit(const Context& ctx, std::string_view workspaceRoot, std::string_view action,
                         std::string_view outcome, std::string_view actorId, std::string_view roomKey,
                         std::string_view repoId, std::string_view filePath, std::string_view clientId) {
  // Opens the database without the registry's table creation, so auditing an ignored disable does
  // not create zenkable_files.
  auto h = openStructuredSyncHandle(ctx, workspaceRoot);
  if (!h) return;
  auto exists = db::tableExists(ctx, **h, "audit_events");
  if (!exists || !*exists) return;
  json::Value meta = json::Value::object();
  meta["filePath"] = std::string(filePath);
  meta["repoId"] = std::string(repoId);
  meta["roomKey"] = std::string(roomKey);
  auto metaText = json::encode(meta);
  if (!metaText) return;
  // A blank actor falls back to the client id; when both are blank the column is stored as NULL.
  std::string actor = trimSpace(isBlank(actorId) ? clientId : actorId);
  db::Value actorValue = actor.empty() ? db::Value() : db::Value(actor);
  // Fractional seconds, unlike the registry's millisecond columns: 1500 ms is stored as 1.5.
  double timestamp = static_cast<double>(unixMillis()) / 1000.0;
  if (isPg(**h)) {
    ignoreFailure((*h)->db().exec(
        ctx, kPostgresAudit,
        {timestamp, actorValue, std::string(action), std::string(filePath), std::string(outcome), *metaText}));
  } else {
    int64_t id = db::legacyId({action, actor.empty() ? db::IdentityPart() : db::IdentityPart(actor), unixNanos()});
    ignoreFailure((*h)->db().exec(
        ctx, kSqliteAudit,
        {id, timestamp, actorValue, std::string(action), std::string(filePath), std::string(outcome), *metaText}));
  }
}

}  // namespace

// Both the lookup and the upsert take their room from here, so a blank room key finds the row that
// an earlier blank one wrote for the same root.
std::string defaultRoomKey(std::string_view workspaceRoot, std::string_view roomKey) {
  std::string room = trimSpace(roomKey);
  if (!room.empty()) return room;
  std::string cleaned = path::clean(trimSpace(workspaceRoot));
  // Roots written with either separator name their folder the same way.
  size_t end = cleaned.size();
  while (end > 1 && (cleaned[end - 1] == '/' || cleaned[end - 1] == '\\')) --end;
  // For "/work/app" the last separator is at 5 and the end at 9, so the three characters from 6
  // give "app".
  size_t sep = cleaned.find_last_of("/\\", end - 1);
  std::string last = sep == std::string::npos ? cleaned.substr(0, end) : cleaned.substr(sep + 1, end - sep - 1);
  // A root of "/" leaves nothing after its separator, so the cleaned path itself becomes the room.
  return last.empty() ? cleaned : last;
}

bool isZenkableFileEnabled(const Context& ctx, PathPolicies& policies, const ZenkableScope& scope,
                           std::string_view filePath) {
  std::string path = normalizeZenkPath(filePath);
  if (path.empty()) return false;
  // Asked before the registry, so a structured file is answered without opening the database.
  if (policies.isWholeFileZenkableStructuredFile(scope.workspaceRoot, path)) return true;
  return isZenkableFileRegistered(ctx, scope, path);
}

bool isZenkableFileRegistered(const Context& ctx, const ZenkableScope& scope, std::string_view filePath) {
  std::string path = normalizeZenkPath(filePath);
  if (path.empty()) return false;
  auto h = openZenkableFilesHandle(ctx, scope.workspaceRoot);
  if (!h) return false;
  // Room and repository must be derived just as setZenkableFile derives them, or the select would
  // miss the row it stored.
  std::string room = defaultRoomKey(scope.workspaceRoot, scope.roomKey);
  std::string repo = resolveZenkableRepoId(ctx, **h, room, scope.repoId);
  if (repo.empty()) return false;
  auto rows = (*h)->db().query(ctx, isPg(**h) ? kPostgresSelect : kSqliteSelect, {repo, room, path});
  if (!rows || rows->empty()) return false;
  return scanZenkableBool((*rows)[0][0]);
}

Result<ZenkableFileState> setZenkableFile(const Context& ctx, PathPolicies& policies, const ZenkableScope& scope,
                                          std::string_view filePath, bool enabled, std::string_view actorId,
                                          std::string_view clientId) {
  std::string path = normalizeZenkPath(filePath);
  if (path.empty()) return fail("file path is required");
  // A disable neither reads nor changes the registry, and the reply says enabled whether or not a
  // row exists. The audit gets the room and repository as the request gave them, since neither is
  // resolved on this path; a blank room stays blank there.
  if (!enabled) {
    bool structured = policies.isWholeFileZenkableStructuredFile(scope.workspaceRoot, path);
    recordZenkableAudit(ctx, scope.workspaceRoot,
                        structured ? "zenkable_file.disable_ignored_structured" : "zenkable_file.disable_ignored_policy",
                        "ignored", actorId, scope.roomKey, scope.repoId, path, clientId);
    return ZenkableFileState{path, true, structured ? "structured_default" : "manual", "ignored"};
  }
  REREV_ASSIGN_OR_RETURN(auto h, openZenkableFilesHandle(ctx, scope.workspaceRoot));
  std::string room = defaultRoomKey(scope.workspaceRoot, scope.roomKey);
  std::string repo = resolveZenkableRepoId(ctx, *h, room, scope.repoId);
  // Stops before the write, so no row is stored under an empty repository id.
  if (repo.empty()) return fail("unable to resolve repo_id for room " + quote(room));
  // One reading of the clock serves both time columns, so a new row has equal created_at and
  // updated_at.
  int64_t now = unixMillis();
  db::Value actor = nullableString(actorId);
  db::Value client = nullableString(clientId);
  db::Value enabledValue = isPg(*h) ? db::Value(true) : db::Value(int64_t{1});
  REREV_RETURN_IF_ERROR(
      (h)->db().exec(ctx, isPg(*h) ? kPostgresUpsert : kSqliteUpsert,
                     {repo, room, path, enabledValue, "manual", actor, client, now, actor, client, now}));
  // Comes after the upsert has succeeded and carries the resolved room and repository. A failed
  // audit does not change the reply.
  recordZenkableAudit(ctx, scope.workspaceRoot, "zenkable_file.enabled", "success", actorId, room, repo, path,
                      clientId);
  return ZenkableFileState{path, true, "manual", "set"};
}

// Paths already enabled are skipped and not counted, and a path listed twice is found registered
// the second time: {"a.txt", "a.txt"} on an empty registry gives a count of 1.
BatchOutcome addFileLevelAutoAdoptIfMissingBatch(const Context& ctx, PathPolicies& policies,
                                                 const ZenkableScope& scope, const std::vector<std::string>& filePaths,
                                                 std::string_view actorId, std::string_view clientId) {
  BatchOutcome out;
  // The batch's policy questions are one call's, sharing one budget.
  PolicySession policy(policies, ctx);
  for (const auto& p : filePaths) {
    // Checked before each path, so a cancelled or expired context ends the batch with its error
    // and the count reached so far.
    if (auto live = ctx.check(); !live) {
      out.error = std::move(live.error());
      return out;
    }
    std::string path = normalizeZenkPath(p);
    // A path that normalises to nothing goes on to setZenkableFile, whose "file path is required"
    // error then ends the batch.
    if (!path.empty()) {
      auto whole = policy.wholeFileZenkableStructured(scope.workspaceRoot, path);
      // A policy question that fails counts as "not structured", and the registry decides instead.
      if ((whole && *whole) || isZenkableFileRegistered(ctx, scope, path)) continue;
    }
    auto st = setZenkableFile(ctx, policies, scope, p, true, actorId, clientId);
    if (!st) {
      out.error = st.error();
      return out;
    }
    ++out.enabled;
  }
  return out;
}

Status applyRemoteAutoAdoptUpdate(const Context& ctx, PathPolicies& policies, const ZenkableScope& scope,
                                  const ZenkableFileState& entry, std::string_view action) {
  // The entry's own enabled flag and source are not consulted, and the action is compared exactly.
  // Actor and client are blank, so the audit row has no actor.
  REREV_RETURN_IF_ERROR(setZenkableFile(ctx, policies, scope, entry.filePath, action != "remove", "", ""));
  return ok();
}

AutoAdoptPlanResult planAutoAdopt(const Context& ctx, PathPolicies& policies, const ZenkableScope& scope,
                                  std::string_view filePath, const std::vector<AutoAdoptPlanRange>& ranges,
                                  const std::vector<AutoAdoptPlanContent>& content) {
  AutoAdoptPlanResult out;
  if (ranges.empty() || !isZenkableFileEnabled(ctx, policies, scope, filePath)) return out;
  for (const auto& r : ranges) {
    std::string kind = toLower(trimSpace(r.changeKind));
    if (kind.empty()) kind = "edit";
    std::string text;
    // A deletion carries no text, so its decision is made with empty content.
    if (kind != "deletion") {
      const AutoAdoptPlanContent* match = nullptr;
      for (const auto& c : content) {
        if (c.start == r.baselineStart && c.end == r.baselineEnd) {
          match = &c;
          break;
        }
      }
      // Without an exact match on both bounds, the first content entry stands in for the range.
      if (match == nullptr && !content.empty()) match = &content.front();
      if (match != nullptr) text = match->content;
    }
    // An edit or insertion without text has nothing to adopt and is dropped; deletions and
    // unrecognised kinds are kept even when their text is empty.
    if ((kind == "edit" || kind == "insertion") && text.empty()) continue;
    out.adoptions.push_back(AutoAdoptPlanDecision{r.baselineStart, r.baselineEnd, kind, std::move(text)});
  }
  // The broadcast is held back only if at least one range was adopted, so a plan whose ranges were
  // all dropped leaves it on.
  out.suppressBroadcast = !out.adoptions.empty();
  return out;
}

std::optional<std::string> getAutoAdoptFileStatus(const Context& ctx, PathPolicies& policies,
                                                  const ZenkableScope& scope, std::string_view filePath) {
  if (isZenkableFileEnabled(ctx, policies, scope, filePath)) return std::string("active");
  return std::nullopt;
}

}  // namespace rerev::merge
