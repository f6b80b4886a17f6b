// Region rows on every backend: upserts, soft and hard deletes, pruning, reads.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/record.h"
#include "common/record_value.h"
#include "db/json_column.h"
#include "region_store_fixture.h"

namespace rerev::stores {
namespace {

using testing::Backend;

// The default time ends in half a second so that a lost fraction shows: it must read back as
// 1700000000.5 seconds or 1700000000500 milliseconds. The optional claim fields stay unset; tests
// that need them fill them in afterwards.
RegionRecord region(std::string client, std::string file, std::vector<LineRange> ranges, double updatedAt = 1700000000.5) {
  RegionRecord r;
  r.roomKey = "alice:api:main";
  r.clientId = std::move(client);
  r.filePath = std::move(file);
  r.ranges = std::move(ranges);
  r.updatedAt = updatedAt;
  return r;
}

// For comparisons where the order of the store's answer is not what is being tested.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Broadcasts are compared in their JSON form, so a difference in a field that the JSON leaves out
// goes unnoticed. A failed conversion gives null, and the EXPECT has already failed the test by
// then, even if both sides turn out null.
json::Value asJson(const RegionBroadcast& b) {
  auto v = json::toValue(b);
  EXPECT_TRUE(v);
  return v ? std::move(*v) : json::Value();
}

// Works for client regions and broadcasts alike, as it needs nothing but filePath. Duplicates are
// kept, so an extra row on a file still shows.
template <class T>
std::vector<std::string> files(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const T& i : items) out.push_back(i.filePath);
  return sorted(out);
}

// Room, client and file together identify a region: c1 holds two files and c2 shares one of them,
// which makes three rows.
TEST_P(RegionStoreTest, UpsertedRegionsReadBack) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "src/a.ts", {{1, 3}, {10, 12}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "src/b.ts", {{5, 5}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c2", "src/a.ts", {{2, 2}})));

  // Filters that are not named here keep their defaults and do not narrow the read.
  RegionQuery q{.roomKey = kRoom, .clientId = "c1"};
  auto mine = store_->loadClientRegions(ctx_, q);
  ASSERT_TRUE(mine) << mine.error().text();
  ASSERT_EQ(files(*mine), (std::vector<std::string>{"src/a.ts", "src/b.ts"}));
  for (const ClientRegion& r : *mine) {
    EXPECT_DOUBLE_EQ(r.updatedAt, 1700000000.5);
    if (r.filePath == "src/a.ts") {
      EXPECT_EQ(r.ranges, (std::vector<LineRange>{{1, 3}, {10, 12}}));
    }
  }

  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room) << room.error().text();
  ASSERT_EQ(room->size(), 3u);
  for (const RegionBroadcast& b : *room) {
    EXPECT_EQ(b.type, "region_broadcast");
    // The row's time of 1700000000.5 seconds goes out in whole milliseconds.
    EXPECT_EQ(b.timestamp, 1700000000500);
    EXPECT_EQ(b.sourceBranch, "main");  // from the room key
  }
}

TEST_P(RegionStoreTest, UpsertRequiresRoomClientAndFile) {
  // Each case spoils one field and leaves the other two good. Blanks and tabs count as missing,
  // just like the empty text, and the message is the same whichever field is at fault.
  for (auto [room, client, file] : {std::tuple{"", "c1", "a"}, {kRoom, " ", "a"}, {kRoom, "c1", "  \t"}}) {
    RegionRecord r = region(client, file, {{1, 1}});
    r.roomKey = room;
    auto st = store_->upsertRegion(ctx_, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "roomKey, clientId, and filePath are required");
  }
  // A refused upsert must leave no row behind, and the summary would show one.
  auto summary = store_->persistedRoomSummary(ctx_);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->empty());
}

TEST_P(RegionStoreTest, UpsertReplacesTheRowAndRevivesIt) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{1, 1}})));
  ASSERT_TRUE(store_->markRegionDeleted(ctx_, kRoom, "c1", "a.ts", ""));
  auto gone = store_->loadClientRegions(ctx_, RegionQuery{.roomKey = kRoom, .clientId = "c1"});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  if (contextPlane()) {
    // Planted while the row is soft-deleted, so that the next upsert has metadata to keep or lose.
    ASSERT_TRUE(db_.sql("UPDATE public.zenk_context_ranges SET metadata = "
                        "'{\"authorship\":{\"by\":\"agent\"},\"baselineCommit\":\"abc123\"}'"));
  }
  // The new time of 1700000100 seconds is what the broadcast must show as 1700000100000, so the
  // old time is replaced along with the ranges.
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{7, 9}}, 1700000100)));
  auto back = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].ranges, (std::vector<LineRange>{{7, 9}}));
  EXPECT_EQ((*back)[0].timestamp, 1700000100000);
  if (contextPlane()) {
    // The service's metadata survives the upsert.
    ASSERT_TRUE((*back)[0].authorship.has_value());
    EXPECT_EQ(*(*back)[0].authorship, json::Value::parse(R"({"by":"agent"})"));
    EXPECT_EQ((*back)[0].baselineCommit, "abc123");
  } else {
    // Reviving has to clear both marks, the flag and the time of deletion.
    auto row = query("SELECT is_deleted, deleted_at FROM regions");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0][0].asInt(), 0);
    EXPECT_TRUE((*row)[0][1].isNull());
  }
}

TEST_P(RegionStoreTest, SoftDeleteOfAClientListsOnlyLivePaths) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{1, 1}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "b.ts", {{2, 2}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c2", "a.ts", {{3, 3}})));
  // b.ts is deleted beforehand, so marking the whole client finds just a.ts still live and returns
  // that path alone.
  ASSERT_TRUE(store_->markRegionDeleted(ctx_, kRoom, "c1", "b.ts", ""));
  ASSERT_TRUE(store_->markRegionDeleted(ctx_, kRoom, "c1", "missing.ts", ""));  // no row: no error
  auto marked = store_->markClientRegionsDeleted(ctx_, kRoom, "c1", "");
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_EQ(*marked, (std::vector<std::string>{"a.ts"}));
  // Marking again is no error but has nothing left to report, so a repeated call gives an empty
  // list rather than the same paths twice.
  auto again = store_->markClientRegionsDeleted(ctx_, kRoom, "c1", "");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room);
  ASSERT_EQ(room->size(), 1u);
  // c2's region on the same file survives: the delete goes by client, not by path.
  EXPECT_EQ((*room)[0].clientId, "c2");
}

TEST_P(RegionStoreTest, HardDeletesListSoftDeletedPathsToo) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{1, 1}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "b.ts", {{2, 2}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "c.ts", {{3, 3}})));
  // b.ts keeps its row after the soft delete and is listed by the hard delete below. c.ts loses
  // its row at once and is not.
  ASSERT_TRUE(store_->markRegionDeleted(ctx_, kRoom, "c1", "b.ts", ""));
  ASSERT_TRUE(store_->deleteRegion(ctx_, kRoom, "c1", "c.ts", ""));
  auto deleted = store_->deleteClientRegions(ctx_, kRoom, "c1", "");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(sorted(*deleted), (std::vector<std::string>{"a.ts", "b.ts"}));
  // The count has no filter on the deleted flag, so it would also find rows that were merely
  // marked.
  auto rows = query(contextPlane() ? "SELECT COUNT(*) FROM public.zenk_context_ranges" : "SELECT COUNT(*) FROM regions");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0][0].asInt(), 0);
}

TEST_P(RegionStoreTest, PruneRemovesOnlyRowsDeletedBeforeTheCutoff) {
  // Its time of 1 second lies far before the cutoff, so a prune that went by age alone would
  // remove it.
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "live.ts", {{1, 1}}, 1)));  // old but live
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "at.ts", {{1, 1}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "before.ts", {{1, 1}})));
  ASSERT_TRUE(store_->markRegionDeleted(ctx_, kRoom, "c1", "at.ts", ""));
  ASSERT_TRUE(store_->markRegionDeleted(ctx_, kRoom, "c1", "before.ts", ""));
  // The two storage forms date a deletion differently: the context table by updated_at in
  // milliseconds, the legacy table by deleted_at in seconds. Both branches set the same two
  // moments, 1000.5 and 1000.499 seconds.
  if (contextPlane()) {
    ASSERT_TRUE(db_.sql("UPDATE public.zenk_context_ranges SET updated_at = 1000500 WHERE file_path = 'at.ts';"
                        "UPDATE public.zenk_context_ranges SET updated_at = 1000499 WHERE file_path = 'before.ts'"));
  } else {
    ASSERT_TRUE(db_.sql("UPDATE regions SET deleted_at = 1000.5 WHERE file_path = 'at.ts';"
                        "UPDATE regions SET deleted_at = 1000.499 WHERE file_path = 'before.ts'"));
  }
  // The cutoff itself is spared: 1000.5 is not before 1000.5 and stays, while 1000.499 goes.
  ASSERT_TRUE(store_->pruneOld(ctx_, 1000.5));
  auto rows = query(contextPlane() ? "SELECT file_path FROM public.zenk_context_ranges ORDER BY file_path"
                                   : "SELECT file_path FROM regions ORDER BY file_path");
  ASSERT_TRUE(rows);
  std::vector<std::string> left;
  for (const db::Row& r : *rows) left.push_back(r[0].asText());
  EXPECT_EQ(left, (std::vector<std::string>{"at.ts", "live.ts"}));
}

TEST_P(RegionStoreTest, RoomReadFiltersByClientAndTime) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{1, 1}}, 100)));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c2", "b.ts", {{2, 2}}, 200)));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c3", "c.ts", {{3, 3}}, 300)));
  struct Case {
    std::string exclude;
    std::optional<double> since;
    std::vector<std::string> files;
  };
  // An empty client excludes nobody, and the time bound includes its own value, so 200 keeps b.ts.
  // Both filters apply together: with c3 excluded and 200 as the bound, a.ts falls to the time,
  // c.ts to the client, and b.ts is left.
  const Case cases[] = {
      {"", std::nullopt, {"a.ts", "b.ts", "c.ts"}},
      {"c2", std::nullopt, {"a.ts", "c.ts"}},
      {"", 200.0, {"b.ts", "c.ts"}},
      {"c3", 200.0, {"b.ts"}},
      {"c1", 300.5, {}},
  };
  for (const Case& c : cases) {
    auto got = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom, .excludeClient = c.exclude,
                                                         .minUpdatedAt = c.since});
    ASSERT_TRUE(got) << got.error().text();
    // The time bound is not part of the message, so two failing cases with an empty client look
    // alike in it.
    EXPECT_EQ(files(*got), c.files) << "exclude=" << c.exclude;
  }
}

TEST_P(RegionStoreTest, RoomReadCarriesTheClaimMetadata) {
  RegionRecord r = region("c1", "a.ts", {{4, 6}});
  r.sourceBranch = "feature/x";
  r.taskId = "task-1";
  r.taskName = "Task one";
  r.subtaskId = "sub-1";
  r.subtaskName = "Sub one";
  r.authorDisplayName = "Alice";
  r.implementationId = "impl-1";
  r.content = json::Value::parse(R"({"text":"hello","n":2})");
  // Stored out of order on purpose. The read puts the entry with orderKey -1 first, ahead of m1
  // although both carry the position 5, then m1, then m2. The "12" given as text is compared as a
  // number; as text it would sort before 5.
  r.rangesWithTypes = std::vector<json::Value>{json::Value::parse(R"({"baselineStart":"12","markerId":"m2"})"),
                                               json::Value::parse(R"({"baselineStart":5,"markerId":"m1"})"),
                                               json::Value::parse(R"({"anchorBaselineBefore":5,"orderKey":-1})")};
  ASSERT_TRUE(store_->upsertRegion(ctx_, r));
  // The task filter is applied here too, so the row must carry task-1 to be found.
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom, .taskId = "task-1"});
  ASSERT_TRUE(room) << room.error().text();
  ASSERT_EQ(room->size(), 1u);
  const RegionBroadcast& b = (*room)[0];
  EXPECT_EQ(b.clientId, "c1");
  EXPECT_EQ(b.sourceBranch, "feature/x");
  EXPECT_EQ(b.taskId, "task-1");
  EXPECT_EQ(b.taskName, "Task one");
  EXPECT_EQ(b.subtaskId, "sub-1");
  EXPECT_EQ(b.subtaskName, "Sub one");
  EXPECT_EQ(b.authorDisplayName, "Alice");
  EXPECT_EQ(b.implementationId, "impl-1");
  ASSERT_TRUE(b.content.has_value());
  EXPECT_EQ((*b.content)["text"], "hello");
  ASSERT_EQ(b.rangesWithTypes.size(), 3u);
  EXPECT_EQ(b.rangesWithTypes[0].value("orderKey", 0), -1);
  EXPECT_EQ(b.rangesWithTypes[1]["markerId"], "m1");
  EXPECT_EQ(b.rangesWithTypes[2]["markerId"], "m2");
  auto text = json::toText(b);
  ASSERT_TRUE(text);
  // Pins the order of the leading JSON fields, not just their values.
  EXPECT_NE(text->find(R"("type":"region_broadcast","timestamp":1700000000500,"clientId":"c1")"), std::string::npos)
      << *text;
}

TEST_P(RegionStoreTest, AbsentContentIsStoredAsNull) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{1, 1}})));
  if (contextPlane()) {
    // The context table holds a JSON null, which SQL does not regard as NULL: IS NULL is false
    // while jsonb_typeof says "null". The missing task id, in contrast, is a real SQL NULL.
    auto row = query("SELECT content_json IS NULL, jsonb_typeof(content_json), task_id IS NULL "
                     "FROM public.zenk_context_ranges");
    ASSERT_TRUE(row);
    EXPECT_FALSE((*row)[0][0].asBool());
    EXPECT_EQ((*row)[0][1].asText(), "null");  // the JSON null of the jsonb column
    EXPECT_TRUE((*row)[0][2].asBool());
  } else {
    auto row = query("SELECT content_json, ranges_with_types_json, task_id FROM regions");
    ASSERT_TRUE(row);
    EXPECT_TRUE((*row)[0][0].isNull());
    EXPECT_TRUE((*row)[0][1].isNull());
    EXPECT_TRUE((*row)[0][2].isNull());
  }
  // However the absence is stored, the read must give no content, and the JSON must lack the field
  // altogether instead of showing null.
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room);
  ASSERT_EQ(room->size(), 1u);
  EXPECT_FALSE((*room)[0].content.has_value());
  EXPECT_TRUE((*room)[0].rangesWithTypes.empty());
  auto text = json::toText((*room)[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("content"), std::string::npos);
}

TEST_P(RegionStoreTest, RowsWhoseRangesDoNotDecodeAreSkipped) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "good.ts", {{1, 1}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "bad.ts", {{1, 1}})));
  // The context row gets valid JSON of the wrong shape, an object instead of a list; the legacy
  // row gets text that is no JSON at all.
  ASSERT_TRUE(db_.sql(contextPlane()
                          ? "UPDATE public.zenk_context_ranges SET ranges_json = '{\"start\":1}' WHERE file_path = 'bad.ts'"
                          : "UPDATE regions SET ranges_json = 'not json' WHERE file_path = 'bad.ts'"));
  auto mine = store_->loadClientRegions(ctx_, RegionQuery{.roomKey = kRoom, .clientId = "c1"});
  ASSERT_TRUE(mine);
  // One unreadable row costs the caller that row and not the whole read, and no error tells of it.
  EXPECT_EQ(files(*mine), (std::vector<std::string>{"good.ts"}));
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room);
  EXPECT_EQ(files(*room), (std::vector<std::string>{"good.ts"}));
}

// On a database without regions each read succeeds with an empty result, so callers need no
// special case for a room nobody has used.
TEST_P(RegionStoreTest, EmptyRoomReadsNothing) {
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room);
  EXPECT_TRUE(room->empty());
  auto mine = store_->loadClientRegions(ctx_, RegionQuery{.roomKey = kRoom, .clientId = "c1"});
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());
  auto summary = store_->persistedRoomSummary(ctx_);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->empty());
}

TEST_P(RegionStoreTest, SummaryCountsLiveRegionsAndClients) {
  // The context tables refuse a room whose repository is not registered, so bob's must exist
  // before his region is written.
  ASSERT_TRUE(testing::addRepo(db_, "bob", "web"));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{1, 1}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "b.ts", {{1, 1}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c2", "a.ts", {{1, 1}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c3", "z.ts", {{1, 1}})));
  // c3's sole region is deleted, so c3 must vanish from the client count as well as from the
  // region count.
  ASSERT_TRUE(store_->markRegionDeleted(ctx_, kRoom, "c3", "z.ts", ""));
  RegionRecord other = region("c9", "x.ts", {{1, 1}});
  other.roomKey = "bob:web:dev";
  ASSERT_TRUE(store_->upsertRegion(ctx_, other));
  auto summary = store_->persistedRoomSummary(ctx_);
  ASSERT_TRUE(summary) << summary.error().text();
  // Each pair is regions, then clients: c1's two files and c2's one make 3 regions of 2 clients.
  // Comparing whole maps also catches a room that should not be there.
  std::map<std::string, RoomSummary> want = {{kRoom, {3, 2}}, {"bob:web:dev", {1, 1}}};
  EXPECT_EQ(*summary, want);
}

TEST_P(RegionStoreTest, RepositoryIds) {
  if (postgres() && !contextPlane()) {
    // A database without the service's function resolves nothing, and needs nothing.
    EXPECT_EQ(store_->resolveRepoId(ctx_, kRoom, "", ""), "");
    return;
  }
  // The expected id depends on the storage form: the registered UUID on the context tables,
  // "alice:api" from the room key elsewhere.
  EXPECT_EQ(store_->resolveRepoId(ctx_, kRoom, "", ""), repoId());
  if (!postgres()) {
    // On SQLite an id that was passed in wins over the room key, and a key without colons is its
    // own repository id.
    EXPECT_EQ(store_->resolveRepoId(ctx_, kRoom, "given", ""), "given");
    EXPECT_EQ(store_->resolveRepoId(ctx_, "solo", "", ""), "solo");
    return;
  }
  // On the context tables a passed id counts if it is a UUID, even for a room that is registered
  // nowhere. A malformed id and an unknown repository both give an empty text, not an error.
  std::string explicitId = "00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(store_->resolveRepoId(ctx_, "x:y:z", explicitId, ""), explicitId);
  EXPECT_EQ(store_->resolveRepoId(ctx_, "x:y:z", "not-a-uuid", ""), "");
  EXPECT_EQ(store_->resolveRepoId(ctx_, "nobody:nothing:main", "", ""), "");
  // The empty id becomes an error here, and the message names the room, so the upsert fails before
  // it can store a row without a repository.
  auto st = store_->upsertRegion(ctx_, [] {
    RegionRecord r = region("c1", "a.ts", {{1, 1}});
    r.roomKey = "nobody:nothing:main";
    return r;
  }());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unable to resolve repo_id for room \"nobody:nothing:main\"");
}

// The read for one file's activity: the room's rows all there, in the room read's order;
// those on the file exactly as the room read gives them (completed from the log on the
// legacy tables), the others with client, file and ranges alone, for which the legacy
// tables' operation reads are left out.
TEST_P(RegionStoreTest, AFileReadCompletesOnlyTheRegionsOnItsFile) {
  // Two clients on a.ts and two elsewhere, so each kind of row occurs more than once and a mix-up
  // of their order would show.
  for (const auto& [client, file] : {std::pair{"c1", "a.ts"}, {"c2", "b.ts"}, {"c3", "a.ts"}, {"c4", "c.ts"}}) {
    RegionRecord r = region(client, file, {{1, 2}});
    r.taskId = std::string("task-") + client;
    r.content = json::Value{{"t", client}};
    ASSERT_TRUE(store_->upsertRegion(ctx_, r));
    // The row itself is given neither of these two fields, so on the legacy tables they can reach
    // a broadcast only from the log.
    auto op = json::Value::parse(R"({"baselineCommit":"deadbeef","authorship":{"agent":true}})");
    ASSERT_TRUE(store_->logOperation(ctx_, kRoom, client, file, 1, "region_update", op, ""));
  }
  const RegionQuery q{.repoId = repoId(), .roomKey = kRoom};
  db::Database& db = store_->handle().db();
  // The counter keeps running, so each cost is a difference: the room read is what was added since
  // start, the file read what was added after that. roomCost must be taken before the second read
  // begins.
  const uint64_t start = db.statementCount();
  auto room = store_->loadRoomRegions(ctx_, q);
  ASSERT_TRUE(room) << room.error().text();
  const uint64_t roomCost = db.statementCount() - start;
  auto forFile = store_->loadRoomRegionsForFile(ctx_, q, "a.ts");
  ASSERT_TRUE(forFile) << forFile.error().text();
  const uint64_t fileCost = db.statementCount() - start - roomCost;
  // A region's logged operation comes within the room's read (each read is one statement
  // however many regions it completes); the file read leaves c2's and c4's unread, and
  // the comparisons below see that they are not taken into their regions.
  EXPECT_EQ(roomCost, fileCost) << "the operations are read within the room's read, not one statement each";

  ASSERT_EQ(forFile->size(), 4u);
  ASSERT_EQ(room->size(), 4u);
  // Compared position by position, which also checks the order. The two size checks above keep the
  // index within both lists.
  for (size_t i = 0; i < room->size(); ++i) {
    const RegionBroadcast& whole = (*room)[i];
    const RegionBroadcast& got = (*forFile)[i];
    if (whole.filePath == "a.ts") {
      EXPECT_EQ(asJson(got), asJson(whole)) << whole.clientId;
      // Equality alone would also hold if neither read had completed the row, so a value from the
      // log is checked as well.
      if (!contextPlane()) {
        EXPECT_EQ(got.baselineCommit, "deadbeef") << "completed from its operation";
      }
      continue;
    }
    // Starts from a default broadcast and takes over three fields. The task and the content are
    // therefore expected to be missing, although the row itself stores them.
    RegionBroadcast bare;
    bare.clientId = whole.clientId;
    bare.filePath = whole.filePath;
    bare.ranges = whole.ranges;
    EXPECT_EQ(asJson(got), asJson(bare)) << whole.clientId;
  }
}

// The activity read of one file: the file's rows as the file read gives them, and of
// the other files' rows the client ids alone, in the room read's order, for the same
// statements.
TEST_P(RegionStoreTest, TheActivityReadOfAFileKeepsOnlyTheClientsOfOtherFiles) {
  // c2 holds rows on two other files, which shows whether the client list has one entry for each
  // row or one for each client.
  for (const auto& [client, file] : {std::pair{"c1", "a.ts"}, {"c2", "b.ts"}, {"c3", "a.ts"}, {"c4", "c.ts"}, {"c2", "c.ts"}}) {
    RegionRecord r = region(client, file, {{1, 2}});
    r.content = json::Value{{"t", client}};
    ASSERT_TRUE(store_->upsertRegion(ctx_, r));
    ASSERT_TRUE(store_->logOperation(ctx_, kRoom, client, file, 1, "region_update",
                                     json::Value::parse(R"({"baselineCommit":"deadbeef"})"), ""));
  }
  const RegionQuery q{.repoId = repoId(), .roomKey = kRoom};
  db::Database& db = store_->handle().db();
  // Serves as the reference for the rows and stays outside the count, since start is taken after
  // it.
  auto forFile = store_->loadRoomRegionsForFile(ctx_, q, "a.ts");
  ASSERT_TRUE(forFile) << forFile.error().text();
  const uint64_t start = db.statementCount();
  auto ofFile = store_->loadRoomRegionsOfFile(ctx_, q, "a.ts");
  ASSERT_TRUE(ofFile) << ofFile.error().text();
  const uint64_t cost = db.statementCount() - start;
  // Repeats the reference read to measure it: what was added since start, less the activity read's
  // own cost, is what this read took.
  auto again = store_->loadRoomRegionsForFile(ctx_, q, "a.ts");
  ASSERT_TRUE(again);
  EXPECT_EQ(cost, db.statementCount() - start - cost);

  std::vector<json::Value> wantOnFile;
  std::vector<std::string> wantOthers;
  // Splits the reference in its own order, so the unsorted comparisons below check the order of
  // both parts.
  for (const RegionBroadcast& b : *forFile) {
    if (b.filePath == "a.ts") {
      wantOnFile.push_back(asJson(b));
    } else {
      wantOthers.push_back(b.clientId);
    }
  }
  std::vector<json::Value> gotOnFile;
  for (const RegionBroadcast& b : ofFile->onFile) gotOnFile.push_back(asJson(b));
  EXPECT_EQ(gotOnFile, wantOnFile);
  EXPECT_EQ(ofFile->otherClients, wantOthers);
  // Checked against fixed names as well, so that an error shared by both reads cannot hide. c2
  // appears twice, once for each of its rows.
  EXPECT_EQ(sorted(ofFile->otherClients), (std::vector<std::string>{"c2", "c2", "c4"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, RegionStoreTest, ::testing::ValuesIn(testing::kAllBackends),
                         testing::BackendParamName());

// ---- one storage form ----

class LegacyRegionTest : public RegionStoreTest {};

// Three operations are logged: a stale update, the update that counts, and a clear with no data.
// The values must come from the second, so the newest region_update is used and the later clear is
// passed over.
TEST_P(LegacyRegionTest, RoomReadCompletesRowsFromTheirLatestOperation) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{1, 2}})));
  auto op1 = json::Value::parse(R"({"sourceBranch":"old","content":"stale"})");
  // Holds values that need converting: the numeric task id becomes the text "42", the plain string
  // among the typed ranges is dropped, and the two left are sorted, which puts 3 before 9.
  auto op2 = json::Value::parse(R"({"sourceBranch":"feature/y","taskId":42,"content":{"t":1},
    "rangesWithTypes":[{"baselineStart":9},"dropped",{"baselineStart":3}],
    "baselineCommit":"deadbeef","authorship":{"agent":true}})");
  ASSERT_TRUE(store_->logOperation(ctx_, kRoom, "c1", "a.ts", 1, "region_update", op1, ""));
  ASSERT_TRUE(store_->logOperation(ctx_, kRoom, "c1", "a.ts", 2, "region_update", op2, ""));
  ASSERT_TRUE(store_->logOperation(ctx_, kRoom, "c1", "a.ts", 3, "region_clear", json::Value::object(), ""));
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room) << room.error().text();
  ASSERT_EQ(room->size(), 1u);
  const RegionBroadcast& b = (*room)[0];
  EXPECT_EQ(b.sourceBranch, "feature/y");
  EXPECT_EQ(b.taskId, "42");
  ASSERT_TRUE(b.content.has_value());
  // The JSON library compares numbers by value, so 1.0 matches whether it was read as a whole
  // number or a double.
  EXPECT_EQ(*b.content, json::Value::parse(R"({"t":1.0})"));
  ASSERT_EQ(b.rangesWithTypes.size(), 2u);
  EXPECT_EQ(b.rangesWithTypes[0]["baselineStart"], 3.0);
  EXPECT_EQ(b.baselineCommit, "deadbeef");
  ASSERT_TRUE(b.authorship.has_value());
  EXPECT_EQ(*b.authorship, json::Value::parse(R"({"agent":true})"));
}

// The log fills gaps and does not override. Row and operation both give these four fields here,
// and the row's values must be the ones returned although the operation was logged later.
TEST_P(LegacyRegionTest, RowValuesWinOverTheOperation) {
  RegionRecord r = region("c1", "a.ts", {{1, 2}});
  r.sourceBranch = "row-branch";
  r.taskId = "row-task";
  r.content = "row content";
  r.rangesWithTypes = std::vector<json::Value>{json::Value::parse(R"({"markerId":"row"})")};
  ASSERT_TRUE(store_->upsertRegion(ctx_, r));
  auto op = json::Value::parse(R"({"sourceBranch":"op","taskId":"op","content":"op","rangesWithTypes":[{"markerId":"op"}]})");
  ASSERT_TRUE(store_->logOperation(ctx_, kRoom, "c1", "a.ts", 1, "region_update", op, ""));
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room);
  ASSERT_EQ(room->size(), 1u);
  EXPECT_EQ((*room)[0].sourceBranch, "row-branch");
  EXPECT_EQ((*room)[0].taskId, "row-task");
  EXPECT_EQ(*(*room)[0].content, "row content");
  EXPECT_EQ((*room)[0].rangesWithTypes[0]["markerId"], "row");
}

TEST_P(LegacyRegionTest, EmptyContentFallsBackToTheOperation) {
  RegionRecord r = region("c1", "a.ts", {{1, 2}});
  // An empty text counts as no content and is replaced from the log.
  r.content = "";
  ASSERT_TRUE(store_->upsertRegion(ctx_, r));
  ASSERT_TRUE(store_->logOperation(ctx_, kRoom, "c1", "a.ts", 1, "region_update",
                                   json::Value::parse(R"({"content":"from op"})"), ""));
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room);
  ASSERT_EQ(room->size(), 1u);
  ASSERT_TRUE((*room)[0].content.has_value());
  EXPECT_EQ(*(*room)[0].content, "from op");
  // Completion goes field by field: this operation names no branch, so the branch stays that of
  // the room key.
  EXPECT_EQ((*room)[0].sourceBranch, "main");
}

TEST_P(LegacyRegionTest, BlankRowBranchTakesTheOperations) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{1, 2}})));
  // Set by SQL, after the upsert. Blanks count as no branch, and the operation's branch is
  // preferred to "main" from the room key.
  ASSERT_TRUE(db_.sql("UPDATE regions SET source_branch = '   '"));
  ASSERT_TRUE(store_->logOperation(ctx_, kRoom, "c1", "a.ts", 1, "region_update",
                                   json::Value::parse(R"({"sourceBranch":"op-branch"})"), ""));
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room);
  ASSERT_EQ(room->size(), 1u);
  EXPECT_EQ((*room)[0].sourceBranch, "op-branch");
}

// Whatever text a row's ranges hold, the room reads (whole, and for one file's
// activity) keep the row and its ranges exactly when the JSON decoder does: the texts
// the store writes itself and the ones another writer may have left.
TEST_P(LegacyRegionTest, RoomReadsTakeRangesAsTheDecoderDoes) {
  // No outcome is listed beside the texts, because the decoder's own answer is computed below and
  // used as the expectation. They cover number limits and forms, reordered, repeated, missing and
  // extra keys, spacing, broken syntax, values that are no list, and blank text.
  const std::vector<std::string> texts = {
      R"([{"start":1,"end":3}])",
      R"([{"start":-4,"end":0},{"start":10,"end":123456789012345678}])",
      R"([{"start":1,"end":1234567890123456789}])",  // 19 digits
      R"([{"start":1,"end":99999999999999999999}])",  // beyond 64 bits
      R"([{"start":01,"end":3}])",
      R"([{"start":1.5,"end":3}])",
      R"([{"start":1e2,"end":3}])",
      R"([{"end":3,"start":1}])",
      R"([{"START":2,"end":3}])",
      R"([{"start":1,"end":3,"start":7}])",
      R"([{"start":1}])",
      R"([{"start":1,"end":3,"note":"x"}])",
      R"( [ {"start": 1, "end": 3} ] )",
      R"([{"start":1,"end":3},])",
      R"([{"start":1,"end":3}]x)",
      R"([{"start":-,"end":3}])",
      R"([{"start":"1","end":3}])",
      R"([])",
      R"(null)",
      R"({"start":1,"end":3})",
      R"()",
      R"(   )",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string client = "c" + std::to_string(i);
    // Texts alternate between the files: c0 is on a.ts, c1 on b.ts. The file read thus meets bad
    // ranges both on its own file and among the rows it gives in short form.
    ASSERT_TRUE(store_->upsertRegion(ctx_, region(client, i % 2 == 0 ? "a.ts" : "b.ts", {{1, 1}})));
    // The upsert makes a well-formed row first, and the text then replaces its ranges as another
    // writer might have left them.
    ASSERT_TRUE(query("UPDATE regions SET ranges_json = ? WHERE client_id = ?", {texts[i], client}));
  }
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room) << room.error().text();
  auto forFile = store_->loadRoomRegionsForFile(ctx_, RegionQuery{.roomKey = kRoom}, "a.ts");
  ASSERT_TRUE(forFile) << forFile.error().text();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string client = "c" + std::to_string(i);
    std::optional<std::vector<LineRange>> want;
    const bool decodes = static_cast<bool>(db::decodeJsonColumn(db::Value(texts[i]), want));
    for (const auto* read : {&*room, &*forFile}) {
      auto it = std::find_if(read->begin(), read->end(), [&](const RegionBroadcast& b) { return b.clientId == client; });
      // A row must be missing exactly when its text does not decode. Being fatal, the check also
      // keeps the next lines from using an iterator at the end.
      ASSERT_EQ(it != read->end(), decodes) << texts[i];
      if (decodes) {
        EXPECT_EQ(it->ranges, want) << texts[i];
      }
    }
  }
}

// Both backends keep their rows in the regions table, which the SQL in these tests names directly.
INSTANTIATE_TEST_SUITE_P(Backends, LegacyRegionTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresLegacy),
                         testing::BackendParamName());

// The counterpart for the context tables; its SQL names public.zenk_context_ranges, so it is
// instantiated for the two context backends.
class ContextRegionTest : public RegionStoreTest {};

TEST_P(ContextRegionTest, StoredEmptyBranchStaysEmpty) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{1, 2}})));
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c2", "b.ts", {{1, 2}})));
  // An empty branch in a context row is taken as it stands, while the legacy read looks for
  // another value. c2 is the control: its untouched row still says "main", the branch of the room
  // key.
  ASSERT_TRUE(db_.sql("UPDATE public.zenk_context_ranges SET source_branch = '' WHERE owner_key = 'c1'"));
  auto room = store_->loadRoomRegions(ctx_, RegionQuery{.roomKey = kRoom});
  ASSERT_TRUE(room);
  ASSERT_EQ(room->size(), 2u);
  for (const RegionBroadcast& b : *room) {
    EXPECT_EQ(b.sourceBranch, b.clientId == "c1" ? "" : "main");
  }
}

TEST_P(ContextRegionTest, RowsCarryTheResolvedRepository) {
  ASSERT_TRUE(store_->upsertRegion(ctx_, region("c1", "a.ts", {{1, 2}})));
  // The repository id is cast to text so that it can be compared with repoId(). The other columns
  // show what a plain upsert fills in: the client id as owner_key, the kind "region", and an empty
  // metadata object.
  auto row = query("SELECT CAST(repo_id AS text), owner_key, range_kind, metadata, is_deleted FROM public.zenk_context_ranges");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0][0].asText(), repoId());
  EXPECT_EQ((*row)[0][1].asText(), "c1");
  EXPECT_EQ((*row)[0][2].asText(), "region");
  EXPECT_EQ((*row)[0][3].asText(), "{}");
  EXPECT_FALSE((*row)[0][4].asBool());
}

INSTANTIATE_TEST_SUITE_P(Backends, ContextRegionTest,
                         ::testing::Values(Backend::kPostgresContext, Backend::kPostgresContextNoLog),
                         testing::BackendParamName());

TEST(RegionStoreSqlite, TwoStoresOnOneFileShareTheTables) {
  testing::ScratchDir dir;
  Context ctx = Context::background();
  auto a = RegionStore::open(ctx, dir.file("x.db"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->upsertRegion(ctx, region("c1", "a.ts", {{1, 1}})));
  // The same file is opened a second time while the first store is still alive, once by bare path
  // and once as a URL with three slashes. The second store must find the existing table and the
  // first one's row.
  auto b = RegionStore::open(ctx, "sqlite:///" + dir.file("x.db"));
  ASSERT_TRUE(b) << b.error().text();
  auto mine = b->loadClientRegions(ctx, RegionQuery{.roomKey = "alice:api:main", .clientId = "c1"});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 1u);
  // With two slashes the URL is refused rather than taken as a relative path.
  EXPECT_FALSE(RegionStore::open(ctx, "sqlite://x.db"));
}

// Each change of a transaction says what became of it: written; undone alone, so that
// the changes before it still commit; or, when it cannot be rolled back to its savepoint,
// its whole transaction lost. Outside a transaction a failed change shares nothing and
// counts as undone alone.
TEST(RegionStoreSqlite, EachChangeSaysWhetherItWasWrittenUndoneAloneOrLostItsTransaction) {
  using Outcome = ChangeResult::Outcome;
  testing::ScratchDir dir;
  Context ctx = Context::background();
  auto store = RegionStore::open(ctx, dir.file("x.db"));
  ASSERT_TRUE(store) << store.error().text();
  // Gives back a change that writes one file through the store handed to it. Inside a transaction
  // that must be the transaction's store, so the outer one is not captured. The file name is held
  // as a pointer, which is enough for the string literals passed here.
  auto upsert = [&](const char* file) {
    return [&ctx, file](const RegionStore& s) -> Status { return s.upsertRegion(ctx, region("c1", file, {{1, 1}})); };
  };
  // Reads through the outer store, and is called after a transaction has ended, so it shows what
  // was really committed.
  auto liveFiles = [&] {
    auto mine = store->loadClientRegions(ctx, RegionQuery{.roomKey = "alice:api:main", .clientId = "c1"});
    EXPECT_TRUE(mine) << mine.error().text();
    return mine ? sorted(files(*mine)) : std::vector<std::string>{};
  };

  std::vector<Outcome> seen;
  Status committed = store->writeAtomically(ctx, [&](const RegionStore& tx) -> Status {
    ChangeResult first = tx.writeChange(ctx, upsert("a.ts"));
    seen.push_back(first.outcome());
    ChangeResult refused = tx.writeChange(ctx, [&](const RegionStore& s) -> Status {
      // The row is written before the change fails, so there is something to undo; if the undo did
      // nothing, b.ts would show up in liveFiles.
      REREV_RETURN_IF_ERROR(upsert("b.ts")(s));
      return fail("b.ts refused");
    });
    seen.push_back(refused.outcome());
    EXPECT_FALSE(refused.isWritten());
    EXPECT_EQ(refused.status().error().text(), "b.ts refused");
    // The refusal stays inside its ChangeResult. By returning ok the callback lets the transaction
    // commit with a.ts alone.
    return ok();
  });
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(seen, (std::vector<Outcome>{Outcome::kWritten, Outcome::kUndoneAlone}));
  EXPECT_EQ(liveFiles(), std::vector<std::string>{"a.ts"});

  // The change gives up its own savepoint before it fails: there is nothing to roll back
  // to, and only the whole transaction can go.
  Status lost = store->writeAtomically(ctx, [&](const RegionStore& tx) -> Status {
    ChangeResult change = tx.writeChange(ctx, [&](const RegionStore& s) -> Status {
      REREV_RETURN_IF_ERROR(upsert("c.ts")(s));
      // The name must be that of the savepoint writeChange sets. Releasing it folds c.ts into the
      // surrounding transaction, and a later rollback to that name finds no such savepoint.
      REREV_RETURN_IF_ERROR(s.db().exec(ctx, "RELEASE region_change"));
      return fail("c.ts refused");
    });
    EXPECT_EQ(change.outcome(), Outcome::kTransactionLost);
    // Passing the failure on makes writeAtomically give up the transaction, which is the one way
    // left to get rid of c.ts. The caller receives the change's own error, not one about the
    // savepoint.
    return change.status();
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "c.ts refused");
  EXPECT_EQ(liveFiles(), std::vector<std::string>{"a.ts"});

  // Without a surrounding transaction a failure has no earlier changes to endanger, so the same
  // refusal cannot count as a lost transaction.
  ChangeResult alone = store->writeChange(ctx, [](const RegionStore&) -> Status { return fail("refused"); });
  EXPECT_EQ(alone.outcome(), Outcome::kUndoneAlone);
  ChangeResult own = store->writeChange(ctx, upsert("d.ts"));
  EXPECT_EQ(own.outcome(), Outcome::kWritten);
  EXPECT_TRUE(own.status());
  // d.ts is there although no writeAtomically surrounded it: a change made on the store itself
  // takes effect by itself.
  EXPECT_EQ(liveFiles(), (std::vector<std::string>{"a.ts", "d.ts"}));
}

}  // namespace
}  // namespace rerev::stores
