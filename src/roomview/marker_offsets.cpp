/*
 * Loads the marker offsets of one room from one of two tables and brings both to one shape, with
 * update times in milliseconds. loadRoomMarkerOffsets() resolves the repository first, because the
 * choice of table depends on its id, then builds one query whose columns markerFromRow() picks by
 * position. The context table holds milliseconds and the legacy table seconds; storedInSeconds
 * carries that difference from the choice of query to the row conversion.
 */
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/propagate.h"
#include "common/text.h"
#include "roomview/room_reads.h"
#include "roomview/source_rooms.h"
#include "stores/sql_helpers.h"

namespace rerev::roomview {
namespace {

// Both queries select this list, and markerFromRow() reads it by index, so the order here and the
// indexes there must change together.
constexpr std::string_view kMarkerColumns =
    "file_path, target_client_id, baseline_start, baseline_end, marker_id, marker_rev, order_key, marker_offset, "
    "updated_at";

// A time column as a number: integers stay exact, text and bytes are read as a JSON
// number; anything else (NULL included) is no number.
struct TimeValue {
  // Tells which member holds the number: `i` when true, `d` when false.
  bool integral = false;
  int64_t i = 0;
  double d = 0;
};

std::optional<TimeValue> timeValue(const db::Value& v) {
  switch (v.type()) {
    case db::Value::Type::kInt:
      return TimeValue{true, v.asInt(), 0};
    case db::Value::Type::kDouble:
      return TimeValue{false, 0, v.asDouble()};
    case db::Value::Type::kText:
    case db::Value::Type::kBlob: {
      auto parsed = json::parse(v.type() == db::Value::Type::kText ? v.asText() : v.asBlob().bytes);
      if (!parsed || !parsed->is_number()) return std::nullopt;
      // Text "1500" stays an exact integer, while "1.5e3" parses as a double and is truncated
      // later by the callers.
      if (parsed->is_number_integer()) return TimeValue{true, parsed->get<int64_t>(), 0};
      return TimeValue{false, 0, parsed->get<double>()};
    }
    default:
      return std::nullopt;
  }
}

// Milliseconds stored as such.
int64_t millisFromMillis(const db::Value& v) {
  auto t = timeValue(v);
  if (!t) return 0;
  return t->integral ? t->i : stores::truncToInt64(t->d);
}

// Seconds made milliseconds. The legacy table's times are read as whole seconds
// first, so a fraction of a second is dropped (12.5 s reads as 12000 ms).
int64_t millisFromSeconds(const db::Value& v) {
  auto t = timeValue(v);
  if (!t) return 0;
  int64_t seconds = t->integral ? t->i : stores::truncToInt64(t->d);
  // A product outside int64_t is clamped to the limit on the side of its sign instead of wrapping
  // round.
  return mulInt64(seconds, 1000)
      .value_or(seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max());
}

MarkerOffset markerFromRow(const db::Row& row, bool storedInSeconds) {
  MarkerOffset m;
  m.filePath = row[0].textOr();
  m.targetClientId = row[1].textOr();
  m.baselineStart = row[2].intOr();
  m.baselineEnd = row[3].intOr();
  m.markerId = row[4].textOr();
  m.markerRev = row[5].intOr();
  m.orderKey = row[6].intOr();
  m.offset = row[7].intOr();
  m.updatedAt = storedInSeconds ? millisFromSeconds(row[8]) : millisFromMillis(row[8]);
  return m;
}

}  // namespace

rerev::Result<std::vector<MarkerOffset>> loadRoomMarkerOffsets(const Context& ctx, const db::Handle& handle,
                                                               const std::string& roomKey,
                                                               std::optional<double> minUpdatedAt) {
  const bool pg = handle.dialect() == db::Dialect::kPostgres;
  auto parsed = parseRoomKey(roomKey);
  // A lookup that fails is no "this database keeps no markers": the view fails.
  REREV_ASSIGN_OR_RETURN(const std::string repoId, lookupRepoId(ctx, handle, parsed.author, parsed.repo));

  std::string sql;
  db::Params params;
  bool storedInSeconds = false;
  bool contextTable = false;
  if (!repoId.empty()) {
    REREV_ASSIGN_OR_RETURN(contextTable, db::tableExists(ctx, handle, "public.zenk_context_markers"));
  }
  if (contextTable) {
    sql = "SELECT " + std::string(kMarkerColumns) +
          " FROM public.zenk_context_markers WHERE repo_id = CAST($1 AS uuid) AND room_key = $2"
          " AND marker_kind = 'entry'";
    params = {repoId, roomKey};
    if (minUpdatedAt) {
      sql += " AND updated_at >= $3";
      // The bound comes in seconds and this column holds milliseconds: 12.3456 becomes 12345.
      params.emplace_back(stores::truncToInt64(*minUpdatedAt * 1000));
    }
  } else {
    REREV_ASSIGN_OR_RETURN(const bool legacy, db::tableExists(ctx, handle, "insertion_marker_offset_entries"));
    // Neither table applies, which is an empty result and no error.
    if (!legacy) return std::vector<MarkerOffset>();
    storedInSeconds = true;
    sql = "SELECT " + std::string(kMarkerColumns) +
          " FROM insertion_marker_offset_entries WHERE room_key = " + (pg ? "$1" : "?");
    params = {roomKey};
    if (minUpdatedAt) {
      sql += std::string(" AND updated_at >= ") + (pg ? "$2" : "?");
      // Compared in seconds with its fraction kept, unlike the value handed out: with a bound of
      // 12.5, a row at 12.7 matches and is then reported as 12000 ms.
      params.emplace_back(*minUpdatedAt);
    }
  }

  REREV_ASSIGN_OR_RETURN(auto rows, handle.db().query(ctx, sql, params));
  std::vector<MarkerOffset> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(markerFromRow(row, storedInSeconds));
  return out;
}

}  // namespace rerev::roomview
