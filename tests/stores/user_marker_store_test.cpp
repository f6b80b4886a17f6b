/*
 * Drives the user marker store directly, without the JSON-RPC layer, and checks what it writes,
 * lists, prunes, deletes and refuses on SQLite and two Postgres backends. SetUp opens one database
 * handle per test and store() wraps it in a new store for each use, so steps pass state to each
 * other through the database and not through a store object. A typical test builds a valid record,
 * changes the fields that matter, upserts it and reads it back with list(). Raw SQL on the same
 * handle looks at columns or schema that the store's own answers do not show.
 */
#include "stores/user_marker_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/record.h"
#include "db/handle.h"
#include "store_fixture.h"

namespace rerev::stores {
namespace {

using testing::Backend;

class UserMarkerStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion or a skip in the base SetUp only returns from that function, so without
    // this check the open below would still run.
    if (HasFatalFailure() || IsSkipped()) return;
    auto h = db::open(ctx_, db_.url);
    ASSERT_TRUE(h) << h.error().text();
    handle_ = *h;
  }

  UserMarkerStore store() const { return UserMarkerStore(handle_); }

  // A record that every engine accepts: the repository id comes from the fixture because Postgres
  // refuses one that is not a UUID. Tests change single fields from here.
  UserMarkerRecord record(const std::string& file) const {
    UserMarkerRecord r;
    r.userId = "u1";
    r.repoId = repoId();
    r.filePath = file;
    r.baselineCommit = "abc123";
    r.sourceBranch = "main";
    r.ranges = std::vector<json::Value>{json::Value{{"start", 1.0}, {"end", 2.0}}};
    r.contentHash = "h1";
    return r;
  }

  // A failed listing is recorded as a test failure and gives an empty vector, so callers must
  // check the size before they index.
  std::vector<UserMarkerRow> list(const std::string& user = "u1") const {
    auto rows = store().listUserMarkers(ctx_, user, repoId());
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<UserMarkerRow>{};
  }

  // False both when the table is missing and when the lookup itself fails.
  bool sqliteTableExists() const {
    auto t = db::tableExists(ctx_, *handle_, "user_marker_ranges");
    return t && *t;
  }

  db::HandleRef handle_;
};

// Empty subclasses, because a TEST_P runs on the backends its own suite name is instantiated with;
// these two hold the tests that apply to one kind of engine.
class UserMarkerStoreTestPostgres : public UserMarkerStoreTest {};
class UserMarkerStoreTestSqlite : public UserMarkerStoreTest {};

TEST_P(UserMarkerStoreTest, UpsertTwiceKeepsOneRowWithTheSecondValues) {
  auto first = record("src/a.ts");
  ASSERT_TRUE(store().upsertUserMarker(ctx_, first));
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  const int64_t firstTime = rows[0].updatedAtMs;
  EXPECT_GT(firstTime, 0);

  auto second = record("src/a.ts");
  second.sourceBranch = "";  // a blank value clears the stored one
  second.baselineCommit = "def456";
  second.ranges = std::vector<json::Value>{json::Value{{"start", 7.0}, {"end", 9.0}}};
  second.contentHash = "h2";
  ASSERT_TRUE(store().upsertUserMarker(ctx_, second));

  rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].filePath, "src/a.ts");
  EXPECT_EQ(rows[0].baselineCommit, "def456");
  EXPECT_EQ(rows[0].sourceBranch, "");
  EXPECT_EQ(rows[0].contentHash, "h2");
  ASSERT_TRUE(rows[0].ranges.has_value());
  ASSERT_EQ(rows[0].ranges->size(), 1u);
  EXPECT_EQ((*rows[0].ranges)[0]["start"].get<double>(), 7.0);
  // Not strictly greater: both upserts can fall within the same millisecond.
  EXPECT_GE(rows[0].updatedAtMs, firstTime);
}

TEST_P(UserMarkerStoreTest, RowJsonLeavesOutWhatIsEmpty) {
  auto r = record("src/a.ts");
  // Spaces alone count as blank, so this is left out of the row's JSON just like the empty strings
  // below.
  r.baselineCommit = "  ";
  r.sourceBranch = "";
  r.contentHash = "";
  r.rangesWithTypes = std::nullopt;
  ASSERT_TRUE(store().upsertUserMarker(ctx_, r));
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  auto text = json::toText(rows[0]);
  ASSERT_TRUE(text);
  // Keys come out in alphabetical order and the doubles 1.0 and 2.0 are written as 1 and 2. The
  // time is taken from the row, since the store sets it.
  EXPECT_EQ(*text, R"({"filePath":"src/a.ts","ranges":[{"end":2,"start":1}],"updatedAtMs":)" +
                       std::to_string(rows[0].updatedAtMs) + "}");
  if (!postgres()) {
    auto stored = handle_->db().queryRow(ctx_, "SELECT ranges_with_types_json, baseline_commit FROM user_marker_ranges");
    ASSERT_TRUE(stored);
    EXPECT_TRUE((*stored)[0].isNull());
    EXPECT_TRUE((*stored)[1].isNull());
  }
}

TEST_P(UserMarkerStoreTest, AbsentRangesAreStoredAsNullAndListedAsNull) {
  auto r = record("src/a.ts");
  r.ranges = std::nullopt;
  ASSERT_TRUE(store().upsertUserMarker(ctx_, r));
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].ranges.has_value());
  auto text = json::toText(rows[0]);
  ASSERT_TRUE(text);
  // Absent ranges keep their key with a null value, unlike the other empty fields, which are
  // dropped from the JSON.
  EXPECT_NE(text->find(R"("ranges":null)"), std::string::npos) << *text;
}

TEST_P(UserMarkerStoreTest, UndecodableRangesAreListedAsNullAndTheRowStays) {
  ASSERT_TRUE(store().upsertUserMarker(ctx_, record("src/a.ts")));
  ASSERT_TRUE(store().upsertUserMarker(ctx_, record("src/b.ts")));
  // The store is bypassed to plant text that does not parse, in one of the two rows only. The
  // second row shows that the damage stays within its own row.
  sql(std::string("UPDATE ") + (postgres() ? "public." : "") +
      "user_marker_ranges SET ranges_json = 'not json', ranges_with_types_json = '[1' WHERE file_path = 'src/a.ts'");
  auto rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].ranges.has_value());
  EXPECT_TRUE(rows[0].rangesWithTypes.empty());
  EXPECT_TRUE(rows[1].ranges.has_value());
}

TEST_P(UserMarkerStoreTest, ListingWithoutMarkersGivesAnEmptyList) {
  // A marker of u1 is stored first, so the empty list comes from the filter on the user and not
  // from an empty table.
  ASSERT_TRUE(store().upsertUserMarker(ctx_, record("src/a.ts")));
  EXPECT_TRUE(list("someone-else").empty());
}

TEST_P(UserMarkerStoreTest, RowsComeInPathOrderAndTypedRangesInTypedRangeOrder) {
  // Files go in as c, a, b, so insertion order cannot pass for path order.
  for (const char* file : {"src/c.ts", "src/a.ts", "src/b.ts"}) {
    auto r = record(file);
    r.rangesWithTypes = std::vector<json::Value>{
        json::Value{{"markerId", "m3"}, {"baselineStart", "12"}},
        json::Value{{"markerId", "m2"}, {"baselineStart", 5.0}, {"anchorBaselineAfter", 9.0}},
        json::Value{{"markerId", "m1"}, {"baselineStart", 5.0}, {"anchorBaselineAfter", 3.0}},
    };
    ASSERT_TRUE(store().upsertUserMarker(ctx_, r));
  }
  auto rows = list();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].filePath, "src/a.ts");
  EXPECT_EQ(rows[1].filePath, "src/b.ts");
  EXPECT_EQ(rows[2].filePath, "src/c.ts");
  ASSERT_EQ(rows[0].rangesWithTypes.size(), 3u);
  // The lower baselineStart comes first. m1 and m2 tie at 5, so anchorBaselineAfter decides, 3
  // before 9; m3, whose start is the text "12", comes last.
  EXPECT_EQ(rows[0].rangesWithTypes[0]["markerId"], "m1");
  EXPECT_EQ(rows[0].rangesWithTypes[1]["markerId"], "m2");
  EXPECT_EQ(rows[0].rangesWithTypes[2]["markerId"], "m3");
}

TEST_P(UserMarkerStoreTest, PruneKeepsRowsAtTheCutoffAndCountsWhatItDeletes) {
  ASSERT_TRUE(store().upsertUserMarker(ctx_, record("src/a.ts")));
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  const int64_t t = rows[0].updatedAtMs;

  // The cutoff is exclusive: a row stamped t survives a prune at t and goes at t + 1. Using the
  // row's own time keeps the clock out of the test.
  auto kept = store().pruneUserMarkers(ctx_, t);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, 0);
  EXPECT_EQ(list().size(), 1u);

  auto pruned = store().pruneUserMarkers(ctx_, t + 1);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1);
  EXPECT_TRUE(list().empty());
}

TEST_P(UserMarkerStoreTest, DeletesOneFileOrAllOfARepository) {
  ASSERT_TRUE(store().upsertUserMarker(ctx_, record("src/a.ts")));
  ASSERT_TRUE(store().upsertUserMarker(ctx_, record("src/b.ts")));
  ASSERT_TRUE(store().upsertUserMarker(ctx_, record("src/c.ts")));

  ASSERT_TRUE(store().deleteUserMarker(ctx_, "u1", repoId(), "src/a.ts"));
  // Deleting a file that has no marker succeeds and changes nothing: of three rows, only a.ts is
  // gone.
  ASSERT_TRUE(store().deleteUserMarker(ctx_, "u1", repoId(), "src/missing.ts"));
  EXPECT_EQ(list().size(), 2u);

  auto deleted = store().deleteUserMarkersForRepo(ctx_, "u1", repoId());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 2);
  auto none = store().deleteUserMarkersForRepo(ctx_, "u1", repoId());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_P(UserMarkerStoreTest, KeysAreCheckedTrimmedButStoredUntrimmed) {
  auto r = record(" src/a.ts ");
  ASSERT_TRUE(store().upsertUserMarker(ctx_, r));
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].filePath, " src/a.ts ");
}

TEST_P(UserMarkerStoreTest, BlankKeysFailBeforeAnySchemaStatement) {
  struct Case {
    const char* name;
    // The operations return different result types, so asStatus drops the value and keeps the
    // error, which lets one table hold them all.
    std::function<Status()> op;
    const char* message;
  };
  const std::string repo = repoId();
  auto upsertWith = [&](std::string user, std::string repoKey, std::string file) {
    UserMarkerRecord r = record(file);
    r.userId = std::move(user);
    r.repoId = std::move(repoKey);
    return store().upsertUserMarker(ctx_, r);
  };
  auto asStatus = [](auto result) -> Status {
    if (!result) return std::unexpected(result.error());
    return ok();
  };
  const Case cases[] = {
      {"upsert user", [&] { return upsertWith(" ", repo, "a"); }, "userId is required"},
      {"upsert repo", [&] { return upsertWith("u", "", "a"); }, "repoId is required"},
      {"upsert file", [&] { return upsertWith("u", repo, "\t"); }, "filePath is required"},
      {"upsert user first", [&] { return upsertWith("", "", ""); }, "userId is required"},
      {"list", [&] { return asStatus(store().listUserMarkers(ctx_, "u", " ")); }, "userId and repoId are required"},
      {"delete one", [&] { return store().deleteUserMarker(ctx_, "u", repo, ""); },
       "userId, repoId, and filePath are required"},
      {"delete repo", [&] { return asStatus(store().deleteUserMarkersForRepo(ctx_, "", repo)); },
       "userId and repoId are required"},
  };
  for (const Case& c : cases) {
    auto st = c.op();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.message) << c.name;
  }
  // A fresh SQLite file has no table until an operation creates it, so its absence shows that the
  // calls failed before that point.
  if (!postgres()) {
    EXPECT_FALSE(sqliteTableExists());
  }
}

TEST_P(UserMarkerStoreTestSqlite, AFreshSqliteFileGetsTheTableAndIndexFromAnyOperation) {
  EXPECT_FALSE(sqliteTableExists());
  // A cutoff of 0 has nothing to delete here, yet the call still creates the schema.
  auto pruned = store().pruneUserMarkers(ctx_, 0);
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(*pruned, 0);
  EXPECT_TRUE(sqliteTableExists());
  auto index = handle_->db().queryRow(
      ctx_, "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'idx_user_marker_ranges_user_repo'");
  EXPECT_TRUE(index) << (index ? "" : index.error().text());
}

TEST_P(UserMarkerStoreTestPostgres, ARepositoryIdThatIsNoUuidFailsOnPostgres) {
  auto r = record("src/a.ts");
  r.repoId = "alice:api";
  auto st = store().upsertUserMarker(ctx_, r);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("uuid"), std::string::npos) << st.error().text();
}

// Objects nested `depth` deep: {"a":{"a":...{}}}.
json::Value nestedObjects(int depth) {
  std::string text;
  // For depth 3 the loop writes two openings, the innermost {} follows, and two braces close them.
  // The depth must be at least 1, or the brace count below would wrap round to a huge size.
  for (int i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(static_cast<size_t>(depth - 1), '}');
  return json::parse(text).value();
}

// Ranges so deep that a listing would nest past the reader's limit are refused, and
// nothing is stored; the deepest ranges allowed come back in a listing.
TEST_P(UserMarkerStoreTest, RangesTooDeepToBeListedAgainAreRefused) {
  auto r = record("src/deep.ts");
  // emplace() replaces the default range with an empty list, so the nested value is its only
  // element.
  r.ranges.emplace();
  r.ranges->push_back(nestedObjects(9997));
  auto st = store().upsertUserMarker(ctx_, r);
  ASSERT_FALSE(st);
  // The list itself counts as a level: 9997 objects inside one array make 9998.
  EXPECT_EQ(st.error().text(), "json: value nested 9998 levels deep cannot be stored (at most 9936)");
  EXPECT_TRUE(list().empty());

  auto typed = record("src/deep.ts");
  typed.rangesWithTypes.emplace();
  // One level too deep once the list is counted. The plain ranges are the shallow default, so the
  // typed ones cause the refusal.
  typed.rangesWithTypes->push_back(nestedObjects(json::kMaxStoredDepth));
  EXPECT_FALSE(store().upsertUserMarker(ctx_, typed));

  auto deepest = record("src/deep.ts");
  deepest.ranges.emplace();
  // One object fewer than the limit, plus the list around them, lands exactly on the limit.
  deepest.ranges->push_back(nestedObjects(json::kMaxStoredDepth - 1));
  ASSERT_TRUE(store().upsertUserMarker(ctx_, deepest));
  auto rows = store().listUserMarkers(ctx_, "u1", repoId());
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE((*rows)[0].ranges.has_value());
  // The whole listing is written, because the list and the row object add levels above the stored
  // ranges.
  auto answer = json::toText(*rows);
  ASSERT_TRUE(answer);
  // An answer wrapping the listing still reads back.
  EXPECT_TRUE(json::parse(R"({"jsonrpc":"2.0","id":1,"result":)" + *answer + "}"));
}

INSTANTIATE_TEST_SUITE_P(Engines, UserMarkerStoreTestPostgres, ::testing::Values(Backend::kPostgresContext, Backend::kPostgresLegacy),
                         testing::BackendParamName());
INSTANTIATE_TEST_SUITE_P(Engines, UserMarkerStoreTestSqlite, ::testing::Values(Backend::kSqlite), testing::BackendParamName());

INSTANTIATE_TEST_SUITE_P(Engines, UserMarkerStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgresContext, Backend::kPostgresLegacy),
                         testing::BackendParamName());

}  // namespace
}  // namespace rerev::stores
