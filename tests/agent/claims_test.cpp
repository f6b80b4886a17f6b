#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "common/text.h"
#include "db/handle.h"
#include "db/identity.h"

namespace rerev::agent {
namespace {

using testing::AgentTest;
using testing::jsonLiteral;

class ClaimsTest : public AgentTest {
 protected:
  // A claim by `client` (through its agent session) of lines of a file.
  json::Value claim(const std::string& client, const std::string& file, int64_t start, int64_t end,
                    const std::string& room = "al:api:main") {
    json::Value p = P();
    p["room"] = {{"roomKey", room}, {"branch", "main"}};
    p["agentSession"] = {{"clientId", client}, {"agentId", "agent-" + client}};
    p["filePath"] = file;
    p["startLine"] = start;
    p["endLine"] = end;
    p["implementationSessionId"] = "impl-" + client;
    advance(1);
    return must(rt().claimRegion(ctx(), p));
  }
};

TEST_F(ClaimsTest, NullWithoutWhatAClaimNeeds) {
  for (const char* text : {R"({})", R"({"room":null})", R"({"room":"x"})", R"({"room":{}})"}) {
    json::Value p = P(text);
    p["filePath"] = "a.ts";
    p["implementationSessionId"] = "i";
    p["ownershipToken"] = "t";
    EXPECT_TRUE(must(rt().claimRegion(ctx(), p)).is_null()) << text;
    EXPECT_TRUE(must(rt().releaseRegion(ctx(), p)).is_null()) << text;
    EXPECT_TRUE(must(rt().registerSession(ctx(), p)).is_null()) << text;
  }
  EXPECT_TRUE(must(rt().claimRegion(ctx(), P(R"({"room":{"x":1},"filePath":" ","implementationSessionId":"i"})"))).is_null());
  EXPECT_TRUE(must(rt().claimRegion(ctx(), P(R"({"room":{"x":1},"filePath":"a","implementationSessionId":""})"))).is_null());
  EXPECT_TRUE(must(rt().releaseRegion(ctx(), P(R"({"room":{"x":1},"ownershipToken":" "})"))).is_null());
  // A room with only unrelated members counts as present.
  EXPECT_FALSE(must(rt().claimRegion(ctx(), P(R"({"room":{"x":1},"filePath":"a","implementationSessionId":"i"})"))).is_null());
}

TEST_F(ClaimsTest, LinesAreClampedAndOrdered) {
  struct Case {
    int64_t start, end, wantStart, wantEnd;
  };
  for (const Case& c : {Case{0, 0, 1, 1}, Case{10, 3, 3, 10}, Case{5, 0, 5, 5}, Case{-4, 2, 1, 2}}) {
    json::Value r = claim("c", "f" + std::to_string(c.start) + ".ts", c.start, c.end);
    EXPECT_EQ(r["claim"]["startLine"], c.wantStart);
    EXPECT_EQ(r["claim"]["endLine"], c.wantEnd);
  }
}

TEST_F(ClaimsTest, OverlappingAndAdjacentClaimsOfTwoAgents) {
  json::Value a = claim("agent-a", "src/a.ts", 10, 20);
  ASSERT_EQ(a["ok"], true);
  EXPECT_EQ(a["degraded"], false);
  EXPECT_EQ(a["ownershipToken"].get<std::string>().size(), 32u);
  EXPECT_EQ(a["claim"]["source"], "local-daemon");
  EXPECT_EQ(a["claim"]["expiresAt"], now() + 300000);

  json::Value shared = claim("agent-b", "src/a.ts", 20, 30);
  EXPECT_EQ(shared, jsonLiteral(R"({"ok":false,"degraded":false,"blocker":{"code":"claim_conflict",
      "message":"Region already claimed by agent-a for src/a.ts:20-30."}})"));
  EXPECT_EQ(claim("agent-b", "src/a.ts", 21, 30)["ok"], true) << "adjacent lines do not conflict";
  EXPECT_EQ(claim("agent-b", "src/a.ts", 1, 9)["ok"], true);
  EXPECT_EQ(claim("agent-a", "src/a.ts", 12, 18)["ok"], true) << "own claims never block";
  EXPECT_EQ(claim("agent-b", "./src/a.ts", 10, 20)["ok"], true) << "paths compare as texts";
  EXPECT_EQ(claim("agent-b", "src/a.ts", 10, 20, "al:api:other")["ok"], true) << "other room";
  EXPECT_EQ(count(memoryDb(), "SELECT COUNT(*) FROM zenk_region_claims"), 6);
}

TEST_F(ClaimsTest, BlockerNamesTheRequestedLinesAndAnAnonymousHolder) {
  claim("agent-a", "src/a.ts", 3, 10);
  EXPECT_EQ(claim("agent-b", "src/a.ts", 6, 5)["blocker"]["message"],
            "Region already claimed by agent-a for src/a.ts:5-6.");
  ASSERT_TRUE(memoryDb().exec(ctx(),
                              "INSERT INTO zenk_region_claims VALUES('tok', 'al:api:main', '', '', 'b.ts', 1, 5, '',"
                              " '', '', '', ?, ?, ?)",
                              {now(), now(), now() + 1000}));
  EXPECT_EQ(claim("agent-b", "b.ts", 2, 2)["blocker"]["message"], "Region already claimed by another_agent for b.ts:2-2.");
}

TEST_F(ClaimsTest, AgentsWithoutSessionsShareTheRoomKey) {
  json::Value p = P(R"({"room":{"roomKey":"al:api:main"},"filePath":"a.ts","startLine":1,"endLine":5,"implementationSessionId":"one"})");
  ASSERT_EQ(must(rt().claimRegion(ctx(), p))["ok"], true);
  advance(1);
  p["implementationSessionId"] = "two";
  EXPECT_EQ(must(rt().claimRegion(ctx(), p))["ok"], true);
  EXPECT_EQ(rows(memoryDb(), "SELECT DISTINCT client_id FROM zenk_region_claims").size(), 1u);
}

TEST_F(ClaimsTest, ClaimsExpire) {
  claim("agent-a", "a.ts", 1, 5);  // taken at now(), expires at now() + 300000
  advance(300000 - 1);             // the claim helper adds 1 ms more: exactly at expiry
  EXPECT_EQ(claim("agent-b", "a.ts", 1, 1)["ok"], false) << "expiring in this millisecond still blocks";
  advance(0);
  EXPECT_EQ(claim("agent-b", "a.ts", 2, 2)["ok"], true) << "one millisecond later it is gone";
}

TEST_F(ClaimsTest, ReleaseNeedsTokenAndRoom) {
  json::Value a = claim("agent-a", "a.ts", 1, 5);
  std::string token = a["ownershipToken"];
  json::Value p = P(R"({"room":{"roomKey":"al:api:other"}})");
  p["ownershipToken"] = " " + token + " ";
  EXPECT_EQ(must(rt().releaseRegion(ctx(), p))["released"], false);
  p["room"]["roomKey"] = "al:api:main";
  json::Value r = must(rt().releaseRegion(ctx(), p));
  EXPECT_EQ(r["released"], true);
  EXPECT_EQ(r["release"], (json::Value{{"source", "local-daemon"}, {"ownershipToken", token}}));
  EXPECT_EQ(must(rt().releaseRegion(ctx(), p))["released"], false);
  EXPECT_EQ(claim("agent-b", "a.ts", 1, 5)["ok"], true);
}

TEST_F(ClaimsTest, SameClaimInTheSameMillisecondCollides) {
  json::Value p = P(R"({"room":{"roomKey":"r"},"filePath":"a.ts","implementationSessionId":"i"})");
  ASSERT_TRUE(must(rt().claimRegion(ctx(), p))["ok"]);
  auto again = rt().claimRegion(ctx(), p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(contains(again.error().text(), "UNIQUE")) << again.error().text();
}

TEST_F(ClaimsTest, RegisterSession) {
  json::Value p = P(R"({"room":{"roomKey":"al:api:feat:x","authorTag":"al","branch":"feat:x"},"taskId":" T1 ",
                        "workflowOperation":"task_execute"})");
  json::Value s = must(rt().registerSession(ctx(), p));
  ASSERT_EQ(s.size(), 14u);
  std::string device = db::identityKey({root(), "zenk", "device"}).substr(0, 12);
  EXPECT_EQ(s["deviceId"], device);
  EXPECT_EQ(s["clientId"], "zenk:al:api:feat:x:zenk:T1:" + device);
  EXPECT_EQ(s["agentId"], db::identityKey({"al:api:feat:x", "zenk", "", "T1", ""}));
  EXPECT_EQ(s["owner"], "al");
  EXPECT_EQ(s["platform"], "zenk_extension");
  EXPECT_EQ(s["featureBranch"], "feat:x");
  EXPECT_EQ(s["workspaceRoot"], root());
  EXPECT_EQ(s["registeredAt"], now());

  int64_t first = now();
  advance(500);
  p["featureBranch"] = "other";
  json::Value again = must(rt().registerSession(ctx(), p));
  EXPECT_EQ(again["registeredAt"], now());
  auto row = rows(memoryDb(), "SELECT registered_at, updated_at, feature_branch, degraded FROM zenk_agent_sessions");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0].intOr(), first);
  EXPECT_EQ(row[0][1].intOr(), now());
  EXPECT_EQ(row[0][2].textOr(), "other");
  EXPECT_EQ(row[0][3].intOr(), 0);
}

}  // namespace
}  // namespace rerev::agent
