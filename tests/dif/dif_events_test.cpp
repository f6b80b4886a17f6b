/*
 * Drives the runtime's appendEvents against a temporary repository and then reads both its JSON
 * answer and the SQLite rows behind it. A call opens a run when there is none, normalizes an
 * event's type, stores the event and folds its payload into the run's tables; with bridgeToZenk
 * set, the event is also copied to the memory database. The tests pin the order and limits of
 * these steps: what a bad type, a repeated id, a failing fold or an unreachable memory database
 * leaves behind. State builds up within one test, so row counts there depend on the events sent
 * earlier.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/text.h"
#include "db/workspace_memory.h"
#include "dif_fixture.h"

namespace rerev::dif {
namespace {

using testing::DifTest;
using testing::jsonLiteral;

class DifEventsTest : public DifTest {
 protected:
  json::Value events(std::string_view text) { return must(rt().appendEvents(ctx(), P(text))); }
};

// Without an events array the params object itself is taken as the single event, and here it has
// no type. The run is opened before the type is checked, so the call fails and still leaves an
// active run without events.
TEST_F(DifEventsTest, EmptyBatchFailsOnTheMissingTypeButOpensTheRun) {
  auto r = rt().appendEvents(ctx(), P());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported dif event type \"\"");
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_events"), 0);
  EXPECT_FALSE(must(rt().activeDif(ctx(), P()))["dif"].is_null());
}

// A type is trimmed, lowercased and has its hyphens turned into underscores before it is looked
// up, so "Prompt-Turn" becomes "prompt_turn". No underscore is put in where none was written,
// hence "promptturn" stays unknown.
TEST_F(DifEventsTest, TypeSpellings) {
  json::Value r = events(R"({"events":[{"type":"Prompt-Turn","payload":{"status":"done"}},
                                        {"type":"  read-escalation ","payload":{}}]})");
  EXPECT_EQ(r["events"][0]["type"], "prompt_turn");
  EXPECT_EQ(r["events"][1]["type"], "read_escalation");
  // The bad event stands second on purpose: a batch is not one transaction, so the binding ahead
  // of it must outlive the error. The message quotes the type after trimming, without the blanks
  // that were sent.
  auto bad = rt().appendEvents(ctx(), P(R"({"events":[{"type":"binding"},{"type":" promptturn "}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported dif event type \"promptturn\"");
  // The event before the bad one stays stored and folded.
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_events WHERE event_type = 'binding'"), 1);
  // A binding event without any payload still folds into one row made of defaults.
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_bindings"), 1);
}

TEST_F(DifEventsTest, SingleTopLevelEventAndIdsAndTimes) {
  json::Value r = events(R"({"type":"decision","eventId":"e1","occurredAt":"1234","payload":{"decisionKey":"k"}})");
  ASSERT_EQ(r["acceptedCount"], 1);
  json::Value e = r["events"][0];
  EXPECT_EQ(e["eventId"], "e1");
  // A time sent as a string of digits is read as a number, so "1234" comes back and is stored as
  // the integer 1234.
  EXPECT_EQ(e["occurredAt"], 1234);
  // The call did not ask for the bridge, so the event is reported as skipped with an empty reason,
  // which is no degradation.
  EXPECT_EQ(e["bridgeStatus"], "skipped");
  EXPECT_EQ(e["bridgeReason"], "");
  EXPECT_EQ(e["deduped"], false);
  EXPECT_EQ(e["difId"], r["dif"]["difId"]);

  // With no eventId one is generated, and a time that is no number falls back to the runtime's
  // clock. The fixture's clock starts at 1'700'000'000'000 and adds one before each reading, so a
  // value strictly above the start shows that the clock was used.
  r = events(R"({"events":[{"type":"risk","occurredAt":"soon"}]})");
  ASSERT_TRUE(r["events"][0]["eventId"].get<std::string>().starts_with("evt-"));
  EXPECT_GT(r["events"][0]["occurredAt"].get<int64_t>(), 1'700'000'000'000);
  EXPECT_EQ(count(difDb(), "SELECT occurred_at FROM dif_events WHERE event_id = 'e1'"), 1234);
}

// An element that is not an object is not dropped from the list: it counts as an event with an
// empty type and fails the call like one.
TEST_F(DifEventsTest, NonObjectElementsAreRefusedAsTypeless) {
  auto r = rt().appendEvents(ctx(), P(R"({"events":[7]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported dif event type \"\"");
  r = rt().appendEvents(ctx(), P(R"({"events":[null]})"));
  ASSERT_FALSE(r);
}

TEST_F(DifEventsTest, DuplicateEventIsAnsweredAndChangesNothing) {
  json::Value r = events(R"({"events":[{"eventId":"d1","type":"binding","payload":{"bindingId":"b1","filePath":"a.ts"}}]})");
  // The fixture's clock gives a new value at each reading, so an equal updated_at later on means
  // that the run's row was not stamped again.
  int64_t updated = count(difDb(), "SELECT updated_at FROM dif_runs");
  // Both events reuse the id d1, one with a different payload and one with an empty one. The id
  // alone decides: neither payload is folded, so b2 never becomes a row.
  r = events(R"({"events":[{"eventId":"d1","type":"binding","payload":{"bindingId":"b2","filePath":"b.ts"}},
                            {"eventId":"d1","type":"binding","payload":{}}]})");
  // Duplicates count as accepted, so a sender that repeats a batch gets an answer for each event
  // it sent.
  EXPECT_EQ(r["acceptedCount"], 2);
  for (const auto& e : r["events"]) {
    EXPECT_EQ(e["deduped"], true);
    EXPECT_EQ(e["bridgeStatus"], "skipped");
  }
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_bindings"), 1);
  EXPECT_EQ(count(difDb(), "SELECT updated_at FROM dif_runs"), updated);
}

TEST_F(DifEventsTest, BindingDefaultsRegionsAndDeletion) {
  // With neither a path nor a symbol, the binding's key falls back to its own generated id.
  events(R"({"type":"binding","payload":{}})");
  auto got = rows(difDb(), "SELECT binding_id, binding_type, binding_key, file_path, region_start_line FROM dif_bindings");
  ASSERT_EQ(got.size(), 1u);
  std::string id = got[0][0].textOr();
  EXPECT_TRUE(hasPrefix(id, "binding-"));
  EXPECT_EQ(got[0][1].textOr(), "file");
  EXPECT_EQ(got[0][2].textOr(), id);
  EXPECT_TRUE(got[0][3].isNull());

  // Line numbers start at 1, so a startLine of 0 is stored as NULL while the endLine of 12 is
  // kept. The deleted flag marks the row with a time and leaves it in the table.
  events(R"({"type":"binding","payload":{"bindingId":"b1","filePath":"a.ts","region":{"startLine":0,"endLine":12},"deleted":true}})");
  got = rows(difDb(), "SELECT region_start_line, region_end_line, deleted_at, binding_key FROM dif_bindings WHERE binding_id = 'b1'");
  EXPECT_TRUE(got[0][0].isNull());
  EXPECT_EQ(got[0][1].intOr(), 12);
  EXPECT_FALSE(got[0][2].isNull());
  EXPECT_EQ(got[0][3].textOr(), "a.ts");
  // Sending b1 again without the flag brings it back: deleted_at is cleared. The key is worked out
  // anew from this payload, which names only the symbol, so it changes from "a.ts" to "f".
  events(R"({"type":"binding","payload":{"bindingId":"b1","symbolName":"f"}})");
  got = rows(difDb(), "SELECT deleted_at, binding_key, file_path FROM dif_bindings WHERE binding_id = 'b1'");
  EXPECT_TRUE(got[0][0].isNull());
  EXPECT_EQ(got[0][1].textOr(), "f");
}

TEST_F(DifEventsTest, ListsAndDefaultsOfEachKind) {
  events(R"({"type":"binding","payload":{"bindings":[{"filePath":"a"},{"filePath":"b"},"junk"]}})");
  // The string "junk" is no object, yet it still yields a binding of defaults, which makes three
  // rows and not two.
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_bindings"), 3);
  // An empty list does not mean "no bindings": the payload itself is then read as the one item, so
  // its filePath "c" is stored.
  events(R"({"type":"binding","payload":{"bindings":[],"filePath":"c"}})");
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_bindings WHERE file_path = 'c'"), 1);

  // From here each kind is sent with the least it needs, so that the stored row shows the
  // fallbacks: a summary comes from the decision or risk key, or from the evidence id, and absent
  // lists are stored as "[]".
  events(R"({"type":"decision","payload":{"decisionKey":"dk"}})");
  EXPECT_EQ(rows(difDb(), "SELECT summary FROM dif_decisions")[0][0].textOr(), "dk");
  events(R"({"type":"risk","payload":{"riskKey":"rk"}})");
  auto risk = rows(difDb(), "SELECT severity, owasp_tags_json, summary FROM dif_risks");
  EXPECT_EQ(risk[0][0].textOr(), "medium");
  EXPECT_EQ(risk[0][1].textOr(), "[]");
  EXPECT_EQ(risk[0][2].textOr(), "rk");
  events(R"({"type":"evidence","payload":{"evidence":[{"evidenceId":"ev1"}]}})");
  auto ev = rows(difDb(), "SELECT evidence_type, summary, referenced_files_json FROM dif_evidence");
  EXPECT_EQ(ev[0][0].textOr(), "note");
  EXPECT_EQ(ev[0][1].textOr(), "ev1");
  EXPECT_EQ(ev[0][2].textOr(), "[]");
  // An owner of blanks only is treated as absent and stored as NULL, not as an empty string.
  events(R"({"type":"handoff","payload":{"owner":" ","nextOwner":"bob"}})");
  auto h = rows(difDb(), "SELECT owner, next_owner FROM dif_handoffs");
  EXPECT_TRUE(h[0][0].isNull());
  EXPECT_EQ(h[0][1].textOr(), "bob");
}

// A prompt turn rewrites the summary of the run itself. The summary has a fixed set of members, so
// the ones the payload lacks appear as empty strings; opening again without a task returns the
// same run with that summary.
TEST_F(DifEventsTest, PromptTurnReplacesSummary) {
  json::Value r = events(R"({"type":"prompt_turn","payload":{"promptTurnId":"p1","status":"ok","taskId":"t"}})");
  EXPECT_EQ(r["dif"]["summary"], jsonLiteral(R"({"promptTurnId":"p1","workflowOperation":"","featureId":"","taskId":"t","status":"ok"})"));
  json::Value reused = must(rt().openDif(ctx(), P()));
  EXPECT_EQ(reused["dif"]["summary"]["promptTurnId"], "p1");
}

// A helper block degrades the run only when it names a helper and its status is something other
// than ok, in upper or lower case. The answer's own "degraded" describes this call, while the one
// inside "dif" is the state stored on the run.
TEST_F(DifEventsTest, HelperBlockDegradesTheRun) {
  json::Value r = events(R"({"type":"risk","helper":{"helperName":"h","status":"failed"}})");
  json::Value want = jsonLiteral(R"({"reason":"helper_failed","helperName":"h","helperStatus":"failed","freshness":"degraded"})");
  EXPECT_EQ(r["degraded"], want);
  EXPECT_EQ(r["dif"]["degraded"], want);
  EXPECT_EQ(must(rt().activeDif(ctx(), P()))["degraded"], want);
  // The first block has a good status and the second a failure without a name, so neither degrades
  // its call.
  for (const char* helper : {R"({"helperName":"h","status":"OK"})", R"({"status":"failed"})"}) {
    json::Value p = P(R"({"type":"risk"})");
    p["helper"] = jsonLiteral(helper);
    json::Value ok = must(rt().appendEvents(ctx(), p));
    EXPECT_EQ(ok["degraded"], jsonLiteral("{}")) << helper;
    // The stored state stays until a later degraded call replaces it.
    EXPECT_EQ(ok["dif"]["degraded"], want) << helper;
  }
}

// A fold that fails half-way leaves nothing behind: not the event, not the items
// before the failing one. Sent again once the fault is gone, the event is folded.
TEST_F(DifEventsTest, FailedFoldIsRolledBackAndRetried) {
  // This event opens the run first, so that there is an updated_at to compare after the failed
  // call.
  events(R"({"type":"risk"})");
  int64_t updated = count(difDb(), "SELECT updated_at FROM dif_runs");
  // The trigger aborts only on the summary "boom", which the batch puts in its second decision: d1
  // has been inserted by then, so its absence afterwards proves the rollback.
  ASSERT_TRUE(difDb().exec(ctx(),
                           "CREATE TRIGGER fail_decision BEFORE INSERT ON dif_decisions WHEN NEW.summary = 'boom'"
                           " BEGIN SELECT RAISE(ABORT, 'injected fold failure'); END"));
  const char* batch = R"({"events":[{"eventId":"f1","type":"decision","payload":{"decisions":[
      {"decisionId":"d1","summary":"one"},{"decisionId":"d2","summary":"boom"},{"decisionId":"d3"}]}}]})";
  auto r = rt().appendEvents(ctx(), P(batch));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "injected fold failure");
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_events WHERE event_id = 'f1'"), 0);
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_decisions"), 0);
  EXPECT_EQ(count(difDb(), "SELECT updated_at FROM dif_runs"), updated);

  ASSERT_TRUE(difDb().exec(ctx(), "DROP TRIGGER fail_decision"));
  json::Value ok = events(batch);
  // Had the event row survived the failure, this retry would be answered as a duplicate and its
  // three decisions would be lost for good.
  EXPECT_EQ(ok["events"][0]["deduped"], false);
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_decisions"), 3);
}

// The three events differ in what they leave out, so that each copied column shows its source or
// fallback. Members of the payload win over those of the call: b2 is filed under the task "other",
// b1 under "run-task".
TEST_F(DifEventsTest, BridgeCopiesNewEvents) {
  json::Value r = events(R"({"taskId":"run-task","runId":"R1","bridgeToZenk":true,"events":[
      {"eventId":"b1","type":"binding","payload":{"filePath":"src/a.ts","owaspTags":["A01"],"summary":" s "}},
      {"eventId":"b2","type":"evidence","payload":{"taskId":"other","referencedFiles":["x","y"],"status":"st",
        "degradedState":{"why":1},"riskTags":"no","rawArtifactRefs":[{"k":1}]}},
      {"eventId":"b3","type":"handoff","payload":{}}]})");
  for (const auto& e : r["events"]) EXPECT_EQ(e["bridgeStatus"], "stored") << e.dump();
  EXPECT_EQ(r["degraded"], jsonLiteral("{}"));
  auto got = rows(zenkDb(),
                  "SELECT event_id, dif_id, run_id, task_id, event_type, summary, referenced_files_json,"
                  " owasp_tags_json, risk_tags_json, degraded_state_json, raw_artifact_refs_json, feature_id"
                  " FROM zenk_dif_events ORDER BY event_id");
  // Rows come in the order b1, b2, b3, and the second index follows the SELECT list: 3 is the
  // task, 5 the summary, 6 the referenced files, 8 the risk tags and 11 the feature.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][1].textOr(), r["dif"]["difId"].get<std::string>());
  EXPECT_EQ(got[0][2].textOr(), "R1");
  EXPECT_EQ(got[0][3].textOr(), "run-task");
  EXPECT_EQ(got[0][5].textOr(), "s");
  // Without referencedFiles the event's own filePath becomes a list of one.
  EXPECT_EQ(got[0][6].textOr(), R"(["src/a.ts"])");
  EXPECT_EQ(got[0][7].textOr(), R"(["A01"])");
  EXPECT_EQ(got[1][3].textOr(), "other");
  // The summary falls back to the payload's status, and for b3, which has neither, to the event
  // type.
  EXPECT_EQ(got[1][5].textOr(), "st");
  EXPECT_EQ(got[1][6].textOr(), R"(["x","y"])");
  // The riskTags value "no" is not a list, so an empty list is stored in its place.
  EXPECT_EQ(got[1][8].textOr(), "[]");
  EXPECT_EQ(got[1][9].textOr(), R"({"why":1})");
  EXPECT_EQ(got[1][10].textOr(), R"([{"k":1}])");
  EXPECT_EQ(got[2][5].textOr(), "handoff");
  EXPECT_EQ(got[2][6].textOr(), "[]");
  // A missing feature is written as an empty string, not NULL, which is why both checks are
  // needed.
  EXPECT_FALSE(got[2][11].isNull());
  EXPECT_EQ(got[2][11].textOr(), "");

  // Duplicates are not copied again.
  r = events(R"({"taskId":"run-task","bridgeToZenk":true,"events":[{"eventId":"b1","type":"binding"}]})");
  EXPECT_EQ(r["events"][0]["bridgeStatus"], "skipped");
}

TEST_F(DifEventsTest, BridgeFailureDegradesButKeepsTheEvent) {
  // A directory where the memory database file should be.
  std::filesystem::create_directories(root() + "/.zenk/db/zenk_memory.sqlite3");
  // SQLite cannot open a directory as a database, so each copy fails while the run's own database
  // keeps working.
  json::Value r = events(R"({"bridgeToZenk":true,"events":[{"eventId":"x1","type":"risk"},{"eventId":"x2","type":"risk"}]})");
  for (const auto& e : r["events"]) {
    EXPECT_EQ(e["bridgeStatus"], "degraded");
    EXPECT_FALSE(e["bridgeReason"].get<std::string>().empty());
  }
  std::string reason = r["events"][1]["bridgeReason"];
  // The reason of a failed copy becomes the degraded state of the call and is stored on the run,
  // so a later activeDif still shows it.
  json::Value want = {{"reason", reason}, {"freshness", "degraded"}};
  EXPECT_EQ(r["degraded"], want);
  EXPECT_EQ(r["dif"]["degraded"], want);
  // Copying is kept apart from storing: its failure undoes neither the event rows nor the risks
  // folded from them.
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_events"), 2);
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_risks"), 2);
  EXPECT_EQ(must(rt().activeDif(ctx(), P()))["degraded"], want);
}

TEST_F(DifEventsTest, MemoryDatabaseGetsLateColumns) {
  std::filesystem::create_directories(root() + "/.zenk/db");
  {
    // The inner block ends the life of this handle before the runtime opens the same file.
    auto old = db::Database::openSqlite(root() + "/.zenk/db/zenk_memory.sqlite3");
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->exec(ctx(),
                             "CREATE TABLE zenk_dif_events (event_id TEXT PRIMARY KEY, dif_id TEXT NOT NULL,"
                             " event_type TEXT NOT NULL, summary TEXT NOT NULL,"
                             " referenced_files_json TEXT NOT NULL DEFAULT '[]',"
                             " risk_tags_json TEXT NOT NULL DEFAULT '[]', owasp_tags_json TEXT NOT NULL DEFAULT '[]',"
                             " degraded_state_json TEXT NOT NULL DEFAULT '{}',"
                             " raw_artifact_refs_json TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL,"
                             " updated_at INTEGER NOT NULL)"));
  }
  // The first bridged event makes the runtime open the memory database, which adds the four
  // missing columns before the copy is written.
  json::Value r = events(R"({"bridgeToZenk":true,"taskId":"t","type":"risk"})");
  EXPECT_EQ(r["events"][0]["bridgeStatus"], "stored");
  auto cols = rows(zenkDb(), "PRAGMA table_info(zenk_dif_events)");
  std::set<std::string> names;
  for (const auto& c : cols) names.insert(c["name"].textOr());
  for (const char* n : {"run_id", "feature_id", "task_id", "workflow_operation"}) EXPECT_EQ(names.count(n), 1u) << n;
  EXPECT_EQ(rows(zenkDb(), "SELECT task_id FROM zenk_dif_events")[0][0].textOr(), "t");
  // The older table is the program's own, before and after its late columns: the file
  // is kept, and a later process keeps it too.
  EXPECT_FALSE(std::filesystem::exists(root() + "/.zenk/db/zenk_memory.sqlite3.set-aside"));
  auto again = db::Database::openSqlite(root() + "/.zenk/db/zenk_memory.sqlite3");
  ASSERT_TRUE(again);
  auto foreign = db::foreignMemorySchema(ctx(), **again);
  ASSERT_TRUE(foreign) << foreign.error().text();
  // An empty inner value means that the schema is the program's own; otherwise it holds the
  // reason. GoogleTest evaluates the streamed message only on failure, so the second dereference
  // never touches an empty value.
  EXPECT_FALSE(*foreign) << **foreign;
}

}  // namespace
}  // namespace rerev::dif
