/*
 * Caches event counts per database handle and checks them against a stamp of the connection. count
 * takes a stamp, answers from memory if it matches, and otherwise counts the rows and stamps again
 * before storing the number. advance carries the numbers across the runtime's own committed
 * writes. The mutex guards the map alone and is not held while SQL runs.
 */
#include "common/propagate.h"
#include "dif/event_counts.h"

namespace rerev::dif {
namespace {

// Enough for every run a repository works on at once; past it the numbers start
// afresh.
constexpr size_t kMaxRememberedRuns = 256;

}  // namespace

std::optional<EventCountStamp> readEventCountStamp(const Context &ctx, db::Queryer &q) {
  if (q.dialect() != db::Dialect::kSqlite) return std::nullopt;
  auto row = q.queryRow(ctx,
                        "SELECT d.data_version, s.schema_version, total_changes(),"
                        " (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"
                        " OR (name = 'dif_events' AND (sql LIKE '%replace%'"
                        " OR (sql LIKE '%references%' AND f.foreign_keys <> 0))))"
                        " + (SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'trigger' OR name = 'dif_events')"
                        " FROM pragma_data_version AS d, pragma_schema_version AS s, pragma_foreign_keys AS f");
  // The fourth column counts the schema objects that rule out remembering. If it cannot be read it
  // is taken as 1, so doubt also leads to counting afresh.
  if (!row || (*row)[3].intOr(1) != 0) return std::nullopt;
  auto data = (*row)[0].toInt();
  auto schema = (*row)[1].toInt();
  auto changes = (*row)[2].toInt();
  if (!data || !schema || !changes) return std::nullopt;
  return EventCountStamp{*data, *schema, *changes};
}

Result<int64_t> EventCounts::count(const Context &ctx, const db::Handle &handle, std::string_view difId) {
  db::Database &database = handle.db();
  std::optional<EventCountStamp> before = readEventCountStamp(ctx, database);
  if (before) {
    std::lock_guard lock(mu_);
    auto it = byHandle_.find(handle.serial());
    if (it != byHandle_.end() && it->second.stamp == *before) {
      if (auto run = it->second.runs.find(difId); run != it->second.runs.end()) return run->second;
    }
  }
  REREV_ASSIGN_OR_RETURN(
      auto row, database.queryRow(ctx, "SELECT COUNT(*) FROM dif_events WHERE dif_id = ?", {std::string(difId)}));
  int64_t n = (row)[0].intOr();
  // Remembered only when nothing was written while counting.
  if (before && readEventCountStamp(ctx, database) == before) {
    std::lock_guard lock(mu_);
    Remembered &r = byHandle_[handle.serial()];
    // All numbers of a handle share one stamp, so a new stamp discards them together. At an
    // unchanged stamp, adding a 257th run also clears the 256 held before.
    if (r.stamp != *before || r.runs.size() >= kMaxRememberedRuns) {
      r.runs.clear();
      r.stamp = *before;
    }
    r.runs.insert_or_assign(std::string(difId), n);
  }
  return n;
}

bool EventCounts::remembers(const db::Handle &handle) {
  std::lock_guard lock(mu_);
  return byHandle_.contains(handle.serial());
}

void EventCounts::advance(const db::Handle &handle, const std::optional<EventCountStamp> &before,
                          const std::optional<EventCountStamp> &after, std::string_view difId, int64_t added) {
  std::lock_guard lock(mu_);
  auto it = byHandle_.find(handle.serial());
  if (it == byHandle_.end()) return;
  // Stamps that differ here mean some other write came in between, so the numbers can no longer be
  // carried forward.
  if (!before || !after || it->second.stamp != *before) {
    byHandle_.erase(it);
    return;
  }
  // Moved even when no event was added, as such a write still changes the stamp but not the
  // counts.
  it->second.stamp = *after;
  if (added == 0) return;
  // A remembered 40 with 3 added becomes 43. A run not remembered is left out, since added alone
  // is not its total.
  if (auto run = it->second.runs.find(difId); run != it->second.runs.end()) run->second += added;
}

}  // namespace rerev::dif
