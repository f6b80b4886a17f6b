// Region reads: a client's regions, a room's regions, the per-room summary.
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/propagate.h"
#include "db/json_column.h"
#include "db/json_value.h"
#include "db/room_key.h"
#include "stores/loose_values.h"
#include "stores/region_store.h"
#include "stores/sql_helpers.h"

namespace rerev::stores {
namespace {

using Ranges = std::optional<std::vector<LineRange>>;

// Reads an integer as JSON writes one (no leading zeros, at most 18 digits, so that it
// cannot overflow) at `at`; false when the text has anything else there.
bool readPlainInteger(std::string_view text, size_t& at, int64_t& out) {
  const bool negative = at < text.size() && text[at] == '-';
  size_t i = negative ? at + 1 : at;
  const size_t first = i;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 18) value = value * 10 + (text[i++] - '0');
  if (i == first || (text[first] == '0' && i - first > 1)) return false;
  if (i < text.size() && text[i] >= '0' && text[i] <= '9') return false;  // more digits than checked
  out = negative ? -value : value;
  at = i;
  return true;
}

bool readLiteral(std::string_view text, size_t& at, std::string_view literal) {
  if (text.substr(at, literal.size()) != literal) return false;
  at += literal.size();
  return true;
}

// The ranges of a text exactly as the store writes them, [{"start":1,"end":3},...] with
// at least one range; nullopt for any other text, which the decoder then reads. Every
// room read takes the ranges of each region row of the room, nearly all in this form.
std::optional<std::vector<LineRange>> writtenRanges(std::string_view text) {
  std::vector<LineRange> out;
  size_t at = 0;
  if (!readLiteral(text, at, "[")) return std::nullopt;
  do {
    LineRange& r = out.emplace_back();
    if (!readLiteral(text, at, R"({"start":)") || !readPlainInteger(text, at, r.start) ||
        !readLiteral(text, at, R"(,"end":)") || !readPlainInteger(text, at, r.end) || !readLiteral(text, at, "}")) {
      return std::nullopt;
    }
  } while (readLiteral(text, at, ","));
  if (!readLiteral(text, at, "]") || at != text.size()) return std::nullopt;
  return out;
}

// The ranges of a row; nullopt (outer) when they do not decode and the row is skipped.
std::optional<Ranges> decodeRanges(const db::Value& column) {
  if (column.type() == db::Value::Type::kText) {
    if (auto ranges = writtenRanges(column.asText())) return Ranges(std::move(*ranges));
  }
  Ranges ranges;
  if (!db::decodeJsonColumn(column, ranges)) return std::nullopt;
  return ranges;
}

// Any JSON value; nothing when NULL, undecodable or JSON null.
std::optional<json::Value> decodeOptionalJson(const db::Value& column) {
  auto v = db::decodeJsonValue(column);
  if (!v || v->is_null()) return std::nullopt;
  return std::move(*v);
}

// A list of objects in typed-range order; empty when it does not decode as one.
std::vector<json::Value> decodeRangeTypes(const db::Value& column) {
  auto v = db::decodeJsonValue(column);
  if (!v || !v->is_array()) return {};
  std::vector<json::Value> out;
  for (auto& item : *v) {
    if (!item.is_object() && !item.is_null()) return {};
    out.push_back(std::move(item));
  }
  sortRangeTypes(out);
  return out;
}

// A JSON object; empty when it does not decode as one.
json::Value decodeOptionalMap(const db::Value& column) {
  auto v = db::decodeJsonValue(column);
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    if (!isBlank(v)) return v;
  }
  return "";
}

// The latest "region_update" operation data of a legacy row, which the room read takes
// in the same statement (`kLatestLegacyOperation`); {} when there is none or it does not
// read as an object.
json::Value latestLegacyRegionOperation(const db::Value& data) {
  auto text = data.toText();
  if (!text || isBlank(*text)) return json::Value::object();
  auto v = db::decodeJsonValue(data);
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

// The column of a legacy room read that holds each row's latest "region_update"
// operation: one look-up per row in the log's (room, client, file, version) index, made
// within the read, for the rows the read keeps whole (those of the file asked about).
constexpr const char* kLatestLegacyOperation =
    "(SELECT o.operation_data FROM revision_log o WHERE o.room_key = regions.room_key AND o.client_id = "
    "regions.client_id AND o.file_path = regions.file_path AND o.operation_type = 'region_update' ORDER BY "
    "o.version DESC LIMIT 1)";

// The typed ranges of a legacy row, else those of its operation.
std::vector<json::Value> firstRangeTypes(const db::Value& column, const json::Value& op) {
  std::vector<json::Value> fromRow = decodeRangeTypes(column);
  if (!fromRow.empty()) return fromRow;
  const json::Value* list = member(op, "rangesWithTypes");
  if (list == nullptr || !list->is_array()) return {};
  std::vector<json::Value> out;
  for (const json::Value& item : *list) {
    if (item.is_object()) out.push_back(item);
  }
  sortRangeTypes(out);
  return out;
}

RegionBroadcast completeLegacyRow(const std::string& roomKey, const db::Row& row, Ranges ranges) {
  RegionBroadcast b;
  b.clientId = row["client_id"].textOr();
  b.filePath = row["file_path"].textOr();
  b.ranges = std::move(ranges);
  json::Value op = latestLegacyRegionOperation(row["latest_operation"]);
  b.sourceBranch = firstNonEmpty({row["source_branch"].textOr(), stringValue(member(op, "sourceBranch")),
                                  db::sourceBranchFromRoom(roomKey)});
  b.taskId = firstNonEmpty({row["task_id"].textOr(), stringValue(member(op, "taskId"))});
  b.taskName = row["task_name"].textOr();
  b.subtaskId = row["subtask_id"].textOr();
  b.subtaskName = row["subtask_name"].textOr();
  b.authorDisplayName = row["author_display_name"].textOr();
  b.implementationId = row["implementation_id"].textOr();
  // The first of the row's content and the operation's that is present and not "".
  auto usable = [](const json::Value* v) { return v != nullptr && !v->is_null() && *v != json::Value(""); };
  std::optional<json::Value> content = decodeOptionalJson(row["content_json"]);
  if (content && usable(&*content)) {
    b.content = std::move(content);
  } else if (const json::Value* c = member(op, "content"); usable(c)) {
    b.content = *c;
  }
  b.rangesWithTypes = firstRangeTypes(row["ranges_with_types_json"], op);
  b.baselineCommit = stringValue(member(op, "baselineCommit"));
  if (const json::Value* a = member(op, "authorship"); a != nullptr && !a->is_null()) b.authorship = *a;
  b.timestamp = secondsToMillis(row["updated_at"].doubleOr());
  return b;
}

RegionBroadcast contextRow(const std::string& roomKey, const db::Row& row, Ranges ranges) {
  RegionBroadcast b;
  b.timestamp = row["updated_at"].intOr();
  b.clientId = row["owner_key"].textOr();
  b.filePath = row["file_path"].textOr();
  b.ranges = std::move(ranges);
  const db::Value& branch = row["source_branch"];
  b.sourceBranch = branch.isNull() ? db::sourceBranchFromRoom(roomKey) : branch.textOr();
  b.taskId = row["task_id"].textOr();
  b.taskName = row["task_name"].textOr();
  b.subtaskId = row["subtask_id"].textOr();
  b.subtaskName = row["subtask_name"].textOr();
  b.authorDisplayName = row["author_display_name"].textOr();
  b.implementationId = row["implementation_id"].textOr();
  b.content = decodeOptionalJson(row["content_json"]);
  b.rangesWithTypes = decodeRangeTypes(row["ranges_with_types_json"]);
  json::Value metadata = decodeOptionalMap(row["metadata"]);
  if (const json::Value* a = member(metadata, "authorship"); a != nullptr && !a->is_null()) b.authorship = *a;
  if (const json::Value* c = member(metadata, "baselineCommit"); c != nullptr && c->is_string()) {
    b.baselineCommit = c->get<std::string>();
  }
  return b;
}

}  // namespace

Result<std::vector<ClientRegion>> RegionStore::loadClientRegions(const Context& ctx, const RegionQuery& q) const {
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  Result<db::Rows> rows;
  if (contextPlane) {
    REREV_ASSIGN_OR_RETURN(auto id, requireContextRepoId(ctx, q.roomKey, q.repoId, q.taskId));
    rows = db().query(ctx,
                      "SELECT file_path, ranges_json, updated_at FROM public.zenk_context_ranges "
                      "WHERE repo_id = CAST($1 AS uuid) AND room_key = $2 AND owner_key = $3 "
                      "AND range_kind = 'region' AND is_deleted = FALSE",
                      {id, q.roomKey, q.clientId});
  } else {
    rows = db().query(ctx,
                      forDialect(dialect(),
                                 "SELECT file_path, ranges_json, updated_at FROM regions WHERE room_key = ? "
                                 "AND client_id = ? AND COALESCE(is_deleted, 0) = 0"),
                      {q.roomKey, q.clientId});
  }
  if (!rows) return std::unexpected(rows.error());
  std::vector<ClientRegion> out;
  for (const db::Row& row : *rows) {
    auto ranges = decodeRanges(row[1]);
    if (!ranges) continue;
    ClientRegion r;
    r.filePath = row[0].textOr();
    r.ranges = std::move(*ranges);
    r.updatedAt = contextPlane ? static_cast<double>(row[2].intOr()) / 1000.0 : row[2].doubleOr();
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<RegionBroadcast>> RegionStore::loadRoomRegions(const Context& ctx, const RegionQuery& q) const {
  return readRoomRegions(ctx, q, nullptr);
}

Result<std::vector<RegionBroadcast>> RegionStore::loadRoomRegionsForFile(const Context& ctx, const RegionQuery& q,
                                                                         std::string_view filePath) const {
  return readRoomRegions(ctx, q, &filePath);
}

Result<RoomRegionsOfFile> RegionStore::loadRoomRegionsOfFile(const Context& ctx, const RegionQuery& q,
                                                             std::string_view filePath) const {
  RoomRegionsOfFile out;
  REREV_ASSIGN_OR_RETURN(out.onFile, readRoomRegions(ctx, q, &filePath, &out.otherClients));
  return out;
}

Result<RoomEntriesOfFile> RegionStore::loadRoomEntriesOfFile(const Context& ctx, const RegionQuery& q,
                                                             std::string_view filePath) const {
  RoomEntriesOfFile out;
  REREV_RETURN_IF_ERROR(readRoomRegions(ctx, q, &filePath, &out.otherClients, &out.onFile));
  return out;
}

SharedEntry RegionStore::entryOfRow(char form, const std::string& roomKey, const db::Row& row,
                                    const std::function<RegionBroadcast()>& broadcast) const {
  if (!entryMemo_) return encodeEntry(broadcastToMap(broadcast()));
  const std::string key = ActiveEntryMemo::keyOf(form, roomKey, row);
  if (SharedEntry known = entryMemo_->find(key)) return known;
  SharedEntry made = encodeEntry(broadcastToMap(broadcast()));
  entryMemo_->remember(key, made);
  return made;
}

OwnedStatement RegionStore::contextRoomRegionsStatement(const std::string& repoId, const RegionQuery& q,
                                                        const std::string_view* onlyFile) {
  OwnedStatement st;
  st.params = {repoId, q.roomKey};
  // The rows of other files keep their client, file and ranges alone: the server
  // sends the rest (three of them JSON, written out as text) of the file's rows only.
  std::string rest = "updated_at, source_branch, task_id, task_name, subtask_id, subtask_name, "
                     "author_display_name, implementation_id, content_json, ranges_with_types_json, metadata";
  if (onlyFile != nullptr) {
    st.params.emplace_back(*onlyFile);
    const std::string onFile = "CASE WHEN file_path = $3 THEN ";
    std::string columns;
    for (std::string_view column : split(rest, ", ")) {
      columns += (columns.empty() ? "" : ", ") + onFile + std::string(column) + " END AS " + std::string(column);
    }
    rest = std::move(columns);
  }
  st.sql = "SELECT owner_key, file_path, ranges_json, " + rest +
           " FROM public.zenk_context_ranges WHERE repo_id = CAST($1 AS uuid) AND room_key = $2 "
           "AND range_kind = 'region' AND is_deleted = FALSE";
  if (!q.excludeClient.empty()) {
    st.params.emplace_back(q.excludeClient);
    st.sql += " AND owner_key != $" + std::to_string(st.params.size());
  }
  if (q.minUpdatedAt) {
    st.params.emplace_back(secondsToMillis(*q.minUpdatedAt));
    st.sql += " AND updated_at >= $" + std::to_string(st.params.size());
  }
  return st;
}

std::vector<RegionBroadcast> RegionStore::readContextRoomRows(const RegionQuery& q, const db::Rows& rows,
                                                              const std::string_view* onlyFile,
                                                              std::vector<std::string>* otherClients,
                                                              std::vector<FileRegionEntry>* entries) const {
  std::vector<RegionBroadcast> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    auto ranges = decodeRanges(row["ranges_json"]);
    if (!ranges) continue;
    std::string file = row["file_path"].textOr();
    if ((onlyFile == nullptr || file == *onlyFile) && entries != nullptr) {
      entries->push_back({row["owner_key"].textOr(), entryOfRow('C', q.roomKey, row, [&] {
                            return contextRow(q.roomKey, row, std::move(*ranges));
                          })});
      continue;
    }
    if (onlyFile == nullptr || file == *onlyFile) {
      out.push_back(contextRow(q.roomKey, row, std::move(*ranges)));
      continue;
    }
    if (otherClients != nullptr) {
      otherClients->push_back(row["owner_key"].textOr());
      continue;
    }
    RegionBroadcast& b = out.emplace_back();
    b.clientId = row["owner_key"].textOr();
    b.filePath = std::move(file);
    b.ranges = std::move(*ranges);
  }
  return out;
}

Result<std::optional<OwnedStatement>> RegionStore::roomEntriesOfFileStatement(const Context& ctx,
                                                                              const RegionQuery& q,
                                                                              std::string_view filePath) const {
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  if (!contextPlane) return std::optional<OwnedStatement>();
  REREV_ASSIGN_OR_RETURN(auto id, requireContextRepoId(ctx, q.roomKey, q.repoId, q.taskId));
  return std::optional<OwnedStatement>(contextRoomRegionsStatement(id, q, &filePath));
}

RoomEntriesOfFile RegionStore::roomEntriesOfFileFromRows(const RegionQuery& q, std::string_view filePath,
                                                         const db::Rows& rows) const {
  RoomEntriesOfFile out;
  (void)readContextRoomRows(q, rows, &filePath, &out.otherClients, &out.onFile);
  return out;
}

Result<std::vector<RegionBroadcast>> RegionStore::readRoomRegions(const Context& ctx, const RegionQuery& q,
                                                                  const std::string_view* onlyFile,
                                                                  std::vector<std::string>* otherClients,
                                                                  std::vector<FileRegionEntry>* entries) const {
  // A row on another file than `onlyFile` keeps its client, file and ranges only (its
  // client alone, in `otherClients`, when that is given): its JSON columns go undecoded
  // and, on the legacy tables, its operation unread. With `entries`, the rows kept
  // whole go there as their entries instead of into the answer.
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  std::vector<RegionBroadcast> out;
  if (contextPlane) {
    REREV_ASSIGN_OR_RETURN(auto id, requireContextRepoId(ctx, q.roomKey, q.repoId, q.taskId));
    const OwnedStatement st = contextRoomRegionsStatement(id, q, onlyFile);
    REREV_ASSIGN_OR_RETURN(auto rows, db().query(ctx, st.sql, st.params));
    return readContextRoomRows(q, rows, onlyFile, otherClients, entries);
  }
  // The rows kept whole carry their latest operation; the others do not look it up.
  db::Params params;
  std::string latest = kLatestLegacyOperation;
  if (onlyFile != nullptr) {
    latest = std::string("CASE WHEN file_path = ? THEN ") + kLatestLegacyOperation + " END";
    params.emplace_back(*onlyFile);
  }
  std::string sql =
      "SELECT client_id, file_path, ranges_json, updated_at, source_branch, task_id, task_name, subtask_id, "
      "subtask_name, author_display_name, implementation_id, content_json, ranges_with_types_json, " +
      latest +
      " AS latest_operation FROM regions "
      "WHERE room_key = ? AND COALESCE(is_deleted, 0) = 0";
  params.emplace_back(q.roomKey);
  if (!q.excludeClient.empty()) {
    sql += " AND client_id != ?";
    params.emplace_back(q.excludeClient);
  }
  if (q.minUpdatedAt) {
    sql += " AND updated_at >= ?";
    params.emplace_back(*q.minUpdatedAt);
  }
  // A row to be completed is kept whole beside its place in `out`; the others go there
  // at once with only the members they keep.
  std::vector<std::pair<size_t, db::Row>> toComplete;
  REREV_RETURN_IF_ERROR(
      db().queryEach(ctx, forDialect(dialect(), sql), params, [&](const db::RowReader& row) -> Status {
        auto ranges = decodeRanges(row.column("ranges_json"));
        if (!ranges) return ok();
        std::string file = row.column("file_path").textOr();
        const bool whole = onlyFile == nullptr || file == *onlyFile;
        if (!whole && otherClients != nullptr) {
          otherClients->push_back(row.column("client_id").textOr());
          return ok();
        }
        if (whole && entries != nullptr) {
          const db::Row full = row.whole();
          entries->push_back({full["client_id"].textOr(), entryOfRow('L', q.roomKey, full, [&] {
                                return completeLegacyRow(q.roomKey, full, std::move(*ranges));
                              })});
          return ok();
        }
        RegionBroadcast& b = out.emplace_back();
        b.ranges = std::move(*ranges);
        if (whole) {
          toComplete.emplace_back(out.size() - 1, row.whole());
          return ok();
        }
        b.clientId = row.column("client_id").textOr();
        b.filePath = std::move(file);
        return ok();
      }));
  for (auto& [at, row] : toComplete) out[at] = completeLegacyRow(q.roomKey, row, std::move(out[at].ranges));
  return out;
}

Result<std::map<std::string, RoomSummary>> RegionStore::persistedRoomSummary(const Context& ctx) const {
  REREV_ASSIGN_OR_RETURN(auto contextPlane, useContextPlane(ctx));
  Result<db::Rows> rows;
  if (contextPlane) {
    rows = db().query(ctx,
                      "SELECT room_key, COUNT(*) AS region_count, COUNT(DISTINCT owner_key) AS client_count "
                      "FROM public.zenk_context_ranges WHERE range_kind = 'region' AND is_deleted = FALSE "
                      "GROUP BY room_key");
  } else {
    rows = db().query(ctx,
                      "SELECT room_key, COUNT(*) AS region_count, COUNT(DISTINCT client_id) AS client_count "
                      "FROM regions WHERE COALESCE(is_deleted, 0) = 0 GROUP BY room_key");
  }
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, RoomSummary> out;
  for (const db::Row& row : *rows) {
    auto room = row[0].toText();
    auto regions = row[1].toInt();
    auto clients = row[2].toInt();
    if (!room) return std::unexpected(nullScanError(0, "room_key", "a text"));
    if (!regions) return std::unexpected(nullScanError(1, "region_count", "an integer"));
    if (!clients) return std::unexpected(nullScanError(2, "client_count", "an integer"));
    out[*room] = RoomSummary{*regions, *clients};
  }
  return out;
}

}  // namespace rerev::stores
