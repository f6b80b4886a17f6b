/*
 * Checks the views the runtime derives from a run's folded rows, and the two calls built around
 * them, retrievalResolve and escalateRead. Events are appended first, then project filters the
 * run's rows for a file, a symbol, the whole repository or the handoffs, and records a versioned
 * checkpoint for that target. The version moves when the run has gained events since the last
 * projection, not when the payload differs. Projecting needs an existing run, whereas appending
 * events or escalating a read opens one.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "dif_fixture.h"

namespace rerev::dif {
namespace {

using testing::DifTest;
using testing::jsonLiteral;

class DifProjectionTest : public DifTest {
 protected:
  json::Value events(std::string_view text) { return must(rt().appendEvents(ctx(), P(text))); }
  // The kind comes first here because repo and handoffs need no further params; project itself
  // takes it last.
  json::Value proj(std::string_view kind, std::string_view text = "{}") { return must(rt().project(ctx(), P(text), kind)); }

  // A realistic turn: bindings on two files and a symbol, a decision, a risk, evidence
  // referencing files in both forms, a handoff.
  void seed() {
    // Later checks count on these figures: src/a.ts has two live bindings, src/b.ts has one,
    // symbol f is on b1 only, and b4 has no file at all. The five events unfold into ten items.
    events(R"({"events":[
      {"eventId":"e1","type":"binding","payload":{"bindings":[
        {"bindingId":"b1","filePath":"src/a.ts","symbolName":"f","region":{"startLine":3,"endLine":9}},
        {"bindingId":"b2","filePath":"src/a.ts"},
        {"bindingId":"b3","filePath":"src/b.ts"},
        {"bindingId":"b4","symbolName":"g"}]}},
      {"eventId":"e2","type":"decision","payload":{"decisionId":"d1","decisionKey":"use-x","summary":"Use X","metadata":{"why":"fast"}}},
      {"eventId":"e3","type":"risk","payload":{"riskId":"r1","severity":"high","owaspTags":["A03"]}},
      {"eventId":"e4","type":"evidence","payload":{"evidence":[
        {"evidenceId":"v1","referencedFiles":["src/a.ts"]},
        {"evidenceId":"v2","referencedFiles":[{"path":"src/a.ts"},"src/b.ts"]},
        {"evidenceId":"v3","referencedFiles":[{"filePath":"src/b.ts"},"src/a.ts"]}]}},
      {"eventId":"e5","type":"handoff","payload":{"handoffId":"h1","owner":"amy","nextOwner":"bo","summary":"over"}}]})");
  }
};

TEST_F(DifProjectionTest, FileProjectionAfterATurn) {
  seed();
  json::Value r = proj("file", R"({"filePath":"src/a.ts"})");
  EXPECT_EQ(r["projectionKind"], "file");
  EXPECT_EQ(r["projectionTarget"], "src/a.ts");
  // The first projection of a target starts at version 1.
  EXPECT_EQ(r["projectionVersion"], 1);
  // The source counts stored events, five here, and not the ten items folded from them.
  EXPECT_EQ(r["source"], jsonLiteral(R"({"source":"local_dif_projection","sourceEventCount":5})"));
  EXPECT_EQ(r["degraded"], jsonLiteral("{}"));
  EXPECT_EQ(r["freshness"]["status"], "fresh");
  EXPECT_EQ(r["activeDif"]["difId"], r["difId"]);
  json::Value p = r["payload"];
  EXPECT_EQ(p["bindingCount"], 2);
  ASSERT_EQ(p["bindings"].size(), 2u);
  // The order of the two bindings is not part of the contract, so b1 is picked by its id.
  json::Value b1 = p["bindings"][0]["bindingId"] == "b1" ? p["bindings"][0] : p["bindings"][1];
  // With both a path and a symbol the path becomes the binding's key. Members that were not sent
  // are present with empty values.
  EXPECT_EQ(b1, jsonLiteral(R"({"bindingId":"b1","type":"file","bindingKey":"src/a.ts","filePath":"src/a.ts","symbolName":"f",
                      "region":{"startLine":3,"endLine":9},"taskId":"","metadata":{}})"));
  // Evidence is filtered by file. Once a list holds an object, its plain strings are ignored: v2
  // matches by the object's path, while v3 names src/a.ts only as a string beside an object for
  // src/b.ts and is left out. Sorting makes the comparison independent of row order.
  std::vector<std::string> evidence;
  for (const auto& e : p["evidence"]) evidence.push_back(e["evidenceId"]);
  std::sort(evidence.begin(), evidence.end());
  EXPECT_EQ(evidence, (std::vector<std::string>{"v1", "v2"}));  // v3 matches through its objects only
  // Decisions, risks and handoffs are not filtered by file: none of these names src/a.ts, yet the
  // projection carries them as context of the run.
  EXPECT_EQ(p["decisions"][0]["metadata"], jsonLiteral(R"({"why":"fast"})"));
  EXPECT_EQ(p["risks"][0]["owaspTags"], jsonLiteral(R"(["A03"])"));
  EXPECT_EQ(p["handoffs"][0]["nextOwner"], "bo");

  // Nothing changed: same version. A new event: the next version, even with the same payload.
  EXPECT_EQ(proj("file", R"({"filePath":"src/a.ts"})")["projectionVersion"], 1);
  // The same risk is sent without an eventId, so it is stored as a new event while r1 is merely
  // written over.
  events(R"({"type":"risk","payload":{"riskId":"r1","severity":"high","owaspTags":["A03"]}})");
  json::Value again = proj("file", R"({"filePath":"src/a.ts"})");
  EXPECT_EQ(again["projectionVersion"], 2);
  EXPECT_GE(again["freshness"]["refreshedAt"].get<int64_t>(), r["freshness"]["refreshedAt"].get<int64_t>());
  // Asking again without a new event in between leaves the version at 2: reading alone does not
  // raise it.
  EXPECT_EQ(proj("file", R"({"filePath":"src/a.ts"})")["projectionVersion"], 2);
}

TEST_F(DifProjectionTest, EmptyFileProjectionIsDegradedFresh) {
  seed();
  // Paths are compared as written, so "./src/a.ts" does not find the bindings of "src/a.ts" and
  // becomes a target of its own.
  json::Value r = proj("file", R"({"filePath":"./src/a.ts"})");
  EXPECT_EQ(r["payload"]["bindings"].dump(), "[]");
  EXPECT_EQ(r["payload"]["bindingCount"], 0);
  // Finding nothing is a valid answer, not an error: the reason says what is missing, while the
  // freshness stays "fresh" because the projection itself is up to date.
  EXPECT_EQ(r["degraded"], jsonLiteral(R"({"reason":"no_file_bindings","freshness":"fresh"})"));
  EXPECT_EQ(r["freshness"]["status"], "fresh");
  // A checkpoint's key is the run's id, the kind and the target joined by colons.
  auto cp = rows(difDb(), "SELECT degraded_reason, version FROM projection_checkpoints WHERE projection_key = ?",
                 {r["difId"].get<std::string>() + ":file:./src/a.ts"});
  ASSERT_EQ(cp.size(), 1u);
  EXPECT_EQ(cp[0][0].textOr(), "no_file_bindings");
  EXPECT_EQ(cp[0][1].intOr(), 1);
}

TEST_F(DifProjectionTest, SymbolRepoAndHandoffs) {
  seed();
  json::Value s = proj("symbol", R"({"symbolName":"f"})");
  EXPECT_EQ(s["payload"]["bindingCount"], 1);
  // The symbol view leaves the evidence member out altogether instead of sending an empty list.
  EXPECT_FALSE(s["payload"].contains("evidence"));
  EXPECT_EQ(proj("symbol", R"({"symbolName":"zz"})")["degraded"]["reason"], "no_symbol_bindings");

  // Heat map: score descending, then path ascending; deleted bindings do not count.
  events(R"({"type":"binding","payload":{"bindings":[{"bindingId":"c1","filePath":"src/c.ts"},
      {"bindingId":"c2","filePath":"src/c.ts"},{"bindingId":"b3","filePath":"src/b.ts","deleted":true}]}})");
  // Now src/a.ts and src/c.ts have two live bindings each and the path breaks the tie. The only
  // binding of src/b.ts was b3, deleted just above, so the file drops out of the map rather than
  // showing a score of 0.
  json::Value repo = proj("repo");
  EXPECT_EQ(repo["projectionTarget"], "*");
  EXPECT_EQ(repo["payload"]["repoHeatmap"], jsonLiteral(R"([{"filePath":"src/a.ts","score":2},{"filePath":"src/c.ts","score":2}])"));
  EXPECT_EQ(repo["payload"]["evidence"].size(), 3u);

  json::Value h = proj("handoffs");
  EXPECT_EQ(h["payload"]["handoffCount"], 1);
  // The two times come from the clock, so they are copied from the answer into the expected value;
  // the other members are compared exactly.
  EXPECT_EQ(h["payload"]["handoffs"][0], jsonLiteral(R"({"handoffId":"h1","owner":"amy","nextOwner":"bo","summary":"over",
      "metadata":{},"createdAt":)" + std::to_string(h["payload"]["handoffs"][0]["createdAt"].get<int64_t>()) +
      R"(,"updatedAt":)" + std::to_string(h["payload"]["handoffs"][0]["updatedAt"].get<int64_t>()) + "}"));
}

TEST_F(DifProjectionTest, EmptyRunAndErrors) {
  // Nothing has opened a run yet, and project does not open one: it reports that no row was found.
  auto none = rt().project(ctx(), P(), "repo");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::kNoRows));
  auto missing = rt().project(ctx(), P(R"({"difId":"dif-nope"})"), "file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::kNoRows)) << "the run is resolved before the file path is checked";

  // With a run in place the lookup succeeds, and the checks of the target and the kind are
  // reached.
  must(rt().openDif(ctx(), P()));
  auto noFile = rt().project(ctx(), P(), "file");
  ASSERT_FALSE(noFile);
  EXPECT_EQ(noFile.error().text(), "filePath is required");
  auto noSymbol = rt().project(ctx(), P(), "symbol");
  ASSERT_FALSE(noSymbol);
  EXPECT_EQ(noSymbol.error().text(), "symbolName is required");
  auto bad = rt().project(ctx(), P(), "tree");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported projection kind \"tree\"");
  // Over a run without events these views still answer, each with its own reason for being empty.
  EXPECT_EQ(proj("repo")["degraded"]["reason"], "no_repo_bindings");
  EXPECT_EQ(proj("handoffs")["degraded"]["reason"], "no_handoffs");
}

TEST_F(DifProjectionTest, InactiveRunIsProjectedById) {
  seed();
  std::string old = must(rt().activeDif(ctx(), P()))["dif"]["difId"];
  // Opening a run for another task makes that one active and leaves the seeded run inactive,
  // though still readable by its id.
  must(rt().openDif(ctx(), P(R"({"taskId":"next"})")));
  json::Value p = P(R"({"filePath":"src/a.ts"})");
  p["difId"] = old;
  json::Value r = must(rt().project(ctx(), p, "file"));
  EXPECT_EQ(r["difId"], old);
  // Despite its name, this member describes the projected run, so its flag can be false.
  EXPECT_EQ(r["activeDif"]["active"], false);
  EXPECT_EQ(r["payload"]["bindingCount"], 2);
}

TEST_F(DifProjectionTest, RetrievalResolve) {
  seed();
  // With neither file nor symbol only the repository and handoff views are built, which leaves two
  // checkpoints.
  json::Value r = must(rt().retrievalResolve(ctx(), P()));
  EXPECT_FALSE(r.contains("fileProjection"));
  EXPECT_FALSE(r.contains("symbolProjection"));
  EXPECT_EQ(r["rawReadsImplicit"], false);
  EXPECT_EQ(r["degraded"], jsonLiteral("{}"));
  EXPECT_EQ(r["repoProjection"]["projectionKind"], "repo");
  EXPECT_EQ(r["handoffsProjection"]["projectionKind"], "handoffs");
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM projection_checkpoints"), 2);

  r = must(rt().retrievalResolve(
      ctx(), P(R"({"filePath":"src/a.ts","symbolName":"f","helper":{"helperName":"idx","status":"failed"}})")));
  EXPECT_EQ(r["fileProjection"]["payload"]["bindingCount"], 2);
  EXPECT_EQ(r["symbolProjection"]["payload"]["bindingCount"], 1);
  EXPECT_EQ(r["degraded"], jsonLiteral(R"({"reason":"helper_failed","helperName":"idx","helperStatus":"failed","freshness":"degraded"})"));
  // The file and symbol views add two checkpoints; the repository and handoff views reuse their
  // rows, so the total is four and not six.
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM projection_checkpoints"), 4);

  // An unknown run fails the whole call instead of giving an answer with some views missing.
  auto unknown = rt().retrievalResolve(ctx(), P(R"({"difId":"dif-nope"})"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrorKind::kNoRows));
}

TEST_F(DifProjectionTest, ReadEscalation) {
  // Escalating without any params shows the defaults: a generated id, a scope built from an empty
  // path and symbol, a stock reason and an empty actor.
  json::Value r = must(rt().escalateRead(ctx(), P()));
  EXPECT_TRUE(hasPrefix(r["escalationId"].get<std::string>(), "esc-"));
  EXPECT_EQ(r["stored"], true);
  EXPECT_EQ(r["scope"], jsonLiteral(R"({"filePath":"","symbolName":""})"));
  EXPECT_EQ(r["followUp"], jsonLiteral("{}"));
  EXPECT_EQ(r["difId"], must(rt().activeDif(ctx(), P()))["dif"]["difId"]) << "a run is created";
  auto row = rows(difDb(), "SELECT scope_json, reason, requester_json FROM read_escalations");
  EXPECT_EQ(row[0][0].textOr(), R"({"filePath":"","symbolName":""})");
  EXPECT_EQ(row[0][1].textOr(), "projection_insufficient");
  EXPECT_EQ(row[0][2].textOr(), R"({"actor":""})");
  // The escalation is also logged as an event of the run, which is what moves later projections to
  // a new version.
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_events WHERE event_type = 'read_escalation'"), 1);

  // Same escalation again: one row, the second scope, the first creation time; the
  // requester of the call is kept although the event's fold does not carry it.
  json::Value a = must(rt().escalateRead(
      ctx(), P(R"({"escalationId":"esc-1","eventId":"ev-1","scope":{},"filePath":"a.ts","requester":{"who":"me"}})")));
  // An empty scope object counts as none, so the scope is built from the filePath and symbolName
  // of the call.
  EXPECT_EQ(a["scope"], jsonLiteral(R"({"filePath":"a.ts","symbolName":""})"));
  int64_t created = count(difDb(), "SELECT created_at FROM read_escalations WHERE escalation_id = 'esc-1'");
  // The scope given here is not empty, so it is stored as sent, without a filePath added. The
  // repeated event id makes the event a duplicate, yet the escalation's row still takes the new
  // scope and reason.
  json::Value b = must(rt().escalateRead(
      ctx(), P(R"({"escalationId":"esc-1","eventId":"ev-1","scope":{"symbolName":"g"},"reason":"more","followUp":{"n":1}})")));
  EXPECT_EQ(b["followUp"], jsonLiteral(R"({"n":1})"));
  auto got = rows(difDb(), "SELECT scope_json, reason, created_at, requester_json FROM read_escalations WHERE escalation_id = 'esc-1'");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0].textOr(), R"({"symbolName":"g"})");
  EXPECT_EQ(got[0][1].textOr(), "more");
  EXPECT_EQ(got[0][2].intOr(), created);
  // This call sent no requester, so the default replaces the one from the first call instead of
  // leaving it in place.
  EXPECT_EQ(got[0][3].textOr(), R"({"actor":""})");
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_events WHERE event_id = 'ev-1'"), 1);

  // An escalation id first used in another run keeps that run on its row.
  std::string first = b["difId"];
  // The other task opens a second run, and the answer names that run.
  json::Value other = must(rt().escalateRead(ctx(), P(R"({"escalationId":"esc-1","taskId":"other"})")));
  EXPECT_NE(other["difId"], first);
  EXPECT_EQ(rows(difDb(), "SELECT dif_id FROM read_escalations WHERE escalation_id = 'esc-1'")[0][0].textOr(), first);
}

}  // namespace
}  // namespace rerev::dif
