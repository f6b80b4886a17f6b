// The room operation log and the context command queue on every backend.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "region_store_fixture.h"

namespace rerev::stores {
namespace {

using testing::Backend;

// The parser throws on text that is not JSON, so a mistyped literal fails its test at once.
json::Value obj(std::string_view text) { return json::Value::parse(text); }

// Runs on each backend in kAllBackends. Where backends differ by design, the tests branch on
// postgres(), contextPlane() or GetParam().
class OperationLogTest : public RegionStoreTest {};

TEST_P(OperationLogTest, VersionsStartAtOneAndRise) {
  auto latest = store_->getLatestVersion(ctx_, kRoom);
  ASSERT_TRUE(latest) << latest.error().text();
  // An empty log answers 0 and not an error, so the first operation becomes version 1 by the same
  // rule as later ones.
  EXPECT_EQ(*latest, 0);
  for (int64_t want = 1; want <= 3; ++want) {
    auto v = store_->logOperation(ctx_, kRoom, "c1", "a.ts", 1700000000, "region_update", obj(R"({"n":1})"), "");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, want);
  }
  EXPECT_EQ(*store_->getLatestVersion(ctx_, kRoom), 3);
  EXPECT_EQ(*store_->nextRoomVersion(ctx_, kRoom), 4);
  // Rooms count apart.
  ASSERT_TRUE(testing::addRepo(db_, "bob", "web"));
  // The repository was added first because backends with the context plane refuse to log for a
  // room whose repository they cannot resolve.
  auto other = store_->logOperation(ctx_, "bob:web:main", "c1", "a.ts", 1, "region_update", json::Value::object(), "");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other, 1);
  // Reading needs no repository: a room nobody wrote to answers 0 even on backends where a write
  // to it would fail.
  EXPECT_EQ(*store_->getLatestVersion(ctx_, "nobody:here:main"), 0);
}

TEST_P(OperationLogTest, OperationsSinceComeInVersionOrder) {
  for (int i = 0; i < 5; ++i) {
    auto v = store_->logOperation(ctx_, kRoom, "c" + std::to_string(i), "f" + std::to_string(i) + ".ts",
                                  1700000000.5 + i, i % 2 ? "region_clear" : "region_update",
                                  obj(R"({"i":)" + std::to_string(i) + "}"), "");
    ASSERT_TRUE(v) << v.error().text();
  }
  // Row i has version i + 1, and the lower bound is exclusive. Since 2 with a limit of 2 therefore
  // gives versions 3 and 4, which are the rows with i = 2 and i = 3.
  auto ops = store_->getOperationsSince(ctx_, kRoom, 2, 2);
  ASSERT_TRUE(ops) << ops.error().text();
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].version, 3);
  EXPECT_EQ((*ops)[0].clientId, "c2");
  EXPECT_EQ((*ops)[0].filePath, "f2.ts");
  EXPECT_EQ((*ops)[0].operationType, "region_update");
  // The JSON library compares numbers by value, so a stored 2 equals 2.0 and the check holds
  // whichever form the backend returns.
  EXPECT_EQ((*ops)[0].operationData, obj(R"({"i":2.0})"));
  // Written in seconds, read in milliseconds: 1700000000.5 + 2 becomes 1700000002500.
  EXPECT_EQ((*ops)[0].timestamp, 1700000002500);  // half a second survives
  EXPECT_EQ((*ops)[1].version, 4);
  EXPECT_EQ((*ops)[1].operationType, "region_clear");

  auto all = store_->getOperationsSince(ctx_, kRoom, 0, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  auto none = store_->getOperationsSince(ctx_, kRoom, 5, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty list has to encode as an empty array and not as null.
  auto text = json::toText(*none);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[]");
}

TEST_P(OperationLogTest, ZeroOrNegativeLimitReadsAThousand) {
  // Bulk rows straight into the log table this backend reads.
  std::string sql;
  // The log lives in a different place per backend: the service's own operations table,
  // public.revision_log, or a table without a schema in SQLite, where a recursive query stands in
  // for generate_series. Each branch writes versions 1 to 1005, five more than the default limit,
  // so that a cut becomes visible.
  if (GetParam() == Backend::kPostgresContext) {
    sql = "INSERT INTO public.zenk_context_room_operations (repo_id, room_key, version, client_id, file_path, "
          "operation_type, operation_data, created_at) SELECT '" + repoId() +
          "', 'alice:api:main', g, 'c', 'f', 'region_update', '{}'::jsonb, 1 FROM generate_series(1, 1005) g";
  } else if (postgres()) {
    sql = "INSERT INTO public.revision_log (room_key, version, client_id, file_path, operation_type, operation_data, "
          "timestamp) SELECT 'alice:api:main', g, 'c', 'f', 'region_update', '{}', 1 FROM generate_series(1, 1005) g";
  } else {
    sql = "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1005) "
          "INSERT INTO revision_log (room_key, version, client_id, file_path, operation_type, operation_data, "
          "timestamp) SELECT 'alice:api:main', n, 'c', 'f', 'region_update', '{}', 1 FROM g";
  }
  ASSERT_TRUE(db_.sql(sql));
  for (int64_t limit : {0, -5}) {
    auto ops = store_->getOperationsSince(ctx_, kRoom, 0, limit);
    ASSERT_TRUE(ops) << ops.error().text();
    EXPECT_EQ(ops->size(), 1000u);
    // The cut keeps the oldest rows, so a reader can go on from version 1000 and miss nothing.
    EXPECT_EQ(ops->back().version, 1000);
  }
  // A limit above a thousand is honoured, so the thousand is a default and not a ceiling.
  auto big = store_->getOperationsSince(ctx_, kRoom, 0, 5000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1005u);
}

// Each case blanks one of the four keys, with a space, nothing, a tab or several spaces, so
// whitespace counts as missing. The message lists all four keys whichever one was blank.
TEST_P(OperationLogTest, BlankKeysAreRefusedAndWriteNothing) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {" ", "c1", "a", "region_update"}, {kRoom, "", "a", "region_update"},
      {kRoom, "c1", "\t", "region_update"}, {kRoom, "c1", "a", "   "}};
  for (const auto& [room, client, file, type] : cases) {
    auto v = store_->logOperation(ctx_, room, client, file, 1, type, json::Value::object(), "");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "roomKey, clientId, filePath, and operationType are required");
  }
  // Three of the cases name this room; version 0 shows that none of them stored a row before being
  // refused.
  EXPECT_EQ(*store_->getLatestVersion(ctx_, kRoom), 0);
}

TEST_P(OperationLogTest, ZeroTimestamp) {
  // The data passed here is JSON null. It has to come back as an empty object, so readers need not
  // handle a null.
  ASSERT_TRUE(store_->logOperation(ctx_, kRoom, "c1", "a.ts", 0, "region_update", json::Value(), ""));
  auto ops = store_->getOperationsSince(ctx_, kRoom, 0, 10);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  if (GetParam() == Backend::kPostgresContext) {
    EXPECT_GT((*ops)[0].timestamp, 1600000000000);  // the service log takes the current time
  } else {
    EXPECT_EQ((*ops)[0].timestamp, 0);  // the log tables store what they are given
  }
  EXPECT_TRUE((*ops)[0].operationData.is_object());
  EXPECT_TRUE((*ops)[0].operationData.empty());
}

// The log tables hold text; the service log holds jsonb, which is always valid JSON.
class TextLogTest : public RegionStoreTest {};

TEST_P(TextLogTest, UndecodableOperationDataReadsAsEmpty) {
  ASSERT_TRUE(db_.sql(std::string("INSERT INTO ") + (postgres() ? "public." : "") +
                      "revision_log (room_key, version, client_id, file_path, operation_type, operation_data, "
                      "timestamp) VALUES ('alice:api:main', 1, 'c', 'f', 'region_update', 'not json', 2.25), "
                      "('alice:api:main', 2, 'c', 'f', 'region_update', '[1,2]', 3)"));
  // The second row is valid JSON but an array, and data that is no object is emptied too. Only the
  // data is given up: both rows are still returned, and 2.25 seconds still reads as 2250.
  auto ops = store_->getOperationsSince(ctx_, kRoom, 0, 0);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].operationData, json::Value::object());
  EXPECT_EQ((*ops)[0].timestamp, 2250);
  EXPECT_EQ((*ops)[1].operationData, json::Value::object());
}

TEST_P(OperationLogTest, ConcurrentWritersNeverShareAVersion) {
  constexpr int kPerThread = 30;
  std::vector<RegionStore> stores = {*store_};
  if (!postgres()) {
    // A second connection to the same file, as a second daemon would hold: a path
    // through a symbolic link gets its own handle.
    std::string link = db_.dir->file("link");
    ASSERT_EQ(::symlink(db_.dir->path().c_str(), link.c_str()), 0);
    auto second = RegionStore::open(ctx_, link + "/collab.sqlite3");
    ASSERT_TRUE(second) << second.error().text();
    // If both stores had the same handle, the test would say nothing about two connections writing
    // to one file.
    ASSERT_NE(&second->handle(), &store_->handle());
    stores.push_back(*second);
  } else {
    // Keeps the list at two entries, so the threads are shared out by t % 2 in the same way on
    // every backend.
    stores.push_back(*store_);
  }
  // Both lists have their final size before a thread starts, and thread t touches only entry t, so
  // no lock is needed. They are read after the join.
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      const RegionStore& s = stores[t % stores.size()];
      for (int i = 0; i < kPerThread; ++i) {
        auto v = s.logOperation(ctx_, kRoom, "c" + std::to_string(t), "a.ts", 1, "region_update",
                                json::Value::object(), "");
        if (!v) {
          // Kept for a check on the main thread after the join; the thread ends early, and its
          // missing versions show in the totals too.
          errors[t] = v.error().text();
          return;
        }
        got[t].push_back(*v);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (size_t t = 0; t < got.size(); ++t) {
    EXPECT_EQ(errors[t], "");
    // A thread makes its calls one after the other, so its own versions must rise even while other
    // threads take numbers in between.
    EXPECT_TRUE(std::is_sorted(got[t].begin(), got[t].end()));
    all.insert(all.end(), got[t].begin(), got[t].end());
  }
  std::sort(all.begin(), all.end());
  // Four threads with 30 writes each must yield exactly 1 to 120. A shared version would show as a
  // duplicate and a skipped one as a gap.
  std::vector<int64_t> want(got.size() * kPerThread);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int64_t>(i) + 1;
  EXPECT_EQ(all, want);
  EXPECT_EQ(*store_->getLatestVersion(ctx_, kRoom), static_cast<int64_t>(want.size()));
}

TEST_P(OperationLogTest, ContextCommands) {
  auto id = store_->enqueueContextCommand(ctx_, "region_update_applied", kRoom, "c1", "cmd-1",
                                          obj(R"({"filePath":"a.ts"})"), 7, "", "");
  // There are two layers: the outer result tells whether the call worked, the inner optional
  // whether a command was queued.
  ASSERT_TRUE(id) << id.error().text();
  if (!contextPlane()) {
    EXPECT_FALSE(id->has_value());  // nothing is queued without the context plane
    return;
  }
  ASSERT_TRUE(id->has_value());
  EXPECT_GT(**id, 0);
  auto row = query("SELECT command_type, payload, client_id, command_key, room_version, source_event_id, "
                   "CAST(repo_id AS text) FROM public.zenk_context_commands");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 1u);
  EXPECT_EQ((*row)[0][0].asText(), "region_update_applied");
  EXPECT_EQ(json::Value::parse((*row)[0][1].asText()), obj(R"({"filePath":"a.ts"})"));
  EXPECT_EQ((*row)[0][2].asText(), "c1");
  EXPECT_EQ((*row)[0][3].asText(), "cmd-1");
  EXPECT_EQ((*row)[0][4].asInt(), 7);
  EXPECT_TRUE((*row)[0][5].isNull());
  // The call passed no such id, so it was resolved from the room key on the way in.
  EXPECT_EQ((*row)[0][6].asText(), repoId());
  // The service answers NULL for a command it already holds.
  auto repeat = store_->enqueueContextCommand(ctx_, "region_update_applied", kRoom, "c1", "cmd-1",
                                              json::Value::object(), std::nullopt, "", "", 99);
  // The key cmd-1 is sent again with another payload. That is a success without an id, so a caller
  // can repeat a command without having an error to handle.
  ASSERT_TRUE(repeat) << repeat.error().text();
  EXPECT_FALSE(repeat->has_value());
  auto unresolved = store_->enqueueContextCommand(ctx_, "x", "nobody:nothing:main", "c1", "k", json::Value::object(),
                                                  std::nullopt, "", "");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text(), "unable to resolve repo_id for room \"nobody:nothing:main\"");
}

TEST_P(OperationLogTest, ContextPlaneNeedsARepository) {
  auto v = store_->logOperation(ctx_, "nobody:nothing:main", "c1", "a.ts", 1, "region_update",
                                json::Value::object(), "");
  // Without the context plane any room key is accepted, so the first write simply gets version 1.
  if (!contextPlane()) {
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, 1);
    return;
  }
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "unable to resolve repo_id for room \"nobody:nothing:main\"");
  // The refused write left no row behind, and asking for the version of such a room still works.
  EXPECT_EQ(*store_->getLatestVersion(ctx_, "nobody:nothing:main"), 0);
}

// Runs on the two backends with the context plane, where each write must find a repository.
class ContextLogTest : public RegionStoreTest {};

TEST_P(ContextLogTest, OperationTaskIdResolvesTheRepository) {
  std::string repo = testing::repoUuid("carol", "svc");
  // The task row is the only link from the call to this repository, since the room key used below
  // matches neither carol nor svc.
  ASSERT_TRUE(db_.sql("INSERT INTO public.repos (id, author_tag, repo_name) VALUES ('" + repo +
                      "', 'carol', 'svc'); INSERT INTO public.tasks (id, repo_id) VALUES ('task-9', '" + repo + "')"));
  // The room key names no known repository; the task in the data does.
  auto v = store_->logOperation(ctx_, "unknown:room:main", "c1", "a.ts", 1, "region_update",
                                obj(R"({"taskId":"task-9"})"), "");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, 1);
}

TEST_P(ContextLogTest, AnEndedCallFailsWithItsOwnErrorNotAnUnknownRepository) {
  // A store with a probe memo has its tables probed already; the repository look-up of
  // another room is the first statement the ended call needs.
  stores::RegionStore memo = store_->withProbeMemo();
  ASSERT_TRUE(memo.logOperation(ctx_, kRoom, "c1", "a.ts", 1, "region_update", json::Value::object(), ""));
  // A child of the fixture's context, so cancelling it leaves ctx_ usable.
  Context ended = Context::withCancel(ctx_);
  ended.cancel();
  auto v = memo.logOperation(ended, "alice:api:feature", "c1", "a.ts", 1, "region_update", json::Value::object(), "");
  ASSERT_FALSE(v);
  // The kind is checked because a look-up cut short could be mistaken for one that found no row,
  // and would then be reported as an unresolved repository.
  EXPECT_TRUE(v.error().is(ErrorKind::kCanceled)) << v.error().text();
}

// With a probe memo the service's append looks the room's repository up in its own
// statement: a room without one appends nothing and says so, one with one (through the
// task in the data too) gets the room's next version under that repository.
TEST_P(ContextLogTest, AnAppendWithTheRepositoryLookedUpWritesOnlyUnderAResolvedRepository) {
  std::string repo = testing::repoUuid("carol", "svc");
  ASSERT_TRUE(db_.sql("INSERT INTO public.repos (id, author_tag, repo_name) VALUES ('" + repo +
                      "', 'carol', 'svc'); INSERT INTO public.tasks (id, repo_id) VALUES ('task-9', '" + repo + "')"));
  stores::RegionStore memo = store_->withProbeMemo();
  ASSERT_TRUE(memo.tableExists(ctx_, "public.zenk_context_ranges"));
  auto none = memo.logOperation(ctx_, "nobody:nothing:main", "c1", "a.ts", 1, "region_update",
                                json::Value::object(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "unable to resolve repo_id for room \"nobody:nothing:main\"");
  // Counting starts at 1 for this room and goes on to 2, with the repository found through task-9
  // both times.
  for (int64_t want = 1; want <= 2; ++want) {
    auto v = memo.logOperation(ctx_, "unknown:room:main", "c1", "a.ts", 1, "region_update",
                               obj(R"({"taskId":"task-9"})"), "");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, want);
  }
  // A different room, so it starts at 1 again although earlier appends went to the same log.
  auto v = memo.logOperation(ctx_, kRoom, "c1", "a.ts", 1, "region_update", json::Value::object(), "");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, 1);
  // The other backend of this suite keeps its log in public.revision_log, so the table read below
  // would not show its rows.
  if (GetParam() != Backend::kPostgresContext) return;
  auto rows = query("SELECT room_key, CAST(repo_id AS text) FROM public.zenk_context_room_operations ORDER BY id");
  ASSERT_TRUE(rows);
  // Two appends for the room with the task and one for kRoom; a fourth row would mean that the
  // refused append was written after all.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0][1].asText(), repo);
  EXPECT_EQ((*rows)[1][1].asText(), repo);
  EXPECT_EQ((*rows)[2][0].asText(), kRoom);
  EXPECT_EQ((*rows)[2][1].asText(), repoId());
}

INSTANTIATE_TEST_SUITE_P(Backends, OperationLogTest, ::testing::ValuesIn(testing::kAllBackends),
                         testing::BackendParamName());

// Leaves out kPostgresContext, whose jsonb column would reject the undecodable text that the test
// inserts.
INSTANTIATE_TEST_SUITE_P(Backends, TextLogTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgresLegacy, Backend::kPostgresContextNoLog),
                         testing::BackendParamName());
INSTANTIATE_TEST_SUITE_P(Backends, ContextLogTest,
                         ::testing::Values(Backend::kPostgresContext, Backend::kPostgresContextNoLog),
                         testing::BackendParamName());

// Covers the mixed case: the context plane is there and a repository is resolved, but operations
// go to public.revision_log. Versions must then be counted in that table, or they would not rise
// from 1 to 3.
class NoOperationLogTest : public RegionStoreTest {};

TEST_P(NoOperationLogTest, VersionsComeFromTheTableWrittenTo) {
  for (int64_t want = 1; want <= 3; ++want) {
    auto v = store_->logOperation(ctx_, kRoom, "c1", "a.ts", 5.5, "region_update", json::Value::object(), "");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, want);
  }
  auto rows = query("SELECT version, CAST(repo_id AS text), timestamp FROM public.revision_log ORDER BY version");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2][0].asInt(), 3);
  EXPECT_EQ((*rows)[2][1].asText(), repoId());
  // The raw column keeps the seconds as they were given; the conversion to milliseconds belongs to
  // reading through the store, which this query bypasses.
  EXPECT_EQ((*rows)[2][2].asDouble(), 5.5);
}

INSTANTIATE_TEST_SUITE_P(Backends, NoOperationLogTest, ::testing::Values(Backend::kPostgresContextNoLog),
                         testing::BackendParamName());

}  // namespace
}  // namespace rerev::stores
