#pragma once
// The number of stored events of each run, remembered between requests so that
// serving a projection of a long event log does not count the whole log again
// every time.
//
// A remembered number is trusted only while the database is provably as it was
// when the number was taken: a stamp of the connection (its total_changes(),
// the data version that moves with every commit of another connection or
// process, and the schema version) must be unchanged since. The runtime's own
// writes (an event stored and folded, a checkpoint written) run in one
// transaction between two stamps and move the remembered numbers along with
// them; any other write on the connection, by this process or another, leaves
// the stamp different and the runs are counted afresh. A database with
// triggers, whose dif_events declares a REPLACE conflict clause, or a foreign
// key while the connection enforces them, can change dif_events behind the
// runtime's statements, so nothing is remembered for it. Nor while a temporary
// dif_events shadows the table: creating it changes neither stamp of the file,
// and every unqualified statement then reads it instead.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "db/handle.h"
#include "db/sql.h"

namespace rerev::dif {

// What the connection looked like at one moment.
struct EventCountStamp {
  int64_t dataVersion = 0;
  int64_t schemaVersion = 0;
  int64_t changes = 0;
  friend bool operator==(const EventCountStamp &, const EventCountStamp &) = default;
};

// The connection's stamp; nullopt when it cannot be read or when the database
// could change dif_events on its own (triggers, a REPLACE conflict clause).
std::optional<EventCountStamp> readEventCountStamp(const Context &ctx, db::Queryer &q);

class EventCounts {
 public:
  // The number of rows of dif_events of the run, counted unless it is
  // remembered.
  Result<int64_t> count(const Context &ctx, const db::Handle &handle, std::string_view difId);

  // Whether anything is remembered for the handle, so that a write is worth
  // stamping.
  bool remembers(const db::Handle &handle);

  // After a committed transaction whose statements all ran between the two
  // stamps and stored `added` events of the run: the remembered numbers follow
  // it when they were current at `before`. With a stamp missing, everything of
  // the handle is forgotten.
  void advance(const db::Handle &handle, const std::optional<EventCountStamp> &before,
               const std::optional<EventCountStamp> &after, std::string_view difId, int64_t added);

 private:
  struct Remembered {
    EventCountStamp stamp;
    std::map<std::string, int64_t, std::less<>> runs;
  };

  std::mutex mu_;
  std::map<uint64_t, Remembered> byHandle_;  // by db::Handle::serial(), guarded by mu_
};

}  // namespace rerev::dif
