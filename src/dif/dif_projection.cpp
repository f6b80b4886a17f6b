// Projections of a run's folded state (file, symbol, repository heat map, handoffs),
// each served one recorded as a versioned checkpoint.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/record_value.h"
#include "common/text.h"
#include "common/propagate.h"
#include "dif/dif_database.h"
#include "dif/dif_json.h"
#include "dif/dif_runtime.h"
#include "dif/dif_summary.h"

namespace rerev::dif {
namespace {

// Blank, unreadable or non-object metadata reads as an empty object, so one odd row does not fail
// a whole projection.
json::Value metadataOf(const db::Value& column) { return decodeJsonString(column.textOr(), json::Value::object()); }

// An empty projection is marked with a reason but stays "fresh": it is up to date and merely has
// nothing to show.
json::Value degradedFor(bool empty, std::string_view reason) {
  if (!empty) return json::Value::object();
  return {{"reason", std::string(reason)}, {"freshness", "fresh"}};
}

// `column` is put into the SQL text itself, since a column name cannot be bound as a parameter. It
// must stay a fixed name chosen by the code, as the callers here do with "file_path" and
// "symbol_name"; text from a request belongs in `value`, which is bound. Deleted bindings are left
// out.
Result<json::Value> loadBindings(const Context& ctx, db::Queryer& q, std::string_view difId, std::string_view column,
                                 std::string_view value) {
  REREV_ASSIGN_OR_RETURN(auto rows,
                         q.query(ctx,
                                 std::string("SELECT binding_id, binding_type, binding_key, COALESCE(file_path, ''),"
                                             " COALESCE(symbol_name, ''), COALESCE(region_start_line, 0),"
                                             " COALESCE(region_end_line, 0), COALESCE(task_id, ''), metadata_json"
                                             " FROM dif_bindings WHERE dif_id = ? AND deleted_at IS NULL AND ") +
                                     std::string(column) + " = ? ORDER BY updated_at DESC",
                                 {std::string(difId), std::string(value)}));
  json::Value out = json::Value::array();
  for (const db::Row& r : rows) {
    json::Value b = json::Value::object();
    b["bindingId"] = r[0].textOr();
    b["type"] = r[1].textOr();
    b["bindingKey"] = r[2].textOr();
    b["filePath"] = r[3].textOr();
    b["symbolName"] = r[4].textOr();
    // Bounds of 0 mean that no region was recorded, as the fold stores zero as NULL.
    b["region"] = {{"startLine", r[5].intOr()}, {"endLine", r[6].intOr()}};
    b["taskId"] = r[7].textOr();
    b["metadata"] = metadataOf(r[8]);
    out.push_back(std::move(b));
  }
  return out;
}

// Counts a run's events on the projection's database, through the remembered counts.
struct EventCounter {
  // Both are references, so the counter must not outlive the handle and the runtime whose counts
  // it uses; project keeps it on its own stack.
  EventCounts& counts;
  const db::Handle& handle;
  Result<int64_t> operator()(const Context& ctx, std::string_view difId) const {
    return counts.count(ctx, handle, difId);
  }
};

// The cells are read by position, so the indices below must follow the order of the selected
// columns; the same goes for the other row loaders. Rows come most recently folded first, and that
// order becomes part of the payload and of its hash.
Result<json::Value> loadEvidenceRows(const Context& ctx, db::Queryer& q, std::string_view difId) {
  REREV_ASSIGN_OR_RETURN(
      auto rows, q.query(ctx,
                         "SELECT evidence_id, evidence_type, summary, referenced_files_json, metadata_json, created_at,"
                         " updated_at FROM dif_evidence WHERE dif_id = ? ORDER BY updated_at DESC",
                         {std::string(difId)}));
  json::Value out = json::Value::array();
  for (const db::Row& r : rows) {
    json::Value e = json::Value::object();
    e["evidenceId"] = r[0].textOr();
    e["evidenceType"] = r[1].textOr();
    e["summary"] = r[2].textOr();
    // A text that is not a list comes back as null, not as an empty list.
    e["referencedFiles"] = decodeJsonList(r[3].textOr());
    e["metadata"] = metadataOf(r[4]);
    e["createdAt"] = r[5].intOr();
    e["updatedAt"] = r[6].intOr();
    out.push_back(std::move(e));
  }
  return out;
}

// Gives the risks of the whole run. Risk rows carry no file or symbol, so the file and symbol
// projections show them unfiltered.
Result<json::Value> loadRiskRows(const Context& ctx, db::Queryer& q, std::string_view difId) {
  REREV_ASSIGN_OR_RETURN(
      auto rows, q.query(ctx,
                         "SELECT risk_id, risk_key, severity, summary, owasp_tags_json, metadata_json, created_at,"
                         " updated_at FROM dif_risks WHERE dif_id = ? ORDER BY updated_at DESC",
                         {std::string(difId)}));
  json::Value out = json::Value::array();
  for (const db::Row& r : rows) {
    json::Value e = json::Value::object();
    e["riskId"] = r[0].textOr();
    e["riskKey"] = r[1].textOr();
    e["severity"] = r[2].textOr();
    e["summary"] = r[3].textOr();
    e["owaspTags"] = decodeJsonList(r[4].textOr());
    e["metadata"] = metadataOf(r[5]);
    e["createdAt"] = r[6].intOr();
    e["updatedAt"] = r[7].intOr();
    out.push_back(std::move(e));
  }
  return out;
}

// Like the risks, decisions belong to the run as a whole and are not narrowed to a projection's
// target.
Result<json::Value> loadDecisionRows(const Context& ctx, db::Queryer& q, std::string_view difId) {
  REREV_ASSIGN_OR_RETURN(auto rows,
                         q.query(ctx,
                                 "SELECT decision_id, decision_key, summary, metadata_json, created_at, updated_at"
                                 " FROM dif_decisions WHERE dif_id = ? ORDER BY updated_at DESC",
                                 {std::string(difId)}));
  json::Value out = json::Value::array();
  for (const db::Row& r : rows) {
    json::Value e = json::Value::object();
    e["decisionId"] = r[0].textOr();
    e["decisionKey"] = r[1].textOr();
    e["summary"] = r[2].textOr();
    e["metadata"] = metadataOf(r[3]);
    e["createdAt"] = r[4].intOr();
    e["updatedAt"] = r[5].intOr();
    out.push_back(std::move(e));
  }
  return out;
}

// Owners that the fold stored as NULL come back as empty strings, so readers see text in both
// fields. Used for the handoff projection itself and as supporting data of others.
Result<json::Value> loadHandoffRows(const Context& ctx, db::Queryer& q, std::string_view difId) {
  REREV_ASSIGN_OR_RETURN(
      auto rows, q.query(ctx,
                         "SELECT handoff_id, COALESCE(owner, ''), COALESCE(next_owner, ''), summary, metadata_json,"
                         " created_at, updated_at FROM dif_handoffs WHERE dif_id = ? ORDER BY updated_at DESC",
                         {std::string(difId)}));
  json::Value out = json::Value::array();
  for (const db::Row& r : rows) {
    json::Value e = json::Value::object();
    e["handoffId"] = r[0].textOr();
    e["owner"] = r[1].textOr();
    e["nextOwner"] = r[2].textOr();
    e["summary"] = r[3].textOr();
    e["metadata"] = metadataOf(r[4]);
    e["createdAt"] = r[5].intOr();
    e["updatedAt"] = r[6].intOr();
    out.push_back(std::move(e));
  }
  return out;
}

// What the file, symbol and repository projections draw on beside their bindings. It covers the
// whole run; each builder picks or filters what its payload shows.
struct SupportingData {
  json::Value evidence, risks, decisions, handoffs;
  int64_t eventCount = 0;
};

// Runs one query after another and gives up on the first error, so a builder gets the complete set
// or none.
Result<SupportingData> loadProjectionSupportingData(const Context& ctx, db::Queryer& q,
                                                    const EventCounter& countEvents, std::string_view difId) {
  SupportingData d;
  REREV_ASSIGN_OR_RETURN(auto n, countEvents(ctx, difId));
  d.eventCount = n;
  REREV_ASSIGN_OR_RETURN(auto evidence, loadEvidenceRows(ctx, q, difId));
  REREV_ASSIGN_OR_RETURN(auto risks, loadRiskRows(ctx, q, difId));
  REREV_ASSIGN_OR_RETURN(auto decisions, loadDecisionRows(ctx, q, difId));
  REREV_ASSIGN_OR_RETURN(auto handoffs, loadHandoffRows(ctx, q, difId));
  d.evidence = std::move(evidence);
  d.risks = std::move(risks);
  d.decisions = std::move(decisions);
  d.handoffs = std::move(handoffs);
  return d;
}

// Paths are compared as exact text: "./src/a.cpp" does not match "src/a.cpp", so callers must ask
// with the spelling the evidence was stored with.
bool evidenceReferences(const json::Value& evidence, std::string_view filePath) {
  json::Value refs = arrayMap(evidence, "referencedFiles");
  json::Value objects = toMapSlice(refs);
  // The list may hold objects, with the path under "filePath" or else "path", or plain strings.
  // Once there are objects, they alone decide.
  if (!objects.empty()) {
    for (const auto& o : objects) {
      if (chooseNonEmpty({stringMap(o, "filePath"), stringMap(o, "path")}) == filePath) return true;
    }
    return false;
  }
  for (const auto& e : refs) {
    if (stringOr(e, "") == filePath) return true;
  }
  return false;
}

// A projection before its checkpoint is written. The event count stays outside the payload so that
// the payload's hash speaks for the content alone, and project compares the count separately.
struct Built {
  json::Value payload;
  int64_t eventCount = 0;
  json::Value degraded;
};

// Bindings and evidence are narrowed to the file, while decisions, risks and handoffs are those of
// the whole run.
Result<Built> buildFileProjection(const Context& ctx, db::Queryer& q, const EventCounter& countEvents,
                                  std::string_view difId, const std::string& filePath) {
  REREV_ASSIGN_OR_RETURN(auto bindings, loadBindings(ctx, q, difId, "file_path", filePath));
  REREV_ASSIGN_OR_RETURN(auto data, loadProjectionSupportingData(ctx, q, countEvents, difId));
  json::Value evidence = json::Value::array();
  for (auto& e : data.evidence) {
    if (evidenceReferences(e, filePath)) evidence.push_back(std::move(e));
  }
  Built b;
  // Taken before the bindings are moved into the payload below. It also decides on the degraded
  // state, so a file with matching evidence but no bindings still reports "no_file_bindings".
  int64_t count = static_cast<int64_t>(bindings.size());
  b.payload = {
      {"filePath", filePath},           {"bindings", std::move(bindings)}, {"decisions", std::move(data.decisions)},
      {"risks", std::move(data.risks)}, {"evidence", std::move(evidence)}, {"handoffs", std::move(data.handoffs)},
      {"bindingCount", count}};
  b.eventCount = data.eventCount;
  b.degraded = degradedFor(count == 0, "no_file_bindings");
  return b;
}

// Works like the file projection but selects bindings by symbol name, and its payload carries
// neither evidence nor handoffs.
Result<Built> buildSymbolProjection(const Context& ctx, db::Queryer& q, const EventCounter& countEvents,
                                    std::string_view difId, const std::string& symbolName) {
  REREV_ASSIGN_OR_RETURN(auto bindings, loadBindings(ctx, q, difId, "symbol_name", symbolName));
  REREV_ASSIGN_OR_RETURN(auto data, loadProjectionSupportingData(ctx, q, countEvents, difId));
  Built b;
  int64_t count = static_cast<int64_t>(bindings.size());
  b.payload = {{"symbolName", symbolName},
               {"bindings", std::move(bindings)},
               {"decisions", std::move(data.decisions)},
               {"risks", std::move(data.risks)},
               {"bindingCount", count}};
  b.eventCount = data.eventCount;
  b.degraded = degradedFor(count == 0, "no_symbol_bindings");
  return b;
}

// A file's score is the number of its bindings that are not deleted. With three on b.cpp and two
// each on c.cpp and a.cpp, the heat map lists b.cpp, a.cpp, c.cpp.
Result<Built> buildRepoProjection(const Context& ctx, db::Queryer& q, const EventCounter& countEvents,
                                  std::string_view difId) {
  // The test against '' also drops bindings without a file, because in SQL a comparison with NULL
  // is not true.
  REREV_ASSIGN_OR_RETURN(auto rows,
                         q.query(ctx,
                                 "SELECT COALESCE(file_path, ''), COUNT(*) FROM dif_bindings"
                                 " WHERE dif_id = ? AND deleted_at IS NULL AND file_path <> '' GROUP BY file_path",
                                 {std::string(difId)}));
  std::vector<std::pair<std::string, int64_t>> entries;
  for (const db::Row& r : rows) entries.emplace_back(r[0].textOr(), r[1].intOr());
  // Paths are unique after the grouping, so the tie-break gives one fixed order. Without it, files
  // of equal score could change places between calls, which would change the payload's hash and
  // raise the version though nothing had changed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  json::Value heatmap = json::Value::array();
  for (const auto& [file, score] : entries) heatmap.push_back({{"filePath", file}, {"score", score}});
  REREV_ASSIGN_OR_RETURN(auto data, loadProjectionSupportingData(ctx, q, countEvents, difId));
  Built b;
  // Must be read before the heat map is moved into the payload.
  bool empty = heatmap.empty();
  b.payload = {{"repoHeatmap", std::move(heatmap)},
               {"decisions", std::move(data.decisions)},
               {"risks", std::move(data.risks)},
               {"evidence", std::move(data.evidence)},
               {"handoffs", std::move(data.handoffs)}};
  b.eventCount = data.eventCount;
  b.degraded = degradedFor(empty, "no_repo_bindings");
  return b;
}

// Needs only the handoffs and the event count, so it asks for these two directly instead of
// loading all the supporting data.
Result<Built> buildHandoffProjection(const Context& ctx, db::Queryer& q, const EventCounter& countEvents,
                                     std::string_view difId) {
  REREV_ASSIGN_OR_RETURN(auto handoffs, loadHandoffRows(ctx, q, difId));
  REREV_ASSIGN_OR_RETURN(auto n, countEvents(ctx, difId));
  Built b;
  int64_t count = static_cast<int64_t>(handoffs.size());
  b.payload = {{"handoffs", std::move(handoffs)}, {"handoffCount", count}};
  b.eventCount = n;
  b.degraded = degradedFor(count == 0, "no_handoffs");
  return b;
}

}  // namespace

// Serves one projection: finds the run, builds the payload from its folded state, compares it with
// the checkpoint of the last serving and writes the checkpoint anew. Serving is thus also a write,
// and when the checkpoint cannot be stored the request fails rather than giving out an unrecorded
// version.
Result<json::Value> DifRuntime::project(const Context& ctx, const Object& params, std::string_view kind) {
  std::string root = cleanRepoRoot(stringMap(params, "repoRoot"));
  REREV_ASSIGN_OR_RETURN(auto handle, openDifDb(ctx, root));
  db::Database& database = (handle)->db();

  std::string difId = stringMap(params, "difId");
  REREV_ASSIGN_OR_RETURN(
      auto run, difId.empty()
                    ? loadActiveDifSummary(ctx, database, chooseNonEmpty({stringMap(params, "workspaceRoot"), root}))
                    : loadDifSummary(ctx, database, difId));
  // From here on the id is that of the run found, also when the request named none and the
  // workspace's active run was taken.
  difId = run.difId;

  EventCounter countEvents{eventCounts_, *handle};
  std::string target;
  // Only a starting value, as a Result has to hold something; each branch below replaces it or
  // returns.
  Result<Built> built = fail("");
  if (kind == "file") {
    target = stringMap(params, "filePath");
    if (target.empty()) return fail("filePath is required");
    built = buildFileProjection(ctx, database, countEvents, difId, target);
  } else if (kind == "symbol") {
    target = stringMap(params, "symbolName");
    if (target.empty()) return fail("symbolName is required");
    built = buildSymbolProjection(ctx, database, countEvents, difId, target);
  } else if (kind == "repo") {
    // The projection covers the whole run and has no target of its own, so a fixed "*" fills that
    // part of the key, as in "d1:repo:*".
    target = "*";
    built = buildRepoProjection(ctx, database, countEvents, difId);
  } else if (kind == "handoffs") {
    target = "*";
    built = buildHandoffProjection(ctx, database, countEvents, difId);
  } else {
    return fail("unsupported projection kind " + quote(kind));
  }
  if (!built) return std::unexpected(built.error());

  // The checkpoint: its version rises when the content, the number of events or the
  // degraded reason changed since the projection was last served.
  std::string key = difId + ":" + std::string(kind) + ":" + target;
  // Keys are encoded in byte order, so equal content gives an equal hash however the payload was
  // put together.
  std::string hash = hashJsonValue(built->payload);
  int64_t now = nowUnixMs();
  std::string reason = stringMap(built->degraded, "reason");
  // A projection served for the first time starts at version 1.
  int64_t version = 1;
  auto stored = database.queryRow(ctx,
                                  "SELECT version, source_event_count, payload_hash, freshness, degraded_reason"
                                  " FROM projection_checkpoints WHERE projection_key = ?",
                                  {key});
  if (stored) {
    version = (*stored)[0].intOr();
    // With version 4 stored for 10 events, an eleventh event gives version 5 even if the payload
    // is the same. If hash, count and reason all match, the version stays 4 and the write below
    // only renews the refresh time.
    if (hash != (*stored)[2].textOr() || built->eventCount != (*stored)[1].intOr() ||
        reason != (*stored)[4].textOr()) {
      ++version;
    }
  } else if (!stored.error().is(ErrorKind::kNoRows)) {
    // A missing row is just the first serving; any other error ends the request, since going on
    // would restart the version at 1.
    return std::unexpected(stored.error());
  }
  // An empty degraded state has no freshness of its own and counts as "fresh".
  std::string freshness = chooseNonEmpty({stringMap(built->degraded, "freshness"), "fresh"});
  json::Value metadata = {{"sourceEventCount", built->eventCount}};
  // One transaction, so that the remembered event counts can follow the write.
  std::optional<EventCountStamp> before, after;
  Status up = database.transact(ctx, [&](db::Tx& tx) -> Status {
    before = readEventCountStamp(ctx, tx);
    REREV_RETURN_IF_ERROR(
        tx.exec(ctx,
                "INSERT INTO projection_checkpoints("
                "projection_key, dif_id, projection_kind, projection_target, version, source_event_count,"
                " payload_hash, freshness, degraded_reason, refreshed_at, metadata_json"
                ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                " ON CONFLICT(projection_key) DO UPDATE SET"
                " version=excluded.version,"
                " source_event_count=excluded.source_event_count,"
                " payload_hash=excluded.payload_hash,"
                " freshness=excluded.freshness,"
                " degraded_reason=excluded.degraded_reason,"
                " refreshed_at=excluded.refreshed_at,"
                " metadata_json=excluded.metadata_json",
                {key, difId, std::string(kind), target, version, built->eventCount, hash, freshness,
                 reason.empty() ? db::Value() : db::Value(reason), now, compactJson(metadata)}));
    // Read inside the transaction, so that no other writer's change can come between the upsert
    // and this stamp.
    after = readEventCountStamp(ctx, tx);
    return ok();
  });
  if (!up) return std::unexpected(up.error());
  // A checkpoint adds no event, hence 0: the remembered count moves on to the new stamp with its
  // value unchanged.
  eventCounts_.advance(*handle, before, after, difId, 0);

  json::Value v = json::Value::object();
  v["difId"] = difId;
  v["projectionKind"] = std::string(kind);
  v["projectionTarget"] = target;
  v["projectionVersion"] = version;
  // The same status and time as in the checkpoint row, so the answer and the record agree.
  v["freshness"] = {{"status", freshness}, {"refreshedAt", now}};
  v["source"] = {{"source", "local_dif_projection"}, {"sourceEventCount", built->eventCount}};
  // Moved only now, because the hash and the reason had to be taken from the built projection
  // first.
  v["payload"] = std::move(built->payload);
  v["degraded"] = std::move(built->degraded);
  // The summary of the run that was used, so a caller who sent no difId can see which one was
  // chosen.
  v["activeDif"] = run.toValue();
  return v;
}

}  // namespace rerev::dif
