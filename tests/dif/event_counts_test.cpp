/*
 * Checks that the event count served with a projection equals the rows in dif_events whoever wrote
 * them, and that the stamp used to notice changes is withheld where it could miss one. The first
 * part drives the runtime through a list of changes to one database, comparing the served count
 * with a direct SQL count after each. The second reads the stamp from a bare in-memory database
 * while its schema and settings are altered. In both parts the steps build on each other, so their
 * order matters.
 */
#include "dif/event_counts.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "dif_fixture.h"

namespace rerev::dif {
namespace {

using testing::DifTest;
using testing::jsonLiteral;

// Holds two views of one number: served() asks the runtime and stored() counts the table. difId_
// must be set before stored() is called, because the count is limited to that run.
class EventCountsTest : public DifTest {
 protected:
  json::Value events(std::string_view text) { return must(rt().appendEvents(ctx(), P(text))); }

  int64_t served() {
    // The file only selects a projection; the count covers every event of the run, including risks
    // that name no file.
    json::Value r = must(rt().project(ctx(), P(R"({"filePath":"src/a.ts"})"), "file"));
    return r["source"]["sourceEventCount"].get<int64_t>();
  }
  int64_t stored() { return count(difDb(), "SELECT COUNT(*) FROM dif_events WHERE dif_id = ?", {difId_}); }

  // Runs one statement on a connection of its own, so the shared connection's change counter does
  // not move. It serves for deletes as well as inserts.
  Status insertElsewhere(std::string_view sql, const db::Params& params) {
    auto other = db::Database::openSqlite(root() + "/.zenk/db/zenk_runtime.sqlite3");
    if (!other) return std::unexpected(other.error());
    auto r = (*other)->exec(ctx(), sql, params);
    if (!r) return std::unexpected(r.error());
    return ok();
  }

  std::string difId_;
};

// Whoever changes the event log, and however, a projection served after it counts
// exactly the stored events, also when it is served a second time with nothing new.
TEST_F(EventCountsTest, ServedCountsFollowEveryWriter) {
  // The binding event gives src/a.ts something to project, and its reply supplies the id of the
  // run that later events join.
  difId_ =
      events(R"({"eventId":"e0","type":"binding","payload":{"bindingId":"b0","filePath":"src/a.ts"}})")["dif"]["difId"];
  const std::string insert =
      "INSERT INTO dif_events(event_id, dif_id, event_type, occurred_at, actor_json, payload_json, created_at)"
      " VALUES(?, ?, 'risk', 1, '{}', '{}', 1)";
  DifRuntime second([] { return int64_t{1'800'000'000'000}; });

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases share one database and run in this order: the delete needs raw-1 from an earlier
  // case, and the last case needs the trigger created before it.
  const std::vector<Case> cases = {
      {"nothing", [] {}},
      {"an event of the runtime", [&] { events(R"({"eventId":"e1","type":"risk"})"); }},
      {"a duplicate event", [&] { events(R"({"eventId":"e1","type":"risk"})"); }},
      {"a batch", [&] { events(R"({"events":[{"type":"risk"},{"type":"decision"},{"type":"handoff"}]})"); }},
      {"another projection", [&] { must(rt().project(ctx(), P(), "repo")); }},
      {"an insert on the shared connection",
       [&] {
         ASSERT_TRUE(difDb().exec(ctx(), insert, {"raw-1", difId_}));
       }},
      {"an insert by another connection",
       [&] {
         ASSERT_TRUE(insertElsewhere(insert, {"raw-2", difId_}));
       }},
      {"a delete by another connection",
       [&] { ASSERT_TRUE(insertElsewhere("DELETE FROM dif_events WHERE event_id = ?", {"raw-1"})); }},
      {"an event of a second runtime",
       [&] { must(second.appendEvents(ctx(), P(R"({"eventId":"s1","type":"risk"})"))); }},
      {"a fold that fails and is rolled back",
       [&] {
         // The index makes the second of two equal summaries fail partway through the fold. The
         // event f1 must then disappear with it, leaving the count as it was.
         ASSERT_TRUE(difDb().exec(ctx(), "CREATE UNIQUE INDEX one_summary ON dif_decisions(summary)"));
         auto r = rt().appendEvents(ctx(), P(R"({"eventId":"f1","type":"decision","payload":{"decisions":[
             {"decisionId":"d1","summary":"same"},{"decisionId":"d2","summary":"same"}]}})"));
         EXPECT_FALSE(r);
       }},
      // Creating a table, temporary or not, is no change that total_changes() counts,
      // and a temporary one is no change of the file's schema either.
      {"a temporary table that shadows the event log",
       [&] {
         // SQLite resolves an unqualified name to the temporary table first, so stored() gives 2
         // while the shadow stands and 7 again once it is dropped.
         ASSERT_TRUE(difDb().exec(ctx(), "CREATE TEMP TABLE dif_events AS SELECT * FROM main.dif_events LIMIT 2"));
       }},
      {"the shadow dropped", [&] { ASSERT_TRUE(difDb().exec(ctx(), "DROP TABLE temp.dif_events")); }},
      {"a trigger that stores an event of its own",
       [&] {
         // Each risk row now adds an event of its own, so one appended event raises the count by
         // two.
         ASSERT_TRUE(difDb().exec(ctx(),
                                  "CREATE TRIGGER shadow AFTER INSERT ON dif_risks BEGIN"
                                  " INSERT INTO dif_events(event_id, dif_id, event_type, occurred_at, actor_json,"
                                  " payload_json, created_at) VALUES('shadow-' || NEW.risk_id, NEW.dif_id, 'risk',"
                                  " 1, '{}', '{}', 1); END"));
         events(R"({"eventId":"t1","type":"risk","payload":{"riskId":"rt1"}})");
       }},
      {"an event with the trigger in place",
       [&] { events(R"({"eventId":"t2","type":"risk","payload":{"riskId":"rt2"}})"); }},
  };
  // Served once before any change, so that a count remembered from here would show up as stale in
  // the cases below.
  EXPECT_EQ(served(), stored());
  for (const Case& c : cases) {
    c.change();
    int64_t want = stored();
    EXPECT_EQ(served(), want) << c.name;
    EXPECT_EQ(served(), want) << c.name << ", served again";
  }
  // raw-1 was deleted, f1 rolled back and the duplicate e1 not stored again, which leaves 1 + 1 +
  // 3 + 1 + 1 + 2 + 2 = 11.
  EXPECT_EQ(stored(), 11) << "e0, e1, the batch, raw-2, s1, t1 and t2 with their shadows";
}

TEST(EventCountStamp, MissingWhereTheDatabaseCanChangeEventsOnItsOwn) {
  auto database = db::Database::openSqlite(":memory:");
  ASSERT_TRUE(database);
  db::Database& d = **database;
  Context ctx = Context::background();
  ASSERT_TRUE(d.execScript(ctx,
                           "CREATE TABLE dif_events(event_id TEXT PRIMARY KEY, dif_id TEXT);"
                           "CREATE TABLE other(a)"));
  auto first = readEventCountStamp(ctx, d);
  ASSERT_TRUE(first);
  EXPECT_EQ(readEventCountStamp(ctx, d), first) << "reading changes nothing";
  // A write to an unrelated table changes the stamp too. A new stamp therefore means only that the
  // events may have changed.
  ASSERT_TRUE(d.exec(ctx, "INSERT INTO other VALUES(1)"));
  auto written = readEventCountStamp(ctx, d);
  ASSERT_TRUE(written);
  EXPECT_NE(written, first);

  // The trigger does nothing and sits on another table, yet its presence alone is enough to
  // withhold the stamp until it is dropped.
  ASSERT_TRUE(d.exec(ctx, "CREATE TEMP TRIGGER t AFTER INSERT ON other BEGIN SELECT 1; END"));
  EXPECT_FALSE(readEventCountStamp(ctx, d)) << "a temporary trigger";
  ASSERT_TRUE(d.exec(ctx, "DROP TRIGGER t"));
  EXPECT_TRUE(readEventCountStamp(ctx, d));

  // With this clause an insert can remove the row that holds the same key, so an event may go
  // without any DELETE being issued.
  ASSERT_TRUE(d.execScript(ctx,
                           "DROP TABLE dif_events;"
                           "CREATE TABLE dif_events(event_id TEXT PRIMARY KEY ON CONFLICT REPLACE, dif_id TEXT)"));
  EXPECT_FALSE(readEventCountStamp(ctx, d)) << "a REPLACE conflict clause";

  ASSERT_TRUE(d.execScript(ctx,
                           "DROP TABLE dif_events;"
                           "CREATE TABLE dif_events(event_id TEXT PRIMARY KEY,"
                           " dif_id TEXT REFERENCES other(a) ON DELETE CASCADE)"));
  EXPECT_TRUE(readEventCountStamp(ctx, d)) << "a foreign key that is not enforced";
  // The schema is unchanged; only the connection's setting differs. Once keys are enforced,
  // deleting from other could cascade into the events.
  ASSERT_TRUE(d.exec(ctx, "PRAGMA foreign_keys=ON"));
  EXPECT_FALSE(readEventCountStamp(ctx, d)) << "an enforced foreign key";
  // Switched off again so that the temporary table is the only reason left for the last missing
  // stamp.
  ASSERT_TRUE(d.exec(ctx, "PRAGMA foreign_keys=OFF"));

  ASSERT_TRUE(d.exec(ctx, "CREATE TEMP TABLE dif_events(event_id TEXT)"));
  EXPECT_FALSE(readEventCountStamp(ctx, d)) << "a temporary table of the name";
}

}  // namespace
}  // namespace rerev::dif
