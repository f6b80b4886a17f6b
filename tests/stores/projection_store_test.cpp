/*
 * Tests how region, claim and coordination updates become versioned projection rows for a file and
 * its room, and how those rows are read back. The fixture opens a store on a database for each
 * test, seeds region rows, applies updates through the store and reads the results as digests,
 * entry lists or raw column text. Region rows and projection rows are separate state: writing a
 * region changes no digest until an update collects it, so the order of the helper calls decides
 * what a test sees. Time comes from a counter that the test moves by hand, which lets ages and
 * update times be compared exactly.
 */
#include "stores/projection_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "common/clock.h"
#include "common/record.h"
#include "db/handle.h"
#include "store_fixture.h"

namespace rerev::stores {
namespace {

using testing::Backend;

// Fixture shared by the parameterized suites below. The database, call context and room come from
// StoreTest; this class adds the store under test, its hand-driven clock and helpers that report a
// failed call with its error text.
class ProjectionStoreTest : public testing::StoreTest {
 protected:
  // The base SetUp must run first because it provides ctx_ and db_. A fatal assertion or a skip in
  // there returns from the base function alone, so both states are checked here before the
  // database URL is used.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The clock lambda captures the fixture and reads now_ at each call, so a later advance() is
    // seen by a store that is already open.
    auto s = ProjectionStore::open(ctx_, db_.url, [this] { return now_.load(); });
    ASSERT_TRUE(s) << s.error().text();
    // The result s ends with this function, so the store is copied into the fixture member.
    store_.emplace(*s);
  }

  // Dereferences the optional unchecked, so it may be called only after SetUp has filled store_.
  const ProjectionStore& store() const { return *store_; }
  // Moves the store's clock on.
  void advance(int64_t ms) { now_ += ms; }

  // Writes a region row and no projection, so a test must call apply() or another update before
  // digests show it. The client and file vary while updatedAt stays fixed. A failed ASSERT ends
  // this helper but not the calling test, though the failure is still recorded.
  void region(const std::string& client, const std::string& file, std::vector<LineRange> ranges = {{1, 2}}) {
    RegionRecord r;
    r.roomKey = room_;
    r.clientId = client;
    r.filePath = file;
    r.ranges = std::move(ranges);
    r.updatedAt = 1700000000.5;
    auto st = store().regions().upsertRegion(ctx_, r);
    ASSERT_TRUE(st) << st.error().text();
  }

  // Passes an empty repository id, which leaves the store to find the repository from the room. A
  // refused update, such as a version conflict, is a successful call whose result has ok false. A
  // failed call is recorded as a test failure and gives a default ApplyResult, so the caller can
  // go on without dereferencing an error.
  ApplyResult apply(const std::string& file, std::optional<int64_t> expected = std::nullopt,
                    const json::Value& payload = nullptr, PayloadOrigin origin = PayloadOrigin::kRequest) {
    auto r = store().applyRegionProjectionUpdate(ctx_, "", room_, file, expected, payload, origin);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ApplyResult{};
  }

  // The default room must stay equal to room_, since tests update room_ and then read through this
  // default. No row and a failed read both give nullopt, but the failed read also marks the test
  // as failed.
  std::optional<RoomDigest> roomDigest(const std::string& room = "alice:api:main") const {
    auto d = store().getRoomProjectionDigest(ctx_, room, "", "");
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : std::nullopt;
  }

  // Like roomDigest, but for one file of room_, with the repository again left to the store
  // through the empty argument.
  std::optional<FileDigest> fileDigest(const std::string& file) const {
    auto d = store().getFileProjectionDigest(ctx_, room_, file, "", "");
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : std::nullopt;
  }

  // PostgreSQL names are qualified with the public schema, while SQLite takes the bare name, so
  // one SQL text serves both engines.
  std::string table(const char* name) const { return (postgres() ? "public." : "") + std::string(name); }
  // A literal of the repository id as the projection tables hold it.
  std::string repoLiteral() const { return "'" + repoId() + "'"; }

  // Legacy claim and session tables, which nothing in the program creates.
  void createLegacyClaimTables() {
    // The columns match the positional INSERTs of the test that uses these tables, so adding or
    // reordering a column here means changing those value lists too.
    sql("CREATE TABLE " + table("region_claims") +
        " (room_key TEXT, client_id TEXT, file_path TEXT, start_line INTEGER, end_line INTEGER, task_id TEXT);"
        "CREATE TABLE " + table("soft_claims") +
        " (room_key TEXT, client_id TEXT, file_path TEXT, start_line INTEGER, end_line INTEGER, task_id TEXT);"
        "CREATE TABLE " + table("agent_sessions") + " (room_key TEXT, status TEXT);");
  }

  // The store's clock: the wall clock's time when the test starts, moved only by the test.
  std::atomic<int64_t> now_{unixMillis()};
  // Optional because the store can be opened only in SetUp. It is declared after now_ and
  // therefore destroyed before it, so the clock lambda does not outlive the counter it reads.
  std::optional<ProjectionStore> store_;
};

// These empty subclasses give engine-specific tests suite names of their own, so each can be
// instantiated with one backend while ProjectionStoreTest runs on both.
class ProjectionStoreTestPostgres : public ProjectionStoreTest {};
class ProjectionStoreTestSqlite : public ProjectionStoreTest {};

TEST_P(ProjectionStoreTest, AFirstRegionUpdateWritesVersionOneToFileAndRoom) {
  // The region must exist before apply(), because the update collects the writers and entries from
  // the region rows at that moment.
  region("c1", "src/a.ts");
  EXPECT_TRUE(apply("src/a.ts").ok);
  auto file = fileDigest("src/a.ts");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->projectionVersion, 1);
  EXPECT_EQ(file->repoId, repoId());
  EXPECT_EQ(file->activeWriterCount, 1);
  ASSERT_TRUE(file->activeRangesJson);
  ASSERT_EQ(file->activeRangesJson->size(), 1u);
  EXPECT_EQ((*file->activeRangesJson)[0]["clientId"], "c1");
  EXPECT_EQ((*file->activeRangesJson)[0]["type"], "region_broadcast");
  // Vacant ranges stay unset here, which is a different state from an empty list.
  EXPECT_FALSE(file->vacantRangesJson.has_value());
  EXPECT_EQ(file->digestJson["lastCommandType"], "region_update_applied");
  EXPECT_EQ(file->digestJson["rangeCount"], 1);
  EXPECT_TRUE(file->digestJson["symbol"].is_null());
  EXPECT_EQ(file->source, "zenk_context_file_projection");

  auto room = roomDigest();
  ASSERT_TRUE(room);
  EXPECT_EQ(room->projectionVersion, 1);
  EXPECT_EQ(room->activeWriterCount, 1);
  // The room row keeps a digest of its own that names the file of the latest update, next to
  // counts taken over the whole room.
  EXPECT_EQ(room->digestJson["lastFilePath"], "src/a.ts");
  EXPECT_EQ(room->digestJson["projectionVersion"], 1);
  EXPECT_EQ(room->source, "zenk_context_room_projection");
  ASSERT_TRUE(room->stalenessMs);
  EXPECT_GE(*room->stalenessMs, 0);
  advance(250);
  // The clock has stood still since the write, so the age is exactly the 250 ms just added, with
  // no tolerance needed.
  EXPECT_EQ(roomDigest()->stalenessMs, 250) << "the age of the row by the store's clock";
}

TEST_P(ProjectionStoreTest, ExpectedVersionsPassWhenNotOlderAndConflictOtherwise) {
  // With no row yet, the expected version is taken as the new version, so the file starts at 5 and
  // not at 1.
  EXPECT_TRUE(apply("src/a.ts", 5).ok);
  EXPECT_EQ(fileDigest("src/a.ts")->projectionVersion, 5);
  EXPECT_TRUE(apply("src/a.ts", 5).ok) << "an expected version equal to the current one passes";

  auto before = fileDigest("src/a.ts");
  // The expected 4 is below the stored 5, so the update is refused. The payload carries a changed
  // symbol so that a digest written in spite of the refusal would show up in the comparison below.
  ApplyResult conflict = apply("src/a.ts", 4, json::Value{{"symbol", "changed"}});
  EXPECT_FALSE(conflict.ok);
  EXPECT_EQ(conflict.reason, "version_conflict");
  auto after = fileDigest("src/a.ts");
  EXPECT_EQ(after->projectionVersion, 5);
  EXPECT_EQ(after->digestJson, before->digestJson) << "nothing written";

  EXPECT_TRUE(apply("src/a.ts").ok);
  // Without an expected version the update takes the stored one plus one: 5 becomes 6. The refused
  // call in between used up no number.
  EXPECT_EQ(fileDigest("src/a.ts")->projectionVersion, 6);
}

TEST_P(ProjectionStoreTest, StoredVersionsNeverDecrease) {
  // The first update sets both the file and the room to 7. The update of file b then offers the
  // room version 1, and the room keeps the larger of the two.
  EXPECT_TRUE(apply("src/a.ts", 7).ok);
  EXPECT_TRUE(apply("src/b.ts").ok);  // file b at 1; the room keeps 7
  auto room = roomDigest();
  EXPECT_EQ(room->projectionVersion, 7);
  EXPECT_EQ(room->digestJson["lastFilePath"], "src/b.ts") << "the digest takes the new values";
  // The digest holds the version of the file update that wrote it, here 1, while the room row's
  // own version column stays at 7. The two numbers may therefore differ.
  EXPECT_EQ(room->digestJson["projectionVersion"], 1);
  EXPECT_EQ(fileDigest("src/b.ts")->projectionVersion, 1);

  // A direct write of a lower version keeps the stored one.
  ASSERT_TRUE(store().upsertRoomProjection(ctx_, repoId(), room_, 3, json::Value::object(), 0, 0, 0, 0, 1));
  // Version 3 was offered against a stored 7, so the upsert succeeds without lowering the version.
  EXPECT_EQ(roomDigest()->projectionVersion, 7);
  ASSERT_TRUE(store().upsertFileProjection(ctx_, repoId(), room_, "src/a.ts", 2, json::Value::object(), 0, 0, 0, {},
                                           1));
  EXPECT_EQ(fileDigest("src/a.ts")->projectionVersion, 7);

  // Claims raise the room by one from what it holds.
  auto claim = store().upsertClaimProjectionActivity(ctx_, "", room_, "", "agent:claim_acquired", nullptr);
  ASSERT_TRUE(claim && claim->ok);
  // The claim names no file, so the room alone moves, from 7 to 8.
  EXPECT_EQ(roomDigest()->projectionVersion, 8);
}

TEST_P(ProjectionStoreTest, ARequestPayloadRangeBecomesTheFallbackEntry) {
  // No region row is written in this test, so the payload is the only possible source of an entry.
  // The numbers are given as floating point, as a JSON request may carry them; JSON numbers
  // compare by value, so the checks against 3 and 7 hold for either form.
  json::Value payload = {{"ranges", json::Value::array({json::Value{{"start", 1.0}, {"end", 3.0}}})},
                         {"symbol", "render"},
                         {"baselineCommit", "abc"},
                         {"regionUpdateId", "u-1"},
                         {"taskId", 7.0}};
  EXPECT_TRUE(apply("src/a.ts", std::nullopt, payload, PayloadOrigin::kRequest).ok);
  auto file = fileDigest("src/a.ts");
  ASSERT_TRUE(file && file->activeRangesJson);
  ASSERT_EQ(file->activeRangesJson->size(), 1u);
  const json::Value& entry = (*file->activeRangesJson)[0];
  EXPECT_EQ(entry["type"], "region_broadcast");
  EXPECT_EQ(entry["filePath"], "src/a.ts");
  EXPECT_EQ(entry["ranges"][0]["end"], 3);
  EXPECT_EQ(file->digestJson["rangeCount"], 1);
  EXPECT_EQ(file->digestJson["symbol"], "render");
  EXPECT_EQ(file->digestJson["baselineCommit"], "abc");
  EXPECT_EQ(file->digestJson["regionUpdateId"], "u-1");
  EXPECT_EQ(file->digestJson["taskId"], 7);

  // The same payload with the room runtime as its origin yields no fallback entry. The list is
  // present but empty, and rangeCount is 0, so a payload range counts as an entry only when it
  // came with a request.
  EXPECT_TRUE(apply("src/b.ts", std::nullopt, payload, PayloadOrigin::kRoomRuntime).ok);
  auto runtime = fileDigest("src/b.ts");
  ASSERT_TRUE(runtime && runtime->activeRangesJson);
  EXPECT_TRUE(runtime->activeRangesJson->empty());
  EXPECT_EQ(runtime->digestJson["rangeCount"], 0);
}

TEST_P(ProjectionStoreTest, BlankScopesAreMissingProjectionScopeWithoutTouchingTheDatabase) {
  // One pair blanks the room and the other the file. Whitespace alone counts as blank, and either
  // one is enough to refuse the update.
  for (auto [roomKey, file] : {std::pair{"  ", "src/a.ts"}, std::pair{"alice:api:main", " "}}) {
    auto r = store().applyRegionProjectionUpdate(ctx_, "", roomKey, file, std::nullopt, nullptr,
                                                 PayloadOrigin::kRequest);
    // A missing scope is an ordinary result with a reason and not an error, so the call itself
    // must succeed.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->reason, "missing_projection_scope");
  }
  auto claim = store().upsertClaimProjectionActivity(ctx_, "", " ", "src/a.ts", "x", nullptr);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->reason, "missing_projection_scope");
  auto coord = store().upsertCoordinationProjectionActivity(ctx_, "", "", "x", nullptr);
  ASSERT_TRUE(coord);
  EXPECT_EQ(coord->reason, "missing_projection_scope");
  // On SQLite the room table is still absent here, which shows that neither opening the store nor
  // a refused update creates it.
  if (!postgres()) {
    auto exists = db::tableExists(ctx_, store().handle(), "zenk_context_room_projection");
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists);
  }
}

TEST_P(ProjectionStoreTestPostgres, ARoomWithoutRepositoryHasNoScope) {
  // The repository id is left empty in each call below, so everything depends on a lookup by room,
  // which finds nothing for this key.
  const std::string unknown = "nobody:nothing:main";
  auto r = store().applyRegionProjectionUpdate(ctx_, "", unknown, "src/a.ts", std::nullopt, nullptr,
                                               PayloadOrigin::kRequest);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "missing_projection_scope");
  // A heartbeat for a room without scope succeeds and leaves no row behind, as the digest read
  // after it shows.
  EXPECT_TRUE(store().heartbeatContextProjection(ctx_, unknown, "", ""));
  auto digest = store().getRoomProjectionDigest(ctx_, unknown, "", "");
  ASSERT_TRUE(digest);
  EXPECT_FALSE(digest->has_value());
  auto first = store().loadRoomRegionsProjectionFirst(ctx_, unknown, "", "", "", std::nullopt);
  ASSERT_TRUE(first);
  // Unset regions mean that the projection could not answer, unlike an empty list, which means it
  // answered with no regions. The JSON text keeps the difference by writing null.
  EXPECT_FALSE(first->regions.has_value());
  EXPECT_EQ(json::toText(*first).value(), R"({"regions":null,"source":"zenk_context_file_projection"})");
}

TEST_P(ProjectionStoreTestPostgres, AnEndedCallFailsTheUpdateInsteadOfLosingItsScope) {
  // Cancelling a derived context leaves ctx_ usable. A cancelled scope lookup must surface as an
  // error, since reporting missing_projection_scope would make an interrupted call look like a
  // room without a repository.
  Context ended = Context::withCancel(ctx_);
  ended.cancel();
  auto r = store().applyRegionProjectionUpdate(ended, "", room_, "src/a.ts", std::nullopt, nullptr,
                                               PayloadOrigin::kRoomRuntime);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled)) << r.error().text();
}

TEST_P(ProjectionStoreTest, AClaimUpdateNamesTheTrimmedPayloadFile) {
  json::Value payload = {{"filePath", " src/a.ts "}, {"clientId", "c9"}, {"reason", "edit"}};
  // The blank file argument makes the store fall back to the payload's filePath. Its surrounding
  // spaces are trimmed for the file row's key, so the row is found under src/a.ts.
  auto r = store().upsertClaimProjectionActivity(ctx_, "", room_, "  ", "agent:claim_acquired", payload);
  ASSERT_TRUE(r && r->ok);
  auto file = fileDigest("src/a.ts");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->projectionVersion, 1);
  EXPECT_EQ(file->digestJson["lastClaimEvent"], "agent:claim_acquired");
  EXPECT_TRUE(file->digestJson["lastClaimId"].is_null());
  EXPECT_EQ(file->digestJson["lastClaimClientId"], "c9");
  EXPECT_EQ(file->digestJson["lastClaimReason"], "edit");
  auto room = roomDigest();
  ASSERT_TRUE(room);
  EXPECT_EQ(room->projectionVersion, 1);
  // The room digest keeps the payload's path untrimmed, so this value cannot be used as a key to
  // the file row.
  EXPECT_EQ(room->digestJson["lastClaimFilePath"], " src/a.ts ");
  // Indexing a non-const JSON object inserts a null for a missing key. The contains check has to
  // come first to tell a stored null from an absent key.
  EXPECT_TRUE(room->digestJson.contains("lastClaimId"));
  EXPECT_TRUE(room->digestJson["lastClaimId"].is_null());
}

TEST_P(ProjectionStoreTest, ACoordinationUpdateWithoutFileRaisesOnlyTheRoom) {
  // Neither the file argument nor the payload names a file, so only the room row is written. The
  // empty event name is stored as an empty string and not as null.
  auto r = store().upsertCoordinationProjectionActivity(ctx_, "", room_, "", json::Value{{"clientId", "c1"}});
  ASSERT_TRUE(r && r->ok);
  auto room = roomDigest();
  ASSERT_TRUE(room);
  EXPECT_EQ(room->projectionVersion, 1);
  EXPECT_EQ(room->digestJson["lastCoordinationEvent"], "");
  EXPECT_EQ(room->digestJson["lastClientId"], "c1");
  EXPECT_TRUE(room->digestJson["lastTaskId"].is_null());
  EXPECT_TRUE(room->digestJson["lastFilePath"].is_null());

  auto withFile = store().upsertCoordinationProjectionActivity(ctx_, "", room_, "handoff",
                                                               json::Value{{"filePath", "src/a.ts"}, {"taskId", "t1"}});
  ASSERT_TRUE(withFile && withFile->ok);
  // The second update raises the room from 1 to 2, while the file named in its payload gets its
  // first version, 1. Room and file versions count separately.
  EXPECT_EQ(roomDigest()->projectionVersion, 2);
  auto file = fileDigest("src/a.ts");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->projectionVersion, 1);
  EXPECT_EQ(file->digestJson["lastCoordinationEvent"], "handoff");
  EXPECT_EQ(file->digestJson["lastTaskId"], "t1");
}

TEST_P(ProjectionStoreTest, HeartbeatsCreateARowAndThenOnlyTouchItsTime) {
  ASSERT_TRUE(store().heartbeatContextProjection(ctx_, room_, "", ""));
  auto first = roomDigest();
  ASSERT_TRUE(first);
  // A row created by a heartbeat starts at version 0 with an empty digest, so the first real
  // update can still become version 1.
  EXPECT_EQ(first->projectionVersion, 0);
  EXPECT_TRUE(first->digestJson.empty());
  EXPECT_EQ(first->activeClaimCount, 0);
  EXPECT_EQ(first->activeWriterCount, 0);
  EXPECT_EQ(first->activeReaderCount, 0);
  EXPECT_EQ(first->pendingCommandCount, 0);
  EXPECT_FALSE(first->latestEventId.has_value());
  ASSERT_TRUE(first->updatedAt.has_value());
  auto text = json::toText(*first).value();
  EXPECT_NE(text.find(R"("digestJson":{})"), std::string::npos) << text;
  // An unset latestEventId is left out of the text altogether, whereas an empty digest is written
  // as an empty object.
  EXPECT_EQ(text.find("latestEventId"), std::string::npos) << text;

  EXPECT_TRUE(apply("src/a.ts", 3).ok);
  auto updated = roomDigest();
  // The clock must move between the two writes, otherwise both would carry the same update time
  // and the touch could not be seen.
  advance(3);
  ASSERT_TRUE(store().heartbeatContextProjection(ctx_, room_, "", ""));
  auto second = roomDigest();
  EXPECT_EQ(second->projectionVersion, 3);
  EXPECT_EQ(second->digestJson, updated->digestJson);
  EXPECT_GT(*second->updatedAt, *updated->updatedAt);
  EXPECT_EQ(*second->updatedAt, *updated->updatedAt + 3) << "stamped by the store's clock";
}

// The room digest reflects heartbeats and claim events, but a region written without a
// projection update leaves it as it was.
TEST_P(ProjectionStoreTest, RoomDigestsChangeWithHeartbeatsAndClaimsNotWithRegionsAlone) {
  ASSERT_TRUE(store().heartbeatContextProjection(ctx_, room_, "", ""));
  auto base = roomDigest();
  region("c1", "src/a.ts");
  auto afterRegion = roomDigest();
  // Staleness depends on when the digest is read, so it is removed before the texts are compared.
  // What remains comes from the stored row.
  auto strip = [](RoomDigest d) {
    d.stalenessMs.reset();
    return json::toText(d).value();
  };
  EXPECT_EQ(strip(*afterRegion), strip(*base));

  advance(3);
  ASSERT_TRUE(store().heartbeatContextProjection(ctx_, room_, "", ""));
  auto afterHeartbeat = roomDigest();
  // The heartbeat alters the update time, so advancing the clock by 3 ms is what makes the two
  // texts differ.
  EXPECT_NE(strip(*afterHeartbeat), strip(*afterRegion));

  auto claim = store().upsertClaimProjectionActivity(ctx_, "", room_, "src/a.ts", "agent:claim_released",
                                                     json::Value{{"claimId", "k1"}});
  ASSERT_TRUE(claim && claim->ok);
  auto afterClaim = roomDigest();
  EXPECT_EQ(afterClaim->projectionVersion, afterHeartbeat->projectionVersion + 1);
  EXPECT_EQ(afterClaim->digestJson["lastClaimId"], "k1");
  // The region of c1 was written earlier without an update of its own. The claim update gathers
  // the counts afresh and so picks that writer up.
  EXPECT_EQ(afterClaim->activeWriterCount, 1) << "the counts are recollected";
}

TEST_P(ProjectionStoreTest, WritersAndReadersComeFromRegionsAndSessions) {
  // Two clients in src/a.ts and a third in src/b.ts give three writers for the room and two for
  // the file.
  region("c1", "src/a.ts");
  region("c2", "src/a.ts");
  region("c3", "src/b.ts");
  auto activity = store().collectProjectionActivity(ctx_, repoId(), room_, "src/a.ts");
  ASSERT_TRUE(activity) << activity.error().text();
  EXPECT_EQ(activity->roomWriterCount, 3);
  EXPECT_EQ(activity->fileWriterCount, 2);
  EXPECT_EQ(activity->fileEntries.size(), 2u);
  EXPECT_EQ(activity->roomReaderCount, 0) << "never below 0";
  EXPECT_EQ(activity->fileReaderCount, 0);
  EXPECT_EQ(activity->roomClaimCount, 0);
  EXPECT_EQ(activity->pendingCommandCount, 0);

  // No path normalization takes place: a leading ./ or a different letter case names another file.
  // Callers must pass the path exactly as the region row holds it.
  auto exact = store().collectProjectionActivity(ctx_, repoId(), room_, "./src/a.ts");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->fileEntries.empty()) << "paths compare exactly";
  auto upper = store().collectProjectionActivity(ctx_, repoId(), room_, "src/A.ts");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->fileEntries.empty());
}

// The entries a projection update writes are the same text with the entry memo as
// without it, and a row that another writer changes (a store without this memo, as
// another daemon's) gives its new entry, however often the memo met it before.
TEST_P(ProjectionStoreTest, EntriesFromTheMemoFollowTheRowsAsTheyAreRead) {
  // The memo is shared with a second store on the same regions, while store() works without it.
  // Comparing the two shows that remembering entries changes no output.
  auto memo = std::make_shared<ActiveEntryMemo>();
  const ProjectionStore remembering(store().regions().withEntryMemo(memo), [this] { return now_.load(); });
  auto handle = db::open(ctx_, db_.url);
  ASSERT_TRUE(handle) << handle.error().text();
  // Reads the column as raw text, because the comparison is about identical text and a parsed
  // digest could hide differences in formatting. PostgreSQL needs the cast and numbered
  // placeholders, SQLite the question mark.
  auto entriesText = [&] {
    auto row = (*handle)->db().queryRow(ctx_,
                                        postgres() ? "SELECT active_ranges_json::text FROM "
                                                     "public.zenk_context_file_projection WHERE file_path = $1"
                                                   : "SELECT active_ranges_json FROM zenk_context_file_projection "
                                                     "WHERE file_path = ?",
                                        {"src/a.ts"});
    EXPECT_TRUE(row) << row.error().text();
    return row ? (*row)[0].textOr() : std::string();
  };
  // Writes go through the store without the memo, so the memo is not told of them. Each write
  // carries the same updatedAt, which means a changed row cannot be recognized by its update time
  // and has to be noticed by what it contains.
  auto write = [&](const std::string& client, int64_t line, const std::string& content) {
    RegionRecord r;
    r.roomKey = room_;
    r.clientId = client;
    r.filePath = "src/a.ts";
    r.ranges = {{line, line + 1}};
    r.updatedAt = 1700000000.5;
    r.content = json::Value::array({{{"start", line}, {"end", line + 1}, {"content", content}}});
    r.rangesWithTypes = std::vector<json::Value>{{{"baselineStart", line}, {"changeKind", "edit"}}};
    auto st = store().regions().upsertRegion(ctx_, r);
    ASSERT_TRUE(st) << st.error().text();
  };
  // Applies the update through the given store and returns the text it left in the file row, so
  // each call overwrites the text of the one before. The room runtime origin and null payload keep
  // the entries dependent on the region rows alone.
  auto applyWith = [&](const ProjectionStore& s) {
    auto r =
        s.applyRegionProjectionUpdate(ctx_, "", room_, "src/a.ts", std::nullopt, nullptr, PayloadOrigin::kRoomRuntime);
    EXPECT_TRUE(r && r->ok) << (r ? r->reason : r.error().text());
    return entriesText();
  };
  write("c1", 1, "one");
  write("c2", 5, "two");
  const std::string plain = applyWith(store());
  EXPECT_NE(plain.find("\"two\""), std::string::npos) << plain;
  // The first call meets the rows through the memo for the first time and the next meets them
  // again unchanged. Both must match the text written without it.
  EXPECT_EQ(applyWith(remembering), plain);
  EXPECT_EQ(applyWith(remembering), plain) << "met again unchanged";

  write("c2", 7, "changed");
  // The remembering store runs first after the change, so its text is captured before the plain
  // store rewrites the same row for comparison.
  const std::string changed = applyWith(remembering);
  EXPECT_EQ(changed, applyWith(store()));
  EXPECT_NE(changed, plain);
  EXPECT_NE(changed.find("\"changed\""), std::string::npos) << changed;
  // The search includes the JSON quotes, so it matches the old content string as a whole value and
  // proves that the earlier entry is gone.
  EXPECT_EQ(changed.find("\"two\""), std::string::npos) << changed;
}

TEST_P(ProjectionStoreTestSqlite, AnEmptyClientIdWritesTheFileButNotTheRoom) {
  region("c1", "src/a.ts");
  // The row is inserted by SQL directly to plant an empty client id beside the normal region of
  // c1.
  sql("INSERT INTO regions (room_key, client_id, file_path, ranges_json, updated_at) VALUES "
      "('alice:api:main', '', 'src/a.ts', '[]', 1)");
  auto activity = store().collectProjectionActivity(ctx_, repoId(), room_, "src/a.ts");
  ASSERT_TRUE(activity) << activity.error().text();
  // The room count skips the empty client id and stays at 1, while the file count takes both rows
  // and gives 2.
  EXPECT_EQ(activity->roomWriterCount, 1);
  EXPECT_EQ(activity->fileWriterCount, 2);
}

TEST_P(ProjectionStoreTestSqlite, LegacyClaimAndSessionTablesCountWhereTheyExist) {
  createLegacyClaimTables();
  // Three claims belong to this room, two of them on src/a.ts. The fourth belongs to another room
  // and must not be counted, although its client and file match.
  sql("INSERT INTO " + table("region_claims") + " VALUES ('alice:api:main', 'c1', 'src/a.ts', 3, 9, 't1');"
      "INSERT INTO " + table("region_claims") + " VALUES ('alice:api:main', 'c2', 'src/b.ts', 1, 1, NULL);"
      "INSERT INTO " + table("soft_claims") + " VALUES ('alice:api:main', 'c3', 'src/a.ts', 4, 5, '  ');"
      "INSERT INTO " + table("soft_claims") + " VALUES ('other:room:main', 'c3', 'src/a.ts', 4, 5, NULL);"
      "INSERT INTO " + table("agent_sessions") + " VALUES ('alice:api:main', 'active');"
      "INSERT INTO " + table("agent_sessions") + " VALUES ('alice:api:main', 'idle');"
      "INSERT INTO " + table("agent_sessions") + " VALUES ('alice:api:main', 'inactive');"
      "INSERT INTO " + table("agent_sessions") + " VALUES ('alice:api:main', 'waiting');");
  region("c1", "src/a.ts");
  auto activity = store().collectProjectionActivity(ctx_, repoId(), room_, "src/a.ts");
  ASSERT_TRUE(activity) << activity.error().text();
  EXPECT_EQ(activity->roomClaimCount, 3);
  EXPECT_EQ(activity->fileClaimCount, 2);
  // One region and two claims on this file make three entries, in the order region, region claim,
  // soft claim. The checks below rely on that order.
  ASSERT_EQ(activity->fileEntries.size(), 3u);
  EXPECT_EQ(activity->fileEntries[0]["type"], "region_broadcast");
  const json::Value& claim = activity->fileEntries[1];
  // Comparing the whole object also fails on additional keys. The claim's start and end lines, 3
  // and 9, become a single range in the entry.
  EXPECT_EQ(claim, json::Value({{"type", "agent:claim_acquired"},
                                {"clientId", "c1"},
                                {"filePath", "src/a.ts"},
                                {"ranges", json::Value::array({json::Value{{"start", 3}, {"end", 9}}})},
                                {"taskId", "t1"},
                                {"isClaimOnly", true}}));
  EXPECT_EQ(activity->fileEntries[2]["type"], "agent:soft_claim");
  EXPECT_TRUE(activity->fileEntries[2]["taskId"].is_null()) << "a blank task id is null";
  EXPECT_EQ(activity->roomWriterCount, 1);
  EXPECT_EQ(activity->roomReaderCount, 2);
  // Session rows carry no file path, so the file's reader count equals the room's.
  EXPECT_EQ(activity->fileReaderCount, 2);
}

TEST_P(ProjectionStoreTest, WithoutClaimTablesThereAreNoClaimsAndNoSessions) {
  // Nothing is seeded, so absent claim and session sources must give zero counts and an empty list
  // without failing the call.
  auto activity = store().collectProjectionActivity(ctx_, repoId(), room_, "src/a.ts");
  ASSERT_TRUE(activity) << activity.error().text();
  EXPECT_EQ(activity->roomClaimCount, 0);
  EXPECT_EQ(activity->roomReaderCount, 0);
  EXPECT_TRUE(activity->fileEntries.empty());
}

TEST_P(ProjectionStoreTestPostgres, ContextClaimsCountOnlyWhenActiveAndNotExpired) {
  const std::string repo = repoLiteral();
  // Five claims cover the cases: c1 has no expiry, c2 expires far in the future, c3 has expired,
  // c4 is released, and c5 is a soft claim on another file. This leaves c1, c2 and c5 for the
  // room, and c1 and c2 for src/a.ts.
  sql("INSERT INTO public.zenk_context_claims (repo_id, room_key, claim_kind, status, claimant_id, file_path, "
      "start_line, end_line, task_id, expires_at, created_at) VALUES "
      "(" + repo + ", 'alice:api:main', 'region', 'active', 'c1', 'src/a.ts', 1, 4, 't1', NULL, 1),"
      "(" + repo + ", 'alice:api:main', 'region', 'active', 'c2', 'src/a.ts', 5, 6, NULL, 99999999999999, 1),"
      "(" + repo + ", 'alice:api:main', 'region', 'active', 'c3', 'src/a.ts', 7, 8, NULL, 1, 1),"
      "(" + repo + ", 'alice:api:main', 'region', 'released', 'c4', 'src/a.ts', 9, 9, NULL, NULL, 1),"
      "(" + repo + ", 'alice:api:main', 'soft', 'active', 'c5', 'src/b.ts', 2, 2, '', NULL, 1);"
      "INSERT INTO public.zenk_context_presence (repo_id, room_key, client_id, status) VALUES "
      "(" + repo + ", 'alice:api:main', 'p1', 'active'), (" + repo + ", 'alice:api:main', 'p2', 'idle'),"
      "(" + repo + ", 'alice:api:main', 'p3', 'offline');"
      "INSERT INTO public.zenk_context_commands (repo_id, room_key, command_type, payload, status, created_at) VALUES "
      "(" + repo + ", 'alice:api:main', 'x', '{}', 'ready', 1), (" + repo + ", 'alice:api:main', 'x', '{}', "
      "'processing', 1), (" + repo + ", 'alice:api:main', 'x', '{}', 'done', 1);");
  auto activity = store().collectProjectionActivity(ctx_, repoId(), room_, "src/a.ts");
  ASSERT_TRUE(activity) << activity.error().text();
  EXPECT_EQ(activity->roomClaimCount, 3);
  EXPECT_EQ(activity->fileClaimCount, 2);
  // Active and idle presences count as readers and offline does not. Of the commands, ready and
  // processing are pending while done is not.
  EXPECT_EQ(activity->roomReaderCount, 2);
  EXPECT_EQ(activity->pendingCommandCount, 2);
  ASSERT_EQ(activity->fileEntries.size(), 2u);
  EXPECT_EQ(activity->fileEntries[0]["clientId"].get<std::string>() + activity->fileEntries[1]["clientId"].get<std::string>(),
            "c1c2");

  // The same counts must reach the stored rows, which shows that a claim update writes what
  // collectProjectionActivity gathers.
  auto r = store().upsertClaimProjectionActivity(ctx_, "", room_, "src/a.ts", "agent:claim_acquired", nullptr);
  ASSERT_TRUE(r && r->ok);
  auto room = roomDigest();
  EXPECT_EQ(room->activeClaimCount, 3);
  EXPECT_EQ(room->pendingCommandCount, 2);
  EXPECT_EQ(room->activeReaderCount, 2);
  EXPECT_EQ(fileDigest("src/a.ts")->activeClaimCount, 2);
}

TEST_P(ProjectionStoreTest, FileReadsTellNoRowFromAnEmptyRow) {
  // The result has two layers: the outer one tells whether the call worked, the inner optional
  // whether a row exists. A missing row is not an error.
  auto missing = store().loadFileRegionsFromProjection(ctx_, room_, "src/none.ts", "", "");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fileDigest("src/none.ts").has_value());

  EXPECT_TRUE(apply("src/a.ts").ok);  // an empty entry list
  auto empty = store().loadFileRegionsFromProjection(ctx_, room_, "src/a.ts", "", "");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  ASSERT_TRUE(fileDigest("src/a.ts")->activeRangesJson.has_value());

  // A NULL column and an empty list look alike to loadFileRegionsFromProjection, since both mean
  // that the row exists without entries. The digest keeps them apart by leaving activeRangesJson
  // unset for NULL.
  sql("UPDATE " + table("zenk_context_file_projection") + " SET active_ranges_json = NULL");
  auto nulled = store().loadFileRegionsFromProjection(ctx_, room_, "src/a.ts", "", "");
  ASSERT_TRUE(nulled && nulled->has_value());
  EXPECT_TRUE((*nulled)->empty());
  EXPECT_FALSE(fileDigest("src/a.ts")->activeRangesJson.has_value());
  auto text = json::toText(*fileDigest("src/a.ts")).value();
  // Unset range lists are written as explicit nulls, unlike latestEventId, which is omitted when
  // unset.
  EXPECT_NE(text.find(R"("activeRangesJson":null,"vacantRangesJson":null)"), std::string::npos) << text;
}

TEST_P(ProjectionStoreTest, EntryListsAreDecodedLeniently) {
  EXPECT_TRUE(apply("src/a.ts").ok);
  EXPECT_TRUE(apply("src/b.ts").ok);
  // The lists are altered by SQL so that they hold elements which are not objects: a number in
  // file a and a null in file b. The rows have to exist first, hence the two updates above.
  sql("UPDATE " + table("zenk_context_file_projection") +
      " SET active_ranges_json = '[1, {\"clientId\": \"c1\"}]' WHERE file_path = 'src/a.ts';"
      "UPDATE " + table("zenk_context_file_projection") +
      " SET active_ranges_json = '[{\"clientId\": \"c2\", \"filePath\": \"\"}, null]' WHERE file_path = 'src/b.ts'");
  auto a = fileDigest("src/a.ts");
  ASSERT_TRUE(a && a->activeRangesJson);
  // The number is dropped and the object kept, so one odd element does not discard the whole list.
  ASSERT_EQ(a->activeRangesJson->size(), 1u);
  EXPECT_EQ((*a->activeRangesJson)[0]["clientId"], "c1");

  auto b = fileDigest("src/b.ts");
  ASSERT_TRUE(b && b->activeRangesJson);
  ASSERT_EQ(b->activeRangesJson->size(), 2u) << "a list of objects keeps its null";
  EXPECT_TRUE((*b->activeRangesJson)[1].is_null());

  auto bEntries = store().loadFileRegionsFromProjection(ctx_, room_, "src/b.ts", "", "");
  ASSERT_TRUE(bEntries && bEntries->has_value());
  ASSERT_EQ((*bEntries)->size(), 1u) << "the file read drops the null";
  EXPECT_EQ((**bEntries)[0]["filePath"], "src/b.ts") << "an empty file path is filled in";

  auto roomEntries = store().loadRoomRegionsFromProjection(ctx_, room_, "", "", "");
  ASSERT_TRUE(roomEntries) << roomEntries.error().text();
  // File a gives one entry and file b two, because the room read keeps the null that the file read
  // dropped.
  ASSERT_EQ(roomEntries->size(), 3u);
  int onlyPath = 0;
  // Every entry of a room read must name its file, since entries of several files are mixed in one
  // list and callers have no other way to tell them apart.
  for (const auto& e : *roomEntries) {
    EXPECT_FALSE(e["filePath"].get<std::string>().empty());
    if (e == json::Value{{"filePath", "src/b.ts"}}) ++onlyPath;
  }
  EXPECT_EQ(onlyPath, 1) << "the room read turns the null into an object holding only filePath";
}

TEST_P(ProjectionStoreTest, RoomReadsLeaveOutTheExcludedClient) {
  region("c1", "src/a.ts");
  region("c2", "src/a.ts");
  region("c1", "src/b.ts");
  // Both files need an update, because room reads take their entries from the file projection rows
  // and not from the region table.
  EXPECT_TRUE(apply("src/a.ts").ok);
  EXPECT_TRUE(apply("src/b.ts").ok);
  auto all = store().loadRoomRegionsFromProjection(ctx_, room_, "", "", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  // Three entries, two of them by c1, leave the one by c2. The exclusion is made when reading, so
  // the stored rows keep all the entries.
  auto withoutC1 = store().loadRoomRegionsFromProjection(ctx_, room_, "", "", "c1");
  ASSERT_TRUE(withoutC1);
  ASSERT_EQ(withoutC1->size(), 1u);
  EXPECT_EQ((*withoutC1)[0]["clientId"], "c2");

  // The minimum of 9e12 lies far above the regions' updatedAt of about 1.7e9, so a filter on it
  // would return nothing. Getting both entries of c1 shows that it has no effect on this path.
  auto first = store().loadRoomRegionsProjectionFirst(ctx_, room_, "", "", "c2", 9e12);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->regions.has_value());
  EXPECT_EQ(first->regions->size(), 2u) << "the minimum update time is not applied";
  EXPECT_EQ(first->source, "zenk_context_file_projection");

  auto nothing = store().loadRoomRegionsFromProjection(ctx_, "alice:api:empty", "", "", "");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_P(ProjectionStoreTest, StalenessIsNeverNegative) {
  ASSERT_TRUE(store().heartbeatContextProjection(ctx_, room_, "", ""));
  // A time far ahead of the store's clock would give a negative age. The age is held at 0, while
  // updatedAt is still reported as stored.
  sql("UPDATE " + table("zenk_context_room_projection") + " SET updated_at = 99999999999999");
  auto d = roomDigest();
  ASSERT_TRUE(d && d->stalenessMs);
  EXPECT_EQ(*d->stalenessMs, 0);
  EXPECT_EQ(*d->updatedAt, 99999999999999);
}

TEST_P(ProjectionStoreTest, AnExplicitRepositoryIdIsUsedAsGiven) {
  // PostgreSQL identifies a repository by a UUID and SQLite by owner and name, so the explicit id
  // has to follow the engine. It differs from the repository that the room key leads to.
  const std::string repo = postgres() ? testing::repoUuid("carol", "x") : "carol:x";
  auto r = store().applyRegionProjectionUpdate(ctx_, repo, room_, "src/a.ts", std::nullopt, nullptr,
                                               PayloadOrigin::kRequest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok);
  // The row is found only under the same explicit id. The repository is part of the row's
  // identity, so a room and file pair alone does not determine a row.
  auto d = store().getFileProjectionDigest(ctx_, room_, "src/a.ts", repo, "");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->repoId, repo);
  EXPECT_FALSE(fileDigest("src/a.ts").has_value()) << "the room's own repository has no row";
}

TEST_P(ProjectionStoreTestPostgres, AFailedWriteIsProjectionUpdateFailedWithTheError) {
  // An id that PostgreSQL cannot take must fail the call. It is not replaced by the repository
  // found from the room, and the read below confirms that no row was written there.
  auto r = store().applyRegionProjectionUpdate(ctx_, "not-a-uuid", room_, "src/a.ts", std::nullopt, nullptr,
                                               PayloadOrigin::kRequest);
  ASSERT_FALSE(r) << "an error stands for projection_update_failed";
  EXPECT_FALSE(r.error().text().empty());
  auto exists = store().getFileProjectionDigest(ctx_, room_, "src/a.ts", "", "");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(exists->has_value());
}

INSTANTIATE_TEST_SUITE_P(Engines, ProjectionStoreTestPostgres, ::testing::Values(Backend::kPostgresContext),
                         testing::BackendParamName());
INSTANTIATE_TEST_SUITE_P(Engines, ProjectionStoreTestSqlite, ::testing::Values(Backend::kSqlite), testing::BackendParamName());

// Tests of the common suite run once per backend, so their SQL and expectations must hold on both
// engines.
INSTANTIATE_TEST_SUITE_P(Engines, ProjectionStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgresContext),
                         testing::BackendParamName());

// Without the projection tables (a PostgreSQL database from before the context plane)
// the version reads count as 0 and report nothing.
TEST(ProjectionStoreLegacyPostgres, VersionReadsOnMissingTablesGiveZero) {
  // This test builds its own database and context because it needs the legacy backend, with which
  // none of the parameterized suites is instantiated.
  testing::BackendDatabase db;
  REREV_BACKEND_DATABASE(db, Backend::kPostgresLegacy);
  const Context ctx = Context::background();
  auto store = ProjectionStore::open(ctx, db.url);
  ASSERT_TRUE(store) << store.error().text();
  const std::string repo = testing::repoUuid("alice", "api");
  EXPECT_EQ(store->currentRoomProjectionVersion(ctx, repo, "alice:api:main"), 0);
  EXPECT_EQ(store->currentFileProjectionVersion(ctx, repo, "alice:api:main", "src/a.ts"), 0);
  // The legacy claim tables stand in for the context ones.
  ASSERT_TRUE(db.sql("INSERT INTO public.region_claims (room_key, client_id, file_path, start_line, end_line, "
                     "created_at) VALUES ('alice:api:main', 'c1', 'src/a.ts', 1, 2, 0);"
                     "INSERT INTO public.agent_sessions (room_key, status) VALUES ('alice:api:main', 'active')"));
  // No regions or commands are seeded, so the single legacy claim and the single active session
  // account for both counts of 1.
  auto activity = store->collectProjectionActivity(ctx, repo, "alice:api:main", "src/a.ts");
  ASSERT_TRUE(activity) << activity.error().text();
  EXPECT_EQ(activity->roomClaimCount, 1);
  EXPECT_EQ(activity->roomReaderCount, 1);
  EXPECT_EQ(activity->pendingCommandCount, 0);
}

}  // namespace
}  // namespace rerev::stores
