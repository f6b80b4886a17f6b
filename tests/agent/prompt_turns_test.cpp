#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "agent_fixture.h"
#include "common/text.h"

namespace rerev::agent {
namespace {

using testing::AgentTest;
using testing::jsonLiteral;

class PromptTurnsTest : public AgentTest {
 protected:
  json::Value persist(json::Value p) {
    p["repoRoot"] = root();
    if (!p.contains("room")) p["room"] = {{"roomKey", "al:api:main"}, {"branch", "main"}};
    return must(rt().persistPromptTurn(ctx(), p));
  }
  json::Value list(json::Value p = json::Value::object()) {
    p["repoRoot"] = root();
    if (!p.contains("room")) p["room"] = {{"roomKey", "al:api:main"}};
    return must(rt().listPromptTurns(ctx(), p));
  }
};

TEST_F(PromptTurnsTest, RoomAndRootRules) {
  auto r = rt().persistPromptTurn(ctx(), P());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "room is required for DIF-backed prompt turn persistence");
  json::Value blank = must(rt().persistPromptTurn(ctx(), jsonLiteral(R"({"room":{"roomKey":"r"},"promptTurnId":"p","status":"done"})")));
  EXPECT_EQ(blank, jsonLiteral(R"({"promptTurnId":"p","status":"done","stored":false})"));
  EXPECT_EQ(must(rt().listPromptTurns(ctx(), jsonLiteral("{}"))), jsonLiteral(R"({"items":[],"hasMore":false,"nextCursor":null})"));
  auto noRoot = rt().listPromptTurns(ctx(), jsonLiteral(R"({"room":{"roomKey":"r"}})"));
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().text(), "repoRoot is required");
}

TEST_F(PromptTurnsTest, StoredPayloadFoldAndBridge) {
  std::string longPrompt(300, 'x');
  json::Value r = persist({{"promptTurnId", "pt-1"},
                           {"taskId", "T"},
                           {"workflowPrompt", "  " + std::string(240, 'w') + "  "},
                           {"systemPrompt", longPrompt},
                           {"errorMessage", "boom"},
                           {"startedAt", nullptr},
                           {"started_at", 50},
                           {"finishedAt", 40},
                           {"files", jsonLiteral(R"(["src/a.ts",{"path":"b.ts","startLine":3},{"filePath":" "},5])")},
                           {"providerTrace", jsonLiteral(R"({"policy_blocked":1,"command":"run","prompt_tokens":9})")},
                           {"contextBundle", jsonLiteral(R"({"prompt_builder":{"workflowOperation":"pb"},"other":1})")}});
  EXPECT_EQ(r, jsonLiteral(R"({"promptTurnId":"pt-1","status":"pending","stored":true})"));
  auto got = rows(difDb(), "SELECT event_id, occurred_at, payload_json FROM dif_events");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0].textOr(), "pt-1");
  json::Value payload = jsonLiteral(got[0][2].textOr());
  EXPECT_EQ(payload.size(), 35u);
  EXPECT_EQ(payload["startedAt"], now()) << "a present null hides started_at";
  EXPECT_EQ(payload["finishedAt"], now());
  EXPECT_EQ(payload["durationMs"], 0);
  EXPECT_EQ(payload["workflowPromptExcerpt"], std::string(240, 'w'));
  EXPECT_EQ(payload["systemPromptExcerpt"], std::string(237, 'x') + "...");
  EXPECT_EQ(payload["userInputExcerpt"], std::string(240, 'w'));
  EXPECT_EQ(payload["assistantExcerpt"], "boom");
  EXPECT_EQ(payload["summary"], "prompt_turn");
  EXPECT_EQ(payload["referencedFiles"], jsonLiteral(R"([{"filePath":"src/a.ts"},{"filePath":"b.ts","startLine":3,"endLine":0}])"));
  EXPECT_EQ(payload["providerTrace"], jsonLiteral(R"({"finish_reason":"","prompt_tokens":9,"completion_tokens":0,"error_message":"",
      "command":"run","policy_blocked":1})"));
  EXPECT_EQ(payload["contextBundle"], jsonLiteral(R"({"workflow_operation":"","feature_id":"","task_id":"T",
      "prompt_builder":{"workflow_operation":"pb"}})"));
  EXPECT_EQ(payload["featureBranch"], "main");
  EXPECT_EQ(payload["storageMode"], "excerpt_only");
  // Folded into the run's summary and copied into the memory database.
  json::Value run = must(difRt().activeDif(ctx(), P()));
  EXPECT_EQ(run["dif"]["summary"]["promptTurnId"], "pt-1");
  EXPECT_EQ(run["dif"]["roomKey"], "al:api:main");
  auto copy = rows(memoryDb(), "SELECT summary, event_type FROM zenk_dif_events");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0][1].textOr(), "prompt_turn");
}

TEST_F(PromptTurnsTest, TurnsWithoutIdsAreAllKept) {
  for (int i = 0; i < 3; ++i) {
    advance(1);
    EXPECT_EQ(persist({{"userInput", "q" + std::to_string(i)}})["stored"], true);
  }
  auto ids = rows(difDb(), "SELECT event_id FROM dif_events");
  ASSERT_EQ(ids.size(), 3u);
  for (const auto& r : ids) EXPECT_TRUE(hasPrefix(r[0].textOr(), "evt-")) << r[0].textOr();
  // Same event id twice: one row, both answered as stored.
  EXPECT_EQ(persist({{"eventId", "e"}, {"userInput", "a"}})["stored"], true);
  EXPECT_EQ(persist({{"eventId", "e"}, {"userInput", "b"}})["stored"], true);
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM dif_events WHERE event_id = 'e'"), 1);
  // Listed with their event ids, which work as cursors.
  json::Value page = list({{"limit", 2}});
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["hasMore"], true);
  std::string cursor = page["nextCursor"];
  json::Value next = list({{"limit", 2}, {"beforePromptTurnId", cursor}});
  ASSERT_EQ(next["items"].size(), 2u);
  EXPECT_NE(next["items"][0]["prompt_turn"]["prompt_turn_id"], page["items"][0]["prompt_turn"]["prompt_turn_id"]);
}

TEST_F(PromptTurnsTest, ListingRecordsAndLimits) {
  persist({{"promptTurnId", "pt-1"},
           {"providerId", "prov"},
           {"promptTokens", 5},
           {"assistantOutput", "answer"},
           {"files", jsonLiteral(R"(["src/a.ts"])")},
           {"artifactTargets", jsonLiteral(R"([{"k":1},"x"])")},
           {"providerTrace", jsonLiteral(R"({"finish_reason":"stop","trace_format":"jsonl"})")}});
  json::Value page = list();
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["hasMore"], false);
  EXPECT_TRUE(page["nextCursor"].is_null());
  json::Value h = page["items"][0]["prompt_turn"];
  EXPECT_EQ(h.size(), 33u);
  EXPECT_EQ(h["prompt_turn_id"], "pt-1");
  EXPECT_EQ(h["assistant_output"], "answer");
  EXPECT_EQ(h["referenced_files"], jsonLiteral(R"([{"filePath":"src/a.ts","startLine":0,"endLine":0}])"));
  EXPECT_EQ(h["artifact_targets"], jsonLiteral(R"([{"k":1}])"));
  EXPECT_EQ(h["trace_format"], "jsonl");
  EXPECT_EQ(h["context_bundle_json"], R"({"feature_id":"","task_id":"","workflow_operation":""})");
  json::Value b = page["items"][0]["provider_turn_binding"];
  EXPECT_EQ(b["prompt_tokens"], 5);
  json::Value response = jsonLiteral(b["response_payload"].get<std::string>());
  EXPECT_EQ(response["prompt_tokens"], 0) << "the trace's count replaces the payload's";
  EXPECT_EQ(response["finish_reason"], "stop");

  for (int i = 0; i < 60; ++i) {
    advance(1);
    persist({{"promptTurnId", "x" + std::to_string(i)}});
  }
  for (auto [limit, want] : std::vector<std::pair<json::Value, size_t>>{
           {0, 20}, {-5, 20}, {51, 20}, {nullptr, 20}, {50, 50}, {"7", 7}}) {
    EXPECT_EQ(list({{"limit", limit}})["items"].size(), want) << limit.dump();
  }
  EXPECT_EQ(list({{"room", {{"roomKey", "other"}}}})["items"].size(), 0u);
  EXPECT_EQ(list({{"taskId", "none"}})["items"].size(), 0u);
  EXPECT_EQ(list({{"featureBranch", "main"}, {"limit", 50}})["items"].size(), 50u);
}

// Many turns share one time: paging on (time, event id) lists each exactly once.
TEST_F(PromptTurnsTest, PagingWithTiesAcrossManyPages) {
  std::set<std::string> stored;
  for (int i = 0; i < 95; ++i) {
    if (i % 10 == 0) advance(1);  // ten turns per millisecond
    std::string id = "pt-" + std::to_string(1000 + i);
    persist({{"promptTurnId", id}, {"eventId", "e-" + std::to_string(5000 - i)}});
    stored.insert(id);
  }
  std::set<std::string> seen;
  json::Value cursor = nullptr;
  int pages = 0;
  int64_t lastTime = INT64_MAX;
  while (true) {
    json::Value p = {{"limit", 7}};
    if (!cursor.is_null()) p["beforePromptTurnId"] = cursor;
    json::Value page = list(p);
    ++pages;
    ASSERT_LE(pages, 20) << "paging never ends";
    for (const auto& item : page["items"]) {
      std::string id = item["prompt_turn"]["prompt_turn_id"];
      EXPECT_TRUE(seen.insert(id).second) << "listed twice: " << id;
      int64_t t = item["prompt_turn"]["finished_at"];
      EXPECT_LE(t, lastTime);
      lastTime = t;
    }
    if (!page["hasMore"].get<bool>()) break;
    cursor = page["nextCursor"];
  }
  EXPECT_EQ(seen, stored);
  EXPECT_EQ(pages, 14);
  // A cursor that matches nothing lists the first page.
  EXPECT_EQ(list({{"beforePromptTurnId", "nope"}, {"limit", 3}})["items"][0]["prompt_turn"]["prompt_turn_id"],
            list({{"limit", 3}})["items"][0]["prompt_turn"]["prompt_turn_id"]);
}

// Any writer of the event log may store a turn, also one nested as deep as the reader
// takes values: it lists without a recursive copy of what it holds.
TEST_F(PromptTurnsTest, DeeplyNestedStoredTurnLists) {
  persist({{"promptTurnId", "pt-1"}});
  // The index over the payload would refuse it: SQLite reads JSON only so deep.
  ASSERT_TRUE(difDb().exec(ctx(), "DROP INDEX idx_dif_events_prompt_turn_id"));
  constexpr int kDepth = 9000;
  std::string deep;
  for (int i = 0; i < kDepth - 1; ++i) deep += R"({"a":)";
  deep += "{}" + std::string(kDepth - 1, '}');
  std::string payload = R"({"promptTurnId":"pt-deep","contextBundle":{"x":)" + deep + R"(},"artifactTargets":[)" +
                        deep + R"(],"providerTrace":{"invoked_tools":[)" + deep + "]}}";
  ASSERT_TRUE(difDb().exec(ctx(),
                           "INSERT INTO dif_events(event_id, dif_id, event_type, occurred_at, actor_json, payload_json,"
                           " created_at) SELECT 'e-deep', dif_id, 'prompt_turn', ?, '{}', ?, ? FROM dif_events"
                           " WHERE event_id = 'pt-1'",
                           {now() + 1, payload, now()}));
  json::Value page = list();
  ASSERT_EQ(page["items"].size(), 2u);
  json::Value& item = page["items"][0];
  EXPECT_EQ(item["prompt_turn"]["prompt_turn_id"], "pt-deep");
  EXPECT_EQ(json::nestingDepth(item["prompt_turn"]["artifact_targets"][0]), kDepth);
  auto bundle = json::parse(item["prompt_turn"]["context_bundle_json"].get<std::string>());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(json::nestingDepth(*bundle), kDepth + 1);
  auto response = json::parse(item["provider_turn_binding"]["response_payload"].get<std::string>());
  ASSERT_TRUE(response);
  EXPECT_EQ(json::nestingDepth((*response)["invoked_tools"]), kDepth + 1);
  EXPECT_EQ(json::nestingDepth((*response)["artifact_targets"]), kDepth + 1);
}

}  // namespace
}  // namespace rerev::agent
