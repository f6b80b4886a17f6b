/*
 * Exercises how runs are opened, reused and looked up, how the migrations behind the database are
 * applied, and how the JSON helpers hash and decode. Most tests send a request built by the
 * fixture's P() to the runtime, check the JSON reply, and query the database directly for what the
 * reply leaves out, such as rows that are no longer active. Migration tests must write their files
 * before the open that is meant to run them, because a handle that has been migrated does not run
 * them again. A failed open leaves the next one free to retry, which lets a single test go through
 * several bad files.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "dif/dif_database.h"
#include "dif/dif_json.h"
#include "dif_fixture.h"

namespace rerev::dif {
namespace {

using testing::DifTest;
using testing::jsonLiteral;

TEST_F(DifTest, BootstrapAnswersReadyWithMethodsAndActiveRun) {
  json::Value b = rt().runtimeBootstrap(ctx(), P());
  EXPECT_EQ(b["ready"], true);
  EXPECT_EQ(b["degraded"], false);
  EXPECT_EQ(b["transport"], "jsonrpc");
  EXPECT_EQ(b["repoRoot"], root());
  EXPECT_EQ(b["dbPath"], root() + "/.zenk/db/zenk_runtime.sqlite3");
  EXPECT_TRUE(b["activeDif"].is_null());
  ASSERT_EQ(b["methods"].size(), 10u);
  EXPECT_EQ(b["methods"][0], "runtime.bootstrap");
  EXPECT_EQ(b["methods"][9], "reads.escalate");
  EXPECT_EQ(b["capabilities"]["projections"], jsonLiteral(R"(["file","symbol","repo","handoffs"])"));

  // The active run is looked up on each bootstrap: the same request gave null above and names this
  // run once it has been opened.
  json::Value opened = must(rt().openDif(ctx(), P()));
  b = rt().runtimeBootstrap(ctx(), P());
  EXPECT_EQ(b["activeDif"]["difId"], opened["dif"]["difId"]);
}

TEST_F(DifTest, BootstrapFailureReplies) {
  // Bootstrap puts a failure in the reply itself instead of returning an error as openDif does, so
  // there is no result to unwrap. The full method list is there even when ready is false.
  json::Value b = rt().runtimeBootstrap(ctx(), jsonLiteral("{}"));
  EXPECT_EQ(b, jsonLiteral(R"({"ready":false,"degraded":true,"error":"repoRoot is required","methods":["runtime.bootstrap",
    "dif.open","dif.events","dif.active","projections.file","projections.symbol","projections.repo",
    "projections.handoffs","retrieval.resolve","reads.escalate"]})"));
  // A directory with no migrations in it. Only the start of the message is compared, because the
  // rest carries the path of the temporary directory.
  rerev::testing::TempDir bare("rerev-dif-bare-");
  json::Value p = {{"repoRoot", bare.path()}};
  b = rt().runtimeBootstrap(ctx(), p);
  EXPECT_EQ(b["ready"], false);
  EXPECT_TRUE(hasPrefix(b["error"].get<std::string>(), "open runtime migrations: open ")) << b.dump();
}

TEST_F(DifTest, OpenRequiresRoot) {
  // An absent root, a blank one and "." all count as no root and get the same error.
  for (const char* text : {R"({})", R"({"repoRoot":" "})", R"({"repoRoot":"."})"}) {
    auto r = rt().openDif(ctx(), jsonLiteral(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "repoRoot is required");
  }
}

TEST_F(DifTest, OpenReusesMatchingRunAndReplacesOthers) {
  // The room key is given nested under "room" here and flat as "roomKey" in the next request; both
  // forms must lead to the same run.
  json::Value a1 = must(rt().openDif(ctx(), P(R"({"taskId":"A","room":{"roomKey":"al:r:main"}})")));
  EXPECT_EQ(a1["created"], true);
  EXPECT_EQ(a1["degraded"], jsonLiteral("{}"));
  EXPECT_TRUE(hasPrefix(a1["dif"]["difId"].get<std::string>(), "dif-"));
  EXPECT_TRUE(hasPrefix(a1["dif"]["runId"].get<std::string>(), "run-"));
  EXPECT_EQ(a1["dif"]["roomKey"], "al:r:main");
  EXPECT_EQ(a1["dif"]["summary"], jsonLiteral(R"({"workflowOperation":"","featureId":"","taskId":"A","roomKey":"al:r:main"})"));
  // Pins the number of members in the reply's run, so adding or dropping a field has to be
  // reflected here.
  EXPECT_EQ(a1["dif"].size(), 13u);

  json::Value again = must(rt().openDif(ctx(), P(R"({"taskId":"A","roomKey":"al:r:main"})")));
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["dif"]["difId"], a1["dif"]["difId"]);

  // Task B takes the place of A's run. Only the active run is a candidate for reuse, so asking for
  // A again creates a third run instead of reviving the first. That leaves three rows with one of
  // them active.
  json::Value b = must(rt().openDif(ctx(), P(R"({"taskId":"B"})")));
  json::Value a2 = must(rt().openDif(ctx(), P(R"({"taskId":"A","roomKey":"al:r:main"})")));
  EXPECT_EQ(a2["created"], true);
  EXPECT_NE(a2["dif"]["difId"], a1["dif"]["difId"]);
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_runs"), 3);
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_runs WHERE active = 1"), 1);

  // An inactive run asked for by id comes back as it is.
  json::Value old = must(rt().openDif(ctx(), P(R"({"difId":")" + b["dif"]["difId"].get<std::string>() + R"("})")));
  EXPECT_EQ(old["created"], false);
  EXPECT_EQ(old["dif"]["active"], false);
}

TEST_F(DifTest, OpenWithUnknownIdReusesOrCreatesWithThatId) {
  json::Value active = must(rt().openDif(ctx(), P()));
  // An unknown id alone does not force a new run: nothing else in the request conflicts with the
  // active one, so that is returned. The next request also names a task the active run lacks, so a
  // run is created, and it takes the requested id.
  json::Value reused = must(rt().openDif(ctx(), P(R"({"difId":"dif-missing"})")));
  EXPECT_EQ(reused["dif"]["difId"], active["dif"]["difId"]);
  json::Value made = must(rt().openDif(ctx(), P(R"({"difId":"dif-missing","taskId":"T"})")));
  EXPECT_EQ(made["created"], true);
  EXPECT_EQ(made["dif"]["difId"], "dif-missing");
}

TEST_F(DifTest, RunIdFallsBackToPromptTurn) {
  json::Value r = must(rt().openDif(ctx(), P(R"({"promptTurnId":"pt-1"})")));
  EXPECT_EQ(r["dif"]["runId"], "pt-1");
  // An explicit runId wins over the prompt turn. The new taskId keeps this request from matching
  // the run opened above, so a second run is created.
  r = must(rt().openDif(ctx(), P(R"({"promptTurnId":"pt-2","runId":"run-x","taskId":"t"})")));
  EXPECT_EQ(r["dif"]["runId"], "run-x");
}

// A room of spaces is stored as SQL NULL, not as empty text. A later request with no room at all
// must therefore match it and get the same run back.
TEST_F(DifTest, BlankRoomStoresNullAndMatchesAbsentRoom) {
  json::Value r = must(rt().openDif(ctx(), P(R"({"roomKey":"  "})")));
  auto stored = rows(difDb(), "SELECT room_key FROM dif_runs");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0][0].isNull());
  json::Value again = must(rt().openDif(ctx(), P()));
  EXPECT_EQ(again["dif"]["difId"], r["dif"]["difId"]);
}

// Roots with a trailing separator, doubled separators or dot parts are stored cleaned,
// so that "dif.active" finds the run "dif.open" made; a run stored earlier with the
// separator is still found and still replaced.
TEST_F(DifTest, OddWorkspaceRootsAreCleanedAndFound) {
  const std::string w = root() + "/w";
  // The four spellings all clean to the same path, so each open is expected to report w whatever
  // it was given. The lookup is then made with the odd spelling and with the clean one, and both
  // must reach the run.
  for (const std::string& odd : {w + "/", w + "//", w + "/./", root() + "/x/../w"}) {
    json::Value p = P();
    p["workspaceRoot"] = odd;
    json::Value r = must(rt().openDif(ctx(), p));
    EXPECT_EQ(r["dif"]["workspaceRoot"], w) << odd;
    json::Value q = P();
    q["workspaceRoot"] = odd;
    json::Value active = must(rt().activeDif(ctx(), q));
    EXPECT_EQ(active["dif"]["difId"], r["dif"]["difId"]) << odd;
    q["workspaceRoot"] = w;
    active = must(rt().activeDif(ctx(), q));
    EXPECT_EQ(active["dif"]["difId"], r["dif"]["difId"]) << odd;
  }

  // A row left with the separator by an earlier version.
  auto ins = difDb().exec(ctx(),
                          "INSERT INTO dif_runs(dif_id, run_id, workspace_root, status, active, summary_json,"
                          " degraded_json, created_at, updated_at) VALUES('dif-old', 'r', ?, 'active', 1, '{}',"
                          " '{}', 1, 9999999999999)",
                          {root() + "/v/"});
  // The row is written by SQL because openDif would have cleaned the root before storing it.
  ASSERT_TRUE(ins);
  json::Value q = P();
  q["workspaceRoot"] = root() + "/v";
  EXPECT_EQ(must(rt().activeDif(ctx(), q))["dif"]["difId"], "dif-old");
  EXPECT_EQ(must(rt().openDif(ctx(), q))["dif"]["difId"], "dif-old");
  // A different task no longer matches dif-old, so the open creates a run and must also deactivate
  // the old row, although its stored root is spelled differently from the requested one.
  q["taskId"] = "new";
  json::Value fresh = must(rt().openDif(ctx(), q));
  EXPECT_EQ(fresh["created"], true);
  EXPECT_EQ(count(difDb(), "SELECT active FROM dif_runs WHERE dif_id = 'dif-old'"), 0);
}

// Having no active run is an ordinary reply with a null run and a reason, not an error.
TEST_F(DifTest, ActiveWithoutRun) {
  json::Value r = must(rt().activeDif(ctx(), P()));
  EXPECT_EQ(r, jsonLiteral(R"({"dif":null,"degraded":{"reason":"no_active_dif"}})"));
}

// A failing insert rolls the deactivation back: the workspace keeps its active run.
TEST_F(DifTest, FailedCreateKeepsEarlierRunActive) {
  json::Value first = must(rt().openDif(ctx(), P()));
  // The trigger aborts only the insert for task 'boom', by which time the first run has already
  // been deactivated in the same transaction. Without the rollback, the lookup at the end would
  // find no active run.
  ASSERT_TRUE(difDb().exec(ctx(),
                           "CREATE TRIGGER fail_run BEFORE INSERT ON dif_runs WHEN NEW.task_id = 'boom'"
                           " BEGIN SELECT RAISE(ABORT, 'injected insert failure'); END"));
  auto r = rt().openDif(ctx(), P(R"({"taskId":"boom"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "injected insert failure");
  json::Value active = must(rt().activeDif(ctx(), P()));
  EXPECT_EQ(active["dif"]["difId"], first["dif"]["difId"]);
}

// Lets a test replace the repository's migration files. The directory is read when the runtime
// opens the database, so changes made here count only until an open has succeeded.
class MigrationTest : public DifTest {
 protected:
  std::string migrations() const { return root() + "/.zenk/db/migrations"; }
  // Leaves an empty directory, not a missing one, so that put() has somewhere to write. The schema
  // migration goes too, so a test that needs an open to succeed afterwards must supply it again.
  void clear() const {
    std::filesystem::remove_all(migrations());
    std::filesystem::create_directories(migrations());
  }
  void put(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next call reads it. A file of the same name is overwritten, which is how tests repair a
    // bad migration.
    std::ofstream(migrations() + "/" + name) << text;
  }
};

TEST_F(MigrationTest, ErrorsForMissingAndEmptyDirectories) {
  std::filesystem::remove_all(migrations());
  auto r = rt().openDif(ctx(), P());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open runtime migrations: open " + migrations() + ": no such file or directory");
  clear();
  put("README.md", "not sql");
  // A directory whose name ends in .sql is no migration, and neither is the README, so the result
  // is "none found" and not a read error.
  std::filesystem::create_directories(migrations() + "/x.sql");
  r = rt().openDif(ctx(), P());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no runtime migrations found in " + migrations());
}

TEST_F(MigrationTest, FilesRunInByteOrderWithAnySuffixCase) {
  clear();
  // 10.sql sorts before 9.sql; each file records its turn.
  put("9.sql", "INSERT INTO log(name) VALUES('9');");
  // 9.sql inserts into log without creating it, so the open would fail if the files ran in numeric
  // order.
  put("10.sql", "CREATE TABLE IF NOT EXISTS log(seq INTEGER PRIMARY KEY, name TEXT); INSERT INTO log(name) VALUES('10');");
  // The upper-case suffix is accepted, and "A" sorts after the digits. This file also brings back
  // the schema that clear() removed.
  put("A.SQL", rerev::testing::difSchemaMigration() + "INSERT INTO log(name) VALUES('A');");
  // A file of nothing but white space is accepted and adds no row, hence three entries from four
  // files.
  put("B.sql", " \n\t ");
  ASSERT_TRUE(rt().openDif(ctx(), P()));
  auto got = rows(difDb(), "SELECT name FROM log ORDER BY seq");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][0].textOr(), "10");
  EXPECT_EQ(got[1][0].textOr(), "9");
  EXPECT_EQ(got[2][0].textOr(), "A");

  // Run once per handle: an edited file changes nothing while the database file is the
  // one the process's handle was opened on, whichever runtime opens it (a new process,
  // or a file made again, is a new handle: DifDaemonTest.ADatabaseMadeAgainAfterZenkIs
  // RemovedIsMigrated).
  put("9.sql", "INSERT INTO log(name) VALUES('9b');");
  ASSERT_TRUE(rt().openDif(ctx(), P()));
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM log"), 3);
  // A second runtime in the same process works on the handle already migrated, so it does not run
  // the edited file either.
  DifRuntime next([this] { return clock_ += 1; });
  ASSERT_TRUE(next.openDif(ctx(), P()));
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM log"), 3);
}

TEST_F(MigrationTest, FailedFileIsRetriedByTheNextCall) {
  put("003_bad.sql", "CREATE TABLE broken(;");
  auto r = rt().openDif(ctx(), P());
  ASSERT_FALSE(r);
  EXPECT_TRUE(hasPrefix(r.error().text(), "apply runtime migration 003_bad.sql: ")) << r.error().text();
  // The files before it stay applied.
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'dif_runs'"), 1);
  put("003_bad.sql", "CREATE TABLE IF NOT EXISTS fixed(a);");
  ASSERT_TRUE(rt().openDif(ctx(), P()));
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'fixed'"), 1);
}

// A migration is the repository's script and may run as long as it likes: the call's
// deadline ends it, with the migration named, and the next open tries it again.
TEST_F(MigrationTest, AMigrationPastTheCallsDeadlineEndsWithIt) {
  // Two billion rows: minutes of counting, far past the deadline. The deadline leaves the
  // migrations before it ample time on a loaded machine, so that it is this one it ends.
  put("003_long.sql",
      "CREATE TABLE IF NOT EXISTS counted(x);"
      " WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000)"
      " INSERT INTO counted SELECT x FROM c WHERE x < 0;");
  // The filter x < 0 matches no row, so the script spends its time counting and would insert
  // nothing even if it finished.
  Context shortCall = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  auto r = rt().openDif(shortCall, P());
  ASSERT_FALSE(r) << "the migration ran to its end";
  EXPECT_EQ(r.error().text(), "apply runtime migration 003_long.sql: the operation ran past its deadline");
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded));
  put("003_long.sql", "CREATE TABLE IF NOT EXISTS counted(x);");
  EXPECT_TRUE(rt().openDif(ctx(), P())) << "the migrations are run again";
}

TEST_F(MigrationTest, AttachAndDetachAreRefused) {
  put("003_attach.sql", "ATTACH DATABASE '" + root() + "/other.db' AS other; CREATE TABLE other.t(a);");
  auto r = rt().openDif(ctx(), P());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "apply runtime migration 003_attach.sql: not authorized");
  // Creating a table in the attached database would have written this file, so its absence shows
  // the script was stopped before that.
  EXPECT_FALSE(std::filesystem::exists(root() + "/other.db"));
  // The wording matters: SQLite has a different error of its own for detaching main, so "not
  // authorized" shows that the statement itself was refused.
  put("003_attach.sql", "DETACH DATABASE main;");
  r = rt().openDif(ctx(), P());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "apply runtime migration 003_attach.sql: not authorized");
  put("003_attach.sql", "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'x' WHERE name = 'dif_runs';");
  r = rt().openDif(ctx(), P());
  ASSERT_FALSE(r);
  // Defensive mode keeps the schema intact.
  std::filesystem::remove(migrations() + "/003_attach.sql");
  // The failing script had to be removed first, since it would be tried again and fail this open
  // too.
  ASSERT_TRUE(rt().openDif(ctx(), P())) << "database still usable";
}

TEST(DifJson, HashIgnoresMemberOrderAndEscapes) {
  json::Value a = json::Value::object();
  a["b"] = 1;
  a["a"] = "<&>";
  json::Value b = json::Value::object();
  b["a"] = "<&>";
  b["b"] = 1;
  EXPECT_EQ(hashJsonValue(a), hashJsonValue(b));
  EXPECT_EQ(compactJson(a), R"({"a":"\u003c\u0026\u003e","b":1})");
  EXPECT_EQ(hashJsonValue(a).size(), 32u);
  // The text "null" decodes to null and does not use the fallback. Blank text and values that are
  // not objects, such as [1], do.
  EXPECT_TRUE(decodeJsonString("null", jsonLiteral("{}")).is_null());
  EXPECT_EQ(decodeJsonString(" ", jsonLiteral(R"({"f":1})")), jsonLiteral(R"({"f":1})"));
  EXPECT_EQ(decodeJsonString("[1]", jsonLiteral("{}")), jsonLiteral("{}"));
  EXPECT_EQ(decodeJsonString(R"({"x":2})", jsonLiteral("{}")), jsonLiteral(R"({"x":2})"));
}

}  // namespace
}  // namespace rerev::dif
