/*
 * Checks how files are marked as enabled for a room, on the engines of kSyncBackends. Enabling
 * goes through setZenkableFile, the batch call or a remote update, and is read back through
 * isZenkableFileEnabled or directly from the zenkable_files and audit_events tables. Structured
 * files such as JSON and YAML are enabled by their kind, without a row, while source files need
 * one. The plain tests at the end unset ZENK_DATABASE_URL and cover what needs no database: room
 * key defaults, structured files and adoption plans.
 */
#include "merge/zenkable_files.h"

#include <gtest/gtest.h>

#include "common/file_ops.h"
#include "db/room_key.h"
#include "merge/sync_env.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

using rerev::testing::addRepo;
using rerev::testing::repoUuid;

class ZenkableFilesTest : public testing::SyncDatabaseTest {
 protected:
  void SetUp() override {
    SyncDatabaseTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so without this
    // check the next line would use a database that was never set up.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(addRepo(db_, "ann", "shop"));
    // The third field, the repository id, stays empty, so it has to be resolved from the room key.
    scope_ = ZenkableScope{root_.path(), "ann:shop:main", ""};
  }
  void createAuditTable() {
    // Created only by the test that reads it. The others enable files without this table, so its
    // absence must not make a change fail.
    ASSERT_TRUE(db_.sql(postgres() ? "CREATE TABLE public.audit_events (id BIGSERIAL PRIMARY KEY, timestamp DOUBLE "
                                     "PRECISION, actor_id TEXT, actor_type TEXT, action TEXT, resource_type TEXT, "
                                     "resource_id TEXT, outcome TEXT, metadata_json TEXT)"
                                   : "CREATE TABLE audit_events (id INTEGER PRIMARY KEY, timestamp REAL, actor_id "
                                     "TEXT, actor_type TEXT, action TEXT, resource_type TEXT, resource_id TEXT, "
                                     "outcome TEXT, metadata_json TEXT)"));
  }
  Context ctx_ = Context::background();
  PathPolicies policies_;
  rerev::testing::TempDir root_;
  ZenkableScope scope_;
};

TEST_P(ZenkableFilesTest, EnableStoresOneRowAndKeepsCreatedColumns) {
  EXPECT_FALSE(isZenkableFileEnabled(ctx_, policies_, scope_, "src/a.go"));
  // Path and user are normalized before they are stored: "./src/a.go" becomes "src/a.go" and "
  // alice " becomes "alice".
  auto st = setZenkableFile(ctx_, policies_, scope_, "./src/a.go", true, " alice ", "c1");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(json::toText(*st).value(), R"({"filePath":"src/a.go","enabled":true,"source":"manual","action":"set"})");
  EXPECT_TRUE(isZenkableFileEnabled(ctx_, policies_, scope_, "src/a.go"));
  std::string createdAt = scalar("SELECT created_at FROM zenkable_files");
  // The second call updates the row it finds: the creator and creation time stay, only the
  // updating user changes.
  ASSERT_TRUE(setZenkableFile(ctx_, policies_, scope_, "src/a.go", true, "bob", ""));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zenkable_files"), "1");
  EXPECT_EQ(scalar("SELECT created_by FROM zenkable_files"), "alice");
  EXPECT_EQ(scalar("SELECT updated_by FROM zenkable_files"), "bob");
  EXPECT_EQ(scalar("SELECT created_at FROM zenkable_files"), createdAt);
  // PostgreSQL stores the repository's UUID, SQLite the first two parts of the room key.
  EXPECT_EQ(scalar("SELECT repo_id FROM zenkable_files"), postgres() ? repoUuid("ann", "shop") : "ann:shop");
  EXPECT_EQ(getAutoAdoptFileStatus(ctx_, policies_, scope_, "src/a.go").value_or(""), "active");
  // Rows belong to one room, so another branch of the same repository does not see this one.
  EXPECT_FALSE(getAutoAdoptFileStatus(ctx_, policies_, ZenkableScope{root_.path(), "ann:shop:dev", ""}, "src/a.go"));
}

TEST_P(ZenkableFilesTest, DisableRequestsAreIgnoredAndAudited) {
  createAuditTable();
  // A request to disable changes nothing and still succeeds; the answer reports the file as
  // enabled and the action as ignored.
  auto structured = setZenkableFile(ctx_, policies_, scope_, "cfg.json", false, "", "").value();
  EXPECT_EQ(json::toText(structured).value(),
            R"({"filePath":"cfg.json","enabled":true,"source":"structured_default","action":"ignored"})");
  // With no user given, the trimmed client id becomes the actor of the audit event.
  auto source = setZenkableFile(ctx_, policies_, scope_, "a.go", false, "", " c9 ").value();
  EXPECT_EQ(source.source, "manual");
  EXPECT_EQ(source.action, "ignored");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_events"), "2");
  EXPECT_EQ(scalar("SELECT actor_id FROM audit_events WHERE action = 'zenkable_file.disable_ignored_policy'"), "c9");
  // The metadata carries the scope's repository id as passed in, here empty, not a resolved one.
  EXPECT_EQ(scalar("SELECT metadata_json FROM audit_events WHERE action = 'zenkable_file.disable_ignored_policy'"),
            R"({"filePath":"a.go","repoId":"","roomKey":"ann:shop:main"})");
  ASSERT_TRUE(setZenkableFile(ctx_, policies_, scope_, "a.go", true, "", ""));
  EXPECT_EQ(scalar("SELECT outcome FROM audit_events WHERE action = 'zenkable_file.enabled'"), "success");
}

TEST_P(ZenkableFilesTest, BatchStopsAtTheFirstErrorAndSkipsEnabledFiles) {
  ASSERT_TRUE(setZenkableFile(ctx_, policies_, scope_, "x.go", true, "", ""));
  // x.go is skipped as already enabled, a.go is enabled and counted, and the blank path ends the
  // batch before c.go. The earlier work is kept, so the result holds both a count of 1 and an
  // error.
  auto out = addFileLevelAutoAdoptIfMissingBatch(ctx_, policies_, scope_, {"x.go", "a.go", " ", "c.go"}, "", "");
  EXPECT_EQ(out.enabled, 1);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "file path is required");
  EXPECT_TRUE(isZenkableFileEnabled(ctx_, policies_, scope_, "a.go"));
  EXPECT_FALSE(isZenkableFileEnabled(ctx_, policies_, scope_, "c.go"));
  // a.json is enabled by its kind and a.go by its row, so there is nothing left to add.
  auto none = addFileLevelAutoAdoptIfMissingBatch(ctx_, policies_, scope_, {"a.json", "a.go"}, "", "");
  EXPECT_EQ(none.enabled, 0);
  EXPECT_FALSE(none.error);
}

TEST_P(ZenkableFilesTest, RemoteUpdates) {
  // Removing a file that was never enabled succeeds and leaves it disabled.
  ASSERT_TRUE(applyRemoteAutoAdoptUpdate(ctx_, policies_, scope_, ZenkableFileState{"r.go", false, "", ""}, "remove"));
  EXPECT_FALSE(isZenkableFileEnabled(ctx_, policies_, scope_, "r.go"));
  // The action decides, not the state's own flag: the upsert enables the file although the flag is
  // false.
  ASSERT_TRUE(applyRemoteAutoAdoptUpdate(ctx_, policies_, scope_, ZenkableFileState{"r.go", false, "", ""}, "upsert"));
  EXPECT_TRUE(isZenkableFileEnabled(ctx_, policies_, scope_, "r.go"));
}

TEST_P(ZenkableFilesTest, UnresolvableRepositoryFailsEnablingAndReadsAsDisabled) {
  ZenkableScope scope{root_.path(), "nobody:nothing:main", postgres() ? "not-a-uuid" : ""};
  if (!postgres()) scope.roomKey = " ";  // SQLite always resolves; use the folder name instead
  auto st = setZenkableFile(ctx_, policies_, scope, "a.go", true, "", "");
  if (postgres()) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "unable to resolve repo_id for room \"nobody:nothing:main\"");
    // A read has no error to return, so the repository that made the write fail shows up here as a
    // disabled file.
    EXPECT_FALSE(isZenkableFileEnabled(ctx_, policies_, scope, "a.go"));
  } else {
    ASSERT_TRUE(st);
    // The folder name has no colon to split at, so the room key and the repository id are the same
    // text.
    EXPECT_EQ(scalar("SELECT room_key || '|' || repo_id FROM zenkable_files"),
              defaultRoomKey(root_.path(), "") + "|" + defaultRoomKey(root_.path(), ""));
  }
}

TEST_P(ZenkableFilesTest, StructuredFilesAreEnabledWithoutTheDatabase) {
  EXPECT_TRUE(isZenkableFileEnabled(ctx_, policies_, scope_, "conf/a.yaml"));
  // An empty path has no kind and names no file, so it reads as disabled.
  EXPECT_FALSE(isZenkableFileEnabled(ctx_, policies_, scope_, ""));
}

INSTANTIATE_TEST_SUITE_P(Engines, ZenkableFilesTest, ::testing::ValuesIn(testing::kSyncBackends),
                         rerev::testing::BackendParamName());

TEST(Zenkable, DefaultRoomKey) {
  // Both separators and a trailing slash are handled; a blank key falls back to the folder name,
  // and an empty root to ".". A given key is only trimmed.
  EXPECT_EQ(defaultRoomKey("C:\\work\\shop", ""), "shop");
  EXPECT_EQ(defaultRoomKey("/home/u/shop/", "  "), "shop");
  EXPECT_EQ(defaultRoomKey("", ""), ".");
  EXPECT_EQ(defaultRoomKey("/x", " ann:shop:main "), "ann:shop:main");
  EXPECT_EQ(db::repoKeyFromRoom("ann:shop:main"), "ann:shop");
}

TEST(Zenkable, StructuredFileNeedsNoDatabaseAtAll) {
  ::unsetenv("ZENK_DATABASE_URL");
  rerev::testing::TempDir root;
  PathPolicies policies;
  EXPECT_TRUE(isZenkableFileEnabled(Context::background(), policies, ZenkableScope{root.path(), "", ""}, "a.json"));
  // Asking leaves no .zenk folder behind: the answer came from the file's kind alone.
  EXPECT_FALSE(fs::stat(root.file(".zenk")));
  auto st = setZenkableFile(Context::background(), policies, ZenkableScope{root.path(), "", ""}, "a.json", false, "", "");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->source, "structured_default");
}

TEST(Zenkable, PlanKeepsRangesWithContent) {
  ::unsetenv("ZENK_DATABASE_URL");
  rerev::testing::TempDir root;
  PathPolicies policies;
  ZenkableScope scope{root.path(), "", ""};
  // A blank change type becomes "edit", and the others are lowercased.
  std::vector<AutoAdoptPlanRange> ranges = {{1, 2, " "}, {5, 5, "Deletion"}, {7, 7, "insertion"}};
  auto plan = planAutoAdopt(Context::background(), policies, scope, "a.json", ranges, {{1, 2, "x", ""}});
  EXPECT_EQ(json::toText(plan).value(),
            R"({"suppressBroadcast":true,"adoptions":[{"baselineLine":1,"baselineEndLine":2,"changeType":"edit","changeContent":"x"},)"
            R"({"baselineLine":5,"baselineEndLine":5,"changeType":"deletion","changeContent":""},)"
            R"({"baselineLine":7,"baselineEndLine":7,"changeType":"insertion","changeContent":"x"}]})");
  // Without any content the edit and the insertion are dropped, since they would have no text to
  // adopt; a deletion needs none.
  plan = planAutoAdopt(Context::background(), policies, scope, "a.json", ranges, {});
  ASSERT_EQ(plan.adoptions.size(), 1u);
  EXPECT_EQ(plan.adoptions[0].changeType, "deletion");
  // a.go is not enabled here, so the plan adopts nothing and the broadcast goes ahead.
  plan = planAutoAdopt(Context::background(), policies, scope, "a.go", ranges, {});
  EXPECT_EQ(json::toText(plan).value(), R"({"suppressBroadcast":false,"adoptions":[]})");
}

}  // namespace
}  // namespace rerev::merge
