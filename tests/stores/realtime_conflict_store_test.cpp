/*
 * Runs the conflict store through open, track, list and resolve on SQLite and on a Postgres
 * context database. The fixture opens the store on a database prepared by its base class; a test
 * then reports conflicts with track, reads them back with list and compares. Where a state cannot
 * come from the store's own calls, such as an aged row or malformed details, raw SQL plants it
 * between the two steps. Two derived fixtures hold the cases that belong to one engine: derived
 * ids and JSON details on Postgres, nullable text columns on SQLite. The last test does without
 * the fixture and starts from an empty file.
 */
#include "stores/realtime_conflict_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/record.h"
#include "db/handle.h"
#include "db/identity.h"
#include "store_fixture.h"

namespace rerev::stores {
namespace {

using testing::Backend;

// The backend is the test parameter. The context, the database, the room key and the postgres()
// and sql() helpers used below are inherited from StoreTest; this class adds the store and short
// forms of its calls.
class RealtimeConflictStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or a skip in the base SetUp merely returns from that function, so it has to
    // be checked here before db_ is used.
    if (HasFatalFailure() || IsSkipped()) return;
    auto s = RealtimeConflictStore::open(ctx_, db_.url);
    // A fatal failure in SetUp keeps the test body from running, which is why the tests
    // dereference store_ without checking it.
    ASSERT_TRUE(s) << s.error().text();
    store_.emplace(*s);
  }

  // The two sides are filled unevenly on purpose: client 1 has a name, an identity key and the
  // authenticated flag, client 2 a provider and a state. One record thus shows both set and unset
  // fields on the way back. The client ids are parameters because they are part of what tells
  // conflicts apart.
  RealtimeConflictRecord conflict(const std::string& client1 = "c1", const std::string& client2 = "c2") const {
    RealtimeConflictRecord c;
    c.roomKey = room_;
    c.filePath = "src/a.ts";
    c.clientId1 = client1;
    c.clientId2 = client2;
    c.githubUsername1 = "alice";
    c.identityKey1 = "ik1";
    c.githubAuthenticated1 = true;
    c.authProvider2 = "github";
    c.authState2 = "signed_in";
    c.symbol = "render";
    c.lineRange1 = std::vector<LineRange>{{1, 3}};
    c.lineRange2 = std::vector<LineRange>{{2, 4}, {8, 8}};
    return c;
  }

  // ASSERT needs a function returning void, so a failure is recorded with EXPECT and the test goes
  // on with id 0, an id that resolves nothing.
  int64_t track(const RealtimeConflictRecord& c) const {
    auto id = store_->trackRealtimeConflict(ctx_, c);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : 0;
  }

  // The defaults filter by the test room alone: no resolved filter, no file, and limit 0, which
  // the store takes as 100. A failed read is recorded as a test failure and gives an empty list,
  // so a test that expects no rows cannot pass on an error.
  std::vector<RealtimeConflict> list(std::optional<bool> resolved = std::nullopt, int64_t limit = 0,
                                     const std::string& room = "alice:api:main", const std::string& file = "") const {
    auto rows = store_->getRealtimeConflicts(ctx_, "", room, file, resolved, limit);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<RealtimeConflict>{};
  }

  // Column names differ between the two tables as well, so a statement that names more than the
  // table needs its own text for each engine.
  std::string table() const { return postgres() ? "public.zenk_context_conflicts" : "realtime_conflicts"; }

  std::optional<RealtimeConflictStore> store_;
};

// Empty subclasses, so that a suite can be instantiated for one backend; tests on the base fixture
// run on both.
class RealtimeConflictStoreTestPostgres : public RealtimeConflictStoreTest {};
class RealtimeConflictStoreTestSqlite : public RealtimeConflictStoreTest {};

TEST_P(RealtimeConflictStoreTest, ATrackedConflictListsWithEveryField) {
  const int64_t id = track(conflict());
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  const RealtimeConflict& c = rows[0];
  EXPECT_EQ(c.id, id);
  EXPECT_EQ(c.roomKey, room_);
  EXPECT_EQ(c.filePath, "src/a.ts");
  EXPECT_EQ(c.clientId1, "c1");
  EXPECT_EQ(c.clientId2, "c2");
  EXPECT_EQ(c.githubUsername1, "alice");
  EXPECT_EQ(c.githubUsername2, "");
  EXPECT_EQ(c.identityKey1, "ik1");
  EXPECT_TRUE(c.githubAuthenticated1);
  EXPECT_FALSE(c.githubAuthenticated2);
  EXPECT_EQ(c.authProvider2, "github");
  EXPECT_EQ(c.authState2, "signed_in");
  EXPECT_EQ(c.symbol, "render");
  EXPECT_EQ(c.lineRange1, (std::vector<LineRange>{{1, 3}}));
  EXPECT_EQ(c.lineRange2, (std::vector<LineRange>{{2, 4}, {8, 8}}));
  // The bounds tell the units apart: a present-day clock reads about 1.7e9 in seconds and about
  // 1.7e12 in milliseconds, which is above 1e11.
  EXPECT_GT(c.timestamp, 1.6e9);
  EXPECT_LT(c.timestamp, 1e11);  // seconds, not milliseconds
  EXPECT_FALSE(c.resolved);
  EXPECT_FALSE(c.resolvedAt.has_value());

  // In JSON an empty text and a missing time are left out, while a false flag is still written. A
  // reader can therefore tell "not authenticated" from "name unknown".
  auto text = json::toText(c);
  ASSERT_TRUE(text);
  auto v = json::parse(*text);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->contains("githubUsername2"));
  EXPECT_FALSE(v->contains("resolvedAt"));
  EXPECT_TRUE(v->contains("githubAuthenticated2"));
}

TEST_P(RealtimeConflictStoreTest, ReportingAgainUpdatesOneRowOnPostgresAndAddsARowOnSqlite) {
  const int64_t first = track(conflict());
  // Resolved before the second report, so that there is a closed state for that report to reopen.
  ASSERT_TRUE(store_->resolveRealtimeConflict(ctx_, first));
  auto c = conflict();
  // The user name is not among the parts the Postgres id is derived from, so changing it still
  // addresses the same row and shows that the row's other fields are refreshed.
  c.githubUsername2 = "bob";
  const int64_t second = track(c);
  auto rows = list();
  if (postgres()) {
    EXPECT_EQ(first, second);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].resolved) << "reporting again reopens the conflict";
    EXPECT_FALSE(rows[0].resolvedAt.has_value());
    EXPECT_EQ(rows[0].githubUsername2, "bob");
    auto created = db::open(ctx_, db_.url);
    ASSERT_TRUE(created);
    auto row = (*created)->db().queryRow(ctx_, "SELECT created_at, updated_at, conflict_count FROM " + table());
    ASSERT_TRUE(row) << row.error().text();
    // Not strictly less: both reports can fall into the same millisecond.
    EXPECT_LE((*row)[0].intOr(), (*row)[1].intOr());
    // A second report does not raise conflict_count.
    EXPECT_EQ((*row)[2].intOr(), 1);
    // The listed timestamp is created_at divided down to seconds. Multiplying by 1000 can land
    // just under the whole number, and the cast truncates, so 0.5 is added first: 122.9999 becomes
    // 123 rather than 122.
    EXPECT_EQ(static_cast<int64_t>(rows[0].timestamp * 1000 + 0.5), (*row)[0].intOr()) << "first created_at kept";
  } else {
    EXPECT_NE(first, second);
    ASSERT_EQ(rows.size(), 2u);
  }
}

// The order of the clients counts, and the symbol enters the key as it was reported. "  " and ""
// therefore get different ids although both read back as an empty symbol.
TEST_P(RealtimeConflictStoreTest, SwappedClientsAndBlankSymbolsKeyOtherConflicts) {
  const int64_t base = track(conflict("c1", "c2"));
  const int64_t swapped = track(conflict("c2", "c1"));
  auto blank = conflict();
  blank.symbol = "  ";
  const int64_t blankSymbol = track(blank);
  auto empty = conflict();
  empty.symbol = "";
  const int64_t emptySymbol = track(empty);
  EXPECT_NE(base, swapped);
  EXPECT_NE(blankSymbol, emptySymbol);
  // One row each for the base, swapped, blank and empty reports; none was folded into another.
  EXPECT_EQ(list().size(), 4u);
  for (const RealtimeConflict& c : list()) {
    if (c.id == blankSymbol) {
      EXPECT_EQ(c.symbol, "") << "a blank symbol is stored as NULL";
    }
  }
}

TEST_P(RealtimeConflictStoreTestPostgres, PostgresIdsAreTheDerivedLegacyIds) {
  auto c = conflict();
  // The id is worked out here from the same parts in the same order: file, both clients and symbol
  // form the key, then "realtime", room and key give the id. Since nothing random enters, a
  // repeated report finds its row again.
  const std::string key = db::identityKey({c.filePath, c.clientId1, c.clientId2, c.symbol});
  const int64_t expected = db::legacyId({"realtime", c.roomKey, key});
  EXPECT_EQ(track(c), expected);
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, expected);
  ASSERT_TRUE(store_->resolveRealtimeConflict(ctx_, rows[0].id));
  EXPECT_TRUE(list()[0].resolved);
}

// A double holds whole numbers exactly only up to 2^53 = 9007199254740992; 2^53 + 1 would come
// back as 2^53. An id passed through a floating-point JSON number would then match no row when
// listed or resolved.
TEST_P(RealtimeConflictStoreTestPostgres, IdsAboveTwoToTheFiftyThirdSurviveTheRoundTrip) {
  // Find a client name whose derived id needs more than 53 bits (most do).
  for (int i = 0; i < 64; ++i) {
    auto c = conflict("client-" + std::to_string(i));
    const int64_t id = track(c);
    // Rows with small ids stay behind, but at most 64 are ever tracked, below the default limit of
    // 100, so the lists below are not cut short.
    if (id <= (int64_t{1} << 53)) continue;
    auto rows = list(std::nullopt, 0, room_);
    bool found = false;
    for (const auto& r : rows) found = found || r.id == id;
    EXPECT_TRUE(found);
    ASSERT_TRUE(store_->resolveRealtimeConflict(ctx_, id));
    for (const auto& r : list(true)) {
      // The first large id decides the test: found among the resolved conflicts it passes here,
      // otherwise the loop ends in the failure below.
      if (r.id == id) return;
    }
    FAIL() << "conflict " << id << " was not resolved";
  }
  FAIL() << "no id above 2^53";
}

// The filter has three states: false lists open conflicts, true resolved ones, and no value lists
// both.
TEST_P(RealtimeConflictStoreTest, ResolvedFiltersOpenAndResolvedConflicts) {
  const int64_t a = track(conflict("a1", "a2"));
  track(conflict("b1", "b2"));
  ASSERT_TRUE(store_->resolveRealtimeConflict(ctx_, a));
  auto open = list(false);
  auto resolved = list(true);
  ASSERT_EQ(open.size(), 1u);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(open[0].clientId1, "b1");
  EXPECT_EQ(resolved[0].id, a);
  EXPECT_TRUE(resolved[0].resolved);
  ASSERT_TRUE(resolved[0].resolvedAt.has_value());
  EXPECT_GT(*resolved[0].resolvedAt, 1.6e9);
  EXPECT_EQ(list().size(), 2u);
}

TEST_P(RealtimeConflictStoreTestPostgres, OtherStatusesListOnlyWithoutTheResolvedFilter) {
  track(conflict());
  // A status that is neither open nor resolved matches neither filter value, so false does not
  // mean "everything not resolved".
  sql("UPDATE public.zenk_context_conflicts SET status = 'dismissed'");
  EXPECT_EQ(list(true).size(), 0u);
  EXPECT_EQ(list(false).size(), 0u);
  EXPECT_EQ(list().size(), 1u);
}

TEST_P(RealtimeConflictStoreTest, LimitsBelowOneMeanAHundred) {
  std::string values;
  // Distinct clients keep Postgres from folding the reports into one row. With 150 rows, 0 and -3
  // give the default 100, while 500 gives 150, so 100 is a default and not a ceiling.
  for (int i = 0; i < 150; ++i) track(conflict("c" + std::to_string(i), "other"));
  EXPECT_EQ(list(std::nullopt, 0).size(), 100u);
  EXPECT_EQ(list(std::nullopt, -3).size(), 100u);
  EXPECT_EQ(list(std::nullopt, 500).size(), 150u);
  EXPECT_EQ(list(std::nullopt, 7).size(), 7u);
}

TEST_P(RealtimeConflictStoreTest, NewestComeFirst) {
  track(conflict("old", "x"));
  track(conflict("new", "x"));
  // Two reports in a row can carry the same time, so one is aged by hand. The units differ: 1000
  // milliseconds in created_at and 1 second in timestamp both list as 1.0.
  sql("UPDATE " + table() + (postgres() ? " SET created_at = 1000 WHERE primary_client_id = 'old'"
                                        : " SET timestamp = 1 WHERE client_id_1 = 'old'"));
  auto rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].clientId1, "new");
  EXPECT_EQ(rows[1].clientId1, "old");
  EXPECT_EQ(rows[1].timestamp, 1.0);
}

TEST_P(RealtimeConflictStoreTest, RoomAndFileFiltersNarrowTheList) {
  track(conflict());
  auto other = conflict("x", "y");
  other.filePath = "src/b.ts";
  track(other);
  EXPECT_EQ(list(std::nullopt, 0, room_, "src/b.ts").size(), 1u);
  EXPECT_EQ(list(std::nullopt, 0, "alice:api:other").size(), 0u);
  // An empty room key switches the room filter off instead of matching rows without a room.
  EXPECT_EQ(list(std::nullopt, 0, "").size(), 2u);
}

TEST_P(RealtimeConflictStoreTestPostgres, ARepositoryIdWithoutRoomKeyFiltersNothingOnPostgres) {
  // The second repository must be registered before its conflict is tracked, since on Postgres a
  // room whose repository is unknown is refused.
  ASSERT_TRUE(testing::addRepo(db_, "bob", "web"));
  track(conflict());
  auto elsewhere = conflict();
  elsewhere.roomKey = "bob:web:main";
  track(elsewhere);
  // The id names alice's repository, yet bob's conflict is listed too; narrowing takes a room key,
  // as the next read shows.
  auto rows = store_->getRealtimeConflicts(ctx_, testing::repoUuid("alice", "api"), "", "", std::nullopt, 0);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  auto narrowed = store_->getRealtimeConflicts(ctx_, "", "bob:web:main", "", std::nullopt, 0);
  ASSERT_TRUE(narrowed);
  ASSERT_EQ(narrowed->size(), 1u);
  EXPECT_EQ((*narrowed)[0].roomKey, "bob:web:main");
}

TEST_P(RealtimeConflictStoreTestPostgres, AnUnresolvableRepositoryFailsWithTheDatabaseError) {
  auto c = conflict();
  c.roomKey = "nobody:nothing:main";
  auto id = store_->trackRealtimeConflict(ctx_, c);
  ASSERT_FALSE(id);
  // The wording belongs to the database, so just the word "uuid" is looked for.
  EXPECT_NE(id.error().text().find("uuid"), std::string::npos) << id.error().text();
}

TEST_P(RealtimeConflictStoreTest, ResolvingAnUnknownIdChangesNothing) {
  track(conflict());
  // An id that matches no row is a success, so a caller cannot learn from the status whether
  // anything was resolved.
  ASSERT_TRUE(store_->resolveRealtimeConflict(ctx_, 987654321));
  ASSERT_TRUE(store_->resolveRealtimeConflict(ctx_, 0));
  EXPECT_EQ(list(false).size(), 1u);
}

// Resolving without an id (0) must not resolve every conflict whose details carry no
// id of this store, nor fail on rows whose id is no number.
TEST_P(RealtimeConflictStoreTestPostgres, ResolvingIdZeroLeavesForeignConflictsAlone) {
  track(conflict());
  const std::string repo = testing::repoUuid("alice", "api");
  // Three rows the store did not write: details without an id, no details, and an id that is text.
  // The last would make a plain numeric cast in SQL fail for the whole statement.
  sql("INSERT INTO public.zenk_context_conflicts (repo_id, room_key, conflict_kind, conflict_key, file_path, "
      "primary_client_id, secondary_client_id, status, details, created_at) VALUES "
      "('" + repo + "', 'alice:api:main', 'realtime', 'k-none', 'src/x.ts', 'p', 'q', 'open', '{}', 1), "
      "('" + repo + "', 'alice:api:main', 'realtime', 'k-null', 'src/y.ts', 'p', 'q', 'open', NULL, 2), "
      "('" + repo + "', 'alice:api:main', 'realtime', 'k-text', 'src/z.ts', 'p', 'q', 'open', "
      "'{\"legacyId\": \"not a number\"}', 3)");
  ASSERT_EQ(list(false).size(), 4u);
  auto st = store_->resolveRealtimeConflict(ctx_, 0);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(list(false).size(), 4u);
  // Foreign rows list with the id 0 and empty details.
  int zeroIds = 0;
  for (const auto& c : list()) zeroIds += c.id == 0 ? 1 : 0;
  // The tracked conflict keeps its own nonzero id, which leaves the three planted rows.
  EXPECT_EQ(zeroIds, 3);
}

// One row mixes the accepted forms: " 42abc" gives the leading number 42, "TRUE" and 1 both count
// as true, the number 7 becomes the text "7", and null becomes an empty text. An object where a
// list belongs gives no ranges and does not spoil the valid list beside it.
TEST_P(RealtimeConflictStoreTestPostgres, DetailsAreReadLeniently) {
  const std::string repo = testing::repoUuid("alice", "api");
  sql("INSERT INTO public.zenk_context_conflicts (repo_id, room_key, conflict_kind, conflict_key, file_path, "
      "primary_client_id, secondary_client_id, status, details, created_at) VALUES ('" + repo +
      "', 'alice:api:main', 'realtime', 'k', 'src/x.ts', 'p', 'q', 'open', "
      "'{\"legacyId\": \" 42abc\", \"githubAuthenticated1\": \"TRUE\", \"githubAuthenticated2\": 1, "
      "\"identityKey1\": 7, \"authState1\": null, \"lineRange1\": {\"start\": 1}, "
      "\"lineRange2\": [{\"start\": 3, \"end\": 4}]}', NULL)");
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 42);
  EXPECT_TRUE(rows[0].githubAuthenticated1);
  EXPECT_TRUE(rows[0].githubAuthenticated2);
  EXPECT_EQ(rows[0].identityKey1, "7");
  EXPECT_EQ(rows[0].authState1, "");
  EXPECT_TRUE(rows[0].lineRange1.empty());
  EXPECT_EQ(rows[0].lineRange2, (std::vector<LineRange>{{3, 4}}));
  // created_at was planted as NULL, which reads as time 0.
  EXPECT_EQ(rows[0].timestamp, 0.0);
}

TEST_P(RealtimeConflictStoreTestSqlite, SqliteLineRangeColumnsThatDoNotDecodeGiveNoList) {
  track(conflict("a", "1"));
  track(conflict("b", "2"));
  track(conflict("c", "3"));
  track(conflict("d", "4"));
  // Three ways to have no usable list: NULL, blank text, and valid JSON whose items are numbers
  // instead of ranges. The rows still list, and "d" is left alone as the control.
  sql("UPDATE realtime_conflicts SET line_range_1_json = NULL WHERE client_id_1 = 'a';"
      "UPDATE realtime_conflicts SET line_range_1_json = '  ' WHERE client_id_1 = 'b';"
      "UPDATE realtime_conflicts SET line_range_1_json = '[1, 2]' WHERE client_id_1 = 'c';");
  for (const auto& c : list()) {
    if (c.clientId1 == "d") {
      EXPECT_FALSE(c.lineRange1.empty());
    } else {
      EXPECT_TRUE(c.lineRange1.empty()) << c.clientId1;
      auto text = json::toText(c);
      ASSERT_TRUE(text);
      EXPECT_EQ(text->find("lineRange1"), std::string::npos);
    }
  }
}

// An empty list and a missing list end up the same in the table, and so does a text of blanks:
// each is NULL.
TEST_P(RealtimeConflictStoreTestSqlite, SqliteStoresEmptyListsAndBlankTextsAsNull) {
  auto c = conflict();
  c.lineRange1 = std::vector<LineRange>{};
  c.lineRange2 = std::nullopt;
  c.githubUsername1 = " ";
  track(c);
  auto h = db::open(ctx_, db_.url);
  ASSERT_TRUE(h);
  auto row = (*h)->db().queryRow(ctx_,
                                 "SELECT line_range_1_json, line_range_2_json, github_username_1, resolved "
                                 "FROM realtime_conflicts");
  ASSERT_TRUE(row);
  EXPECT_TRUE((*row)[0].isNull());
  EXPECT_TRUE((*row)[1].isNull());
  EXPECT_TRUE((*row)[2].isNull());
  // The fallback -1 keeps a NULL from passing as the expected 0.
  EXPECT_EQ((*row)[3].intOr(-1), 0);
}

TEST_P(RealtimeConflictStoreTestSqlite, SqliteLineRangesAreStoredWithStartBeforeEnd) {
  track(conflict());
  auto h = db::open(ctx_, db_.url);
  ASSERT_TRUE(h);
  auto row = (*h)->db().queryRow(ctx_, "SELECT line_range_1_json, line_range_2_json FROM realtime_conflicts");
  ASSERT_TRUE(row);
  // Compared as text, so the order of the keys counts too; a writer that sorts them by name would
  // put "end" first.
  EXPECT_EQ((*row)[0].textOr(), R"([{"start":1,"end":3}])");
  EXPECT_EQ((*row)[1].textOr(), R"([{"start":2,"end":4},{"start":8,"end":8}])");
}

TEST_P(RealtimeConflictStoreTest, NothingMatchingListsNothing) {
  EXPECT_TRUE(list().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, RealtimeConflictStoreTestPostgres, ::testing::Values(Backend::kPostgresContext),
                         testing::BackendParamName());
INSTANTIATE_TEST_SUITE_P(Engines, RealtimeConflictStoreTestSqlite, ::testing::Values(Backend::kSqlite), testing::BackendParamName());

// The shared tests run once on each backend, so an expectation that differs between engines has to
// branch on postgres().
INSTANTIATE_TEST_SUITE_P(Engines, RealtimeConflictStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgresContext),
                         testing::BackendParamName());

// A fresh SQLite file has no realtime_conflicts table until the store makes it.
TEST(RealtimeConflictStoreFresh, AFreshSqliteDatabaseWorksForEveryOperation) {
  // The first call on the new file is a read, so the table has to exist before anything is
  // written. The record below sets just room, file and clients, which is enough to be tracked.
  testing::ScratchDir dir;
  const Context ctx = Context::background();
  auto store = RealtimeConflictStore::open(ctx, dir.file("fresh.sqlite3"));
  ASSERT_TRUE(store) << store.error().text();
  auto none = store->getRealtimeConflicts(ctx, "", "", "", std::nullopt, 0);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  RealtimeConflictRecord c;
  c.roomKey = "a:b:c";
  c.filePath = "f";
  c.clientId1 = "1";
  c.clientId2 = "2";
  auto id = store->trackRealtimeConflict(ctx, c);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_GT(*id, 0);
  ASSERT_TRUE(store->resolveRealtimeConflict(ctx, *id));
  auto rows = store->getRealtimeConflicts(ctx, "", "", "", true, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].resolved);
}

}  // namespace
}  // namespace rerev::stores
