// The seven CI methods as the host meets them: JSON-RPC lines to the daemon process,
// with proxy variables that point at a dead port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ci_session.h"
#include "fake_http_server.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

using ci::testing::answerJson;
using ci::testing::FakeServer;
using ci::testing::CiSession;
using ci::testing::deadProxies;
using testing::TempDir;

class CiMethodsDaemon : public ::testing::Test {
 protected:
  CiSession s_{deadProxies()};
};

TEST_F(CiMethodsDaemon, WorkflowFilesByNameAndAlias) {
  TempDir dir;
  json::Value config = {{"kind", "nightly-full"},     {"workflowName", "Nightly"}, {"runnerLabels", {"a", "b"}},
                        {"pythonVersion", "3.11"},    {"nodeVersion", "20"},       {"workflowDispatch", false},
                        {"scheduleCron", "0 1 * * *"}, {"mainCommand", "make all"}};
  json::Value rendered = s_.result("ci.workflowRender", json::Value{{"config", config}});
  ASSERT_TRUE(rendered.contains("yaml"));
  EXPECT_EQ(rendered.size(), 1u);
  EXPECT_EQ(rendered["yaml"].get<std::string>().rfind("# zenk-managed-workflow: nightly-full@v1\nname: Nightly\n", 0),
            0u);
  EXPECT_EQ(s_.result("ciWorkflowRender", json::Value{{"config", config}}), rendered);

  json::Value saved = s_.result("ci.workflowSave", json::Value{{"workspaceRoot", dir.path()}, {"config", config}});
  EXPECT_EQ(saved, json::Value({{"saved", true}, {"path", dir.path() + "/.github/workflows/ci-nightly-full.yml"}}));
  EXPECT_EQ(s_.errorData("ciWorkflowSave", json::Value{{"workspaceRoot", dir.path()}, {"config", {{"kind", "x"}}}}),
            "unknown workflow kind: x");

  json::Value state = s_.result("ci.workflowDiscover", json::Value{{"workspaceRoot", dir.path()}});
  ASSERT_EQ(state["managedWorkflows"].size(), 3u);
  json::Value nightly = state["managedWorkflows"][1];
  EXPECT_EQ(nightly["presence"], "managed");
  EXPECT_EQ(nightly["config"]["runnerLabels"], json::Value({"a", "b"}));
  EXPECT_EQ(nightly["config"]["scheduleCron"], "0 1 * * *");
  EXPECT_EQ(nightly["config"]["workflowDispatch"], false);
  EXPECT_FALSE(nightly["config"].contains("goVersion"));
  EXPECT_EQ(state["managedWorkflows"][0]["config"]["goVersion"], "1.25");  // the missing pr-main's defaults
  EXPECT_EQ(state["externalWorkflows"], json::Value::array());
  EXPECT_EQ(s_.result("ciWorkflowDiscover", json::Value{{"workspaceRoot", dir.path()}}), state);

  EXPECT_EQ(s_.result("ci.workflowDelete", json::Value{{"path", nightly["absolutePath"]}}),
            json::Value({{"deleted", true}}));
  EXPECT_EQ(s_.result("ciWorkflowDelete", json::Value{{"path", nightly["absolutePath"]}}),
            json::Value({{"deleted", false}}));
  EXPECT_NE(s_.errorData("ci.workflowDelete", json::Value{{"path", dir.file("notes.yml")}}), "");
}

TEST_F(CiMethodsDaemon, RunsThroughTheLoopbackServer) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") return answerJson(res, 200, R"({"runs":[{"id":1}],"count":1})");
    if (req.method == "DELETE") return answerJson(res, 404, " gone ");
    answerJson(res, 201, R"({"reported":true})");
  });
  json::Value where = {{"serverBaseUrl", server.base()}, {"accessToken", "t"}, {"owner", "o"}, {"repo", "r"}};
  json::Value list = where;
  list["limit"] = 3;
  list["sync"] = true;
  EXPECT_EQ(s_.result("ci.runList", list), json::Value::parse(R"({"count":1,"runs":[{"id":1}]})"));
  EXPECT_EQ(s_.result("ciRunList", list), json::Value::parse(R"({"count":1,"runs":[{"id":1}]})"));
  EXPECT_EQ(server.seen()[0].target, "/api/repos/o/r/ci/runs?branch=&limit=3&sync=1");

  json::Value del = where;
  del["runId"] = "9";
  EXPECT_EQ(s_.errorData("ci.runDelete", del), "DELETE " + server.base() + "/api/repos/o/r/ci/runs/9 failed (404): gone");
  EXPECT_EQ(s_.errorData("ciRunDelete", del), "DELETE " + server.base() + "/api/repos/o/r/ci/runs/9 failed (404): gone");

  json::Value report = where;
  report["runId"] = "9";
  report["featureId"] = "f";
  report["summary"] = "all green";
  report["run"] = {{"conclusion", "success"}};
  EXPECT_EQ(s_.result("ci.runReport", report), json::Value({{"reported", true}}));
  EXPECT_EQ(s_.result("ciRunReport", report), json::Value({{"reported", true}}));
  EXPECT_EQ(json::Value::parse(server.seen().back().body),
            json::Value::parse(R"({"featureId":"f","summary":"all green","taskId":null})"));

  // The stderr of the daemon never carries the token.
  EXPECT_EQ(s_.daemon().stderrText().find("Bearer"), std::string::npos);
}

}  // namespace
}  // namespace rerev
