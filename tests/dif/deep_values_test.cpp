// Values nested as deep as a request may carry them go through every path of the
// runtime (events, their fold, projections, retrieval, escalations) without the
// runtime recursing once per level: a copy made with the value's own copy constructor
// overflows the stack long before the reader's depth limit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dif_fixture.h"

namespace rerev::dif {
namespace {

using testing::DifTest;

// An array nested `depth` levels deep, built without recursion.
json::Value nested(int depth) {
  json::Value v = json::Value::array();
  for (int i = 1; i < depth; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// Deep enough that a recursive copy overflows, shallow enough that the parameters
// stay within the reader's limit around it.
constexpr int kDepth = json::kMaxStoredDepth - 16;

class DeepValuesTest : public DifTest {
 protected:
  // The test migrations index a member of every payload through SQLite's JSON reader,
  // which refuses texts nested deeper than it reads; without that index the database
  // keeps whatever the runtime stores.
  void SetUp() override {
    must(rt().openDif(ctx(), P()));
    ASSERT_TRUE(difDb().exec(ctx(), "DROP INDEX idx_dif_events_prompt_turn_id"));
  }
};

TEST_F(DeepValuesTest, EveryPathCopiesDeepValuesWithoutRecursion) {
  json::Value batch = P();
  batch["events"] = json::Value::array();
  for (const char* type : {"binding", "decision", "risk", "evidence", "handoff"}) {
    json::Value payload = {{"filePath", "a.ts"}, {"symbolName", "f"}, {"owner", "amy"}};
    payload["metadata"] = {{"d", nested(kDepth)}};
    payload["referencedFiles"] = json::Value::array({"a.ts"});
    json::Value event = {{"type", type}};
    event["actor"] = {{"d", nested(kDepth)}};
    event["payload"] = std::move(payload);
    batch["events"].push_back(std::move(event));
  }
  json::Value r = must(rt().appendEvents(ctx(), batch));
  EXPECT_EQ(r["acceptedCount"], 5);

  // The single event of the request itself, with a deep time that reads as none.
  json::Value single = P(R"({"type":"decision","payload":{"decisionId":"d-single"}})");
  single["occurredAt"] = nested(kDepth);
  single["payload"]["metadata"] = {{"d", nested(kDepth)}};
  r = must(rt().appendEvents(ctx(), single));
  EXPECT_GT(r["events"][0]["occurredAt"].get<int64_t>(), 0);

  for (const char* kind : {"file", "symbol", "repo", "handoffs"}) {
    json::Value p = P(R"({"filePath":"a.ts","symbolName":"f"})");
    json::Value served = must(rt().project(ctx(), p, kind));
    EXPECT_EQ(served["projectionVersion"], 1) << kind;
  }
  json::Value file = must(rt().project(ctx(), P(R"({"filePath":"a.ts"})"), "file"));
  EXPECT_EQ(file["payload"]["bindingCount"], 1);
  EXPECT_EQ(file["payload"]["evidence"].size(), 1u);
  EXPECT_EQ(json::nestingDepth(file["payload"]["bindings"][0]["metadata"]["d"]), kDepth);
  EXPECT_EQ(json::nestingDepth(file["payload"]["decisions"][0]["metadata"]["d"]), kDepth);

  json::Value resolved = must(rt().retrievalResolve(ctx(), P(R"({"filePath":"a.ts","symbolName":"f"})")));
  EXPECT_EQ(resolved["fileProjection"]["payload"]["bindingCount"], 1);
  EXPECT_EQ(resolved["symbolProjection"]["payload"]["bindingCount"], 1);

  json::Value esc = P(R"({"escalationId":"esc-deep"})");
  esc["scope"] = {{"d", nested(kDepth)}};
  esc["requester"] = {{"d", nested(kDepth)}};
  esc["followUp"] = {{"d", nested(kDepth)}};
  json::Value answered = must(rt().escalateRead(ctx(), esc));
  EXPECT_EQ(json::nestingDepth(answered["scope"]["d"]), kDepth);
  EXPECT_EQ(json::nestingDepth(answered["followUp"]["d"]), kDepth);
  EXPECT_EQ(count(difDb(), "SELECT COUNT(*) FROM read_escalations WHERE escalation_id = 'esc-deep'"), 1);
}

}  // namespace
}  // namespace rerev::dif
