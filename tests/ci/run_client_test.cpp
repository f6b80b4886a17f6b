// The CI run client against a real HTTP server on 127.0.0.1 that records every
// request and answers as each test scripts it. Proxy variables point at a dead port
// throughout: loopback requests must never go through them.
#include "ci/run_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "common/record.h"
#include "fake_http_server.h"
#include "raw_http_server.h"

namespace rerev::ci {
namespace {

using testing::FakeServer;
using testing::answerJson;

class RunClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::setenv(v, "http://127.0.0.1:9", 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
  }

  CiRequestContext context(const FakeServer& server) {
    CiRequestContext c;
    c.serverBaseUrl = server.base() + "///";
    c.accessToken = "tok-123";
    c.owner = "acme";
    c.repo = "api";
    return c;
  }

  HttpClient client_;
};

TEST_F(RunClientTest, ListQueryLimitsSyncAndBranchEscaping) {
  FakeServer server([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, R"({"runs":[]})"); });
  CiRequestContext c = context(server);
  struct Case {
    int64_t limit;
    bool sync;
    std::string branch;
    std::string query;
  } cases[] = {
      {0, false, "", "branch=&limit=20"},
      {-4, true, "main", "branch=main&limit=20&sync=1"},
      {51, false, "feature/a&b #c", "branch=feature%2Fa%26b%20%23c&limit=50"},
      {7, false, "ü~._-", "branch=%C3%BC~._-&limit=7"},
  };
  for (const auto& k : cases) {
    c.limit = k.limit;
    c.sync = k.sync;
    c.branch = k.branch;
    auto r = listCiRuns(client_, c);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, json::Value::parse(R"({"runs":[]})"));
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].target, "/api/repos/acme/api/ci/runs?" + cases[i].query);
    EXPECT_EQ(seen[i].authorization, "Bearer tok-123");
  }
}

TEST_F(RunClientTest, AnswerForms) {
  std::string status = "200", body;
  FakeServer server([&](const httplib::Request&, httplib::Response& res) { answerJson(res, std::stoi(status), body); });
  CiRequestContext c = context(server);
  c.runId = "r1";
  struct Case {
    int status;
    std::string body;
    std::string want;  // the answer's JSON, or the error text after the URL
  } cases[] = {
      {200, R"({"b":1,"a":[2.5]})", R"({"a":[2.5],"b":1})"},
      {200, "[1,2]", R"({"value":"[1,2]"})"},
      {200, "plain text", R"({"value":"plain text"})"},
      {204, "", "{}"},
      {200, "  \n", "{}"},
      {200, "null", "null"},
      {404, "  not here \n", " failed (404): not here"},
      {500, "boom", " failed (500): boom"},
  };
  for (const auto& k : cases) {
    status = std::to_string(k.status);
    body = k.body;
    auto r = deleteCiRun(client_, c);
    if (k.status >= 300) {
      ASSERT_FALSE(r) << k.body;
      EXPECT_EQ(r.error().text(), "DELETE " + server.base() + "/api/repos/acme/api/ci/runs/r1" + k.want);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*json::encode(*r), k.want) << k.body;
    }
  }
  EXPECT_EQ(server.seen().back().method, "DELETE");
}

TEST_F(RunClientTest, PathPartsStayOnePart) {
  FakeServer server([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, "{}"); });
  CiRequestContext c = context(server);
  c.owner = " a/b ";
  c.repo = "..";
  c.runId = "x?y#z %41 ü";
  ASSERT_TRUE(deleteCiRun(client_, c));
  EXPECT_EQ(server.seen().back().target, "/api/repos/a%2Fb/%2E%2E/ci/runs/x%3Fy%23z%20%2541%20%C3%BC");
  EXPECT_EQ(urlPath("plain-name_1.2~"), "plain-name_1.2~");
  EXPECT_EQ(urlPath("."), "%2E");
}

TEST_F(RunClientTest, RedirectsAreFollowedUpToTen) {
  FakeServer other([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, R"({"other":true})"); });
  FakeServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/ci/runs/r302/report") != std::string::npos) {
      res.status = 302;
      res.set_header("Location", "/landing");
    } else if (req.path.find("/ci/runs/r307/report") != std::string::npos) {
      res.status = 307;
      res.set_header("Location", "/landing");
    } else if (req.path.find("/ci/runs/away") != std::string::npos) {
      res.status = 302;
      res.set_header("Location", "http://localhost:" + std::to_string(other.port()) + "/elsewhere");
    } else if (req.path.find("/loop") != std::string::npos || req.path.find("/ci/runs/loop") != std::string::npos) {
      res.status = 302;
      res.set_header("Location", "/loop");
    } else {
      answerJson(res, 200, R"({"landed":")" + req.method + "\"}");
    }
  });
  CiRunReportPayload p;
  p.serverBaseUrl = server.base();
  p.accessToken = "tok";
  p.owner = "o";
  p.repo = "r";
  p.runId = "r302";
  auto changed = reportCiRun(client_, p);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ((*changed)["landed"], "GET");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].authorization, "Bearer tok");  // the same host keeps it

  p.runId = "r307";
  auto kept = reportCiRun(client_, p);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["landed"], "POST");
  seen = server.seen();
  EXPECT_EQ(seen.back().body, seen[seen.size() - 2].body);
  EXPECT_EQ(json::Value::parse(seen.back().body), json::Value::parse(R"({"featureId":"","summary":null,"taskId":null})"));

  CiRequestContext c;
  c.serverBaseUrl = server.base();
  c.accessToken = "tok";
  c.owner = "o";
  c.repo = "r";
  c.runId = "away";
  auto away = deleteCiRun(client_, c);
  ASSERT_TRUE(away) << away.error().text();
  EXPECT_EQ((*away)["other"], true);
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].method, "GET");
  EXPECT_EQ(other.seen()[0].authorization, "");  // another host does not get the token

  c.runId = "loop";
  auto loop = deleteCiRun(client_, c);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "DELETE /loop failed: stopped after 10 redirects");  // the Location as sent
}

TEST_F(RunClientTest, ReportFilesEvidenceAndACommentWithoutTheToken) {
  FakeServer tasks([](const httplib::Request&, httplib::Response& res) { answerJson(res, 500, "ignored"); });
  FakeServer server([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, R"({"ok":true})"); });
  CiRunReportPayload p;
  p.serverBaseUrl = server.base();
  p.accessToken = "secret";
  p.taskServiceUrl = tasks.base() + "/";
  p.owner = "o";
  p.repo = "r";
  p.runId = "77";
  p.featureId = "feat/1";
  p.taskId = "  ";
  p.summary = " ";
  p.createEvidence = true;
  p.createComment = true;
  p.run = {{"htmlUrl", " https://ci/run/77 "}, {"status", "Cancelled"}, {"workflowName", "Gate"}};
  auto r = reportCiRun(client_, p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, json::Value::parse(R"({"ok":true})"));
  EXPECT_EQ(json::Value::parse(server.seen()[0].body),
            json::Value::parse(R"({"featureId":"feat/1","summary":null,"taskId":null})"));
  EXPECT_EQ(server.seen()[0].contentType, "application/json");
  auto posted = tasks.seen();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].target, "/repos/o/r/tasks/feat%2F1/evidence");
  EXPECT_EQ(posted[0].authorization, "");
  EXPECT_EQ(json::Value::parse(posted[0].body), json::Value::parse(R"({
      "kind":"ci_report","stage":"evidence","summary":" ","sourceType":"zenk_task_workflow",
      "reference":"https://ci/run/77","subtaskId":null,
      "metadata":{"ciRunId":"77","workflowRunId":"77","workflowName":"Gate","status":"Cancelled",
                  "conclusion":"","htmlUrl":"https://ci/run/77","runUrl":""}})"));
  EXPECT_EQ(posted[1].target, "/repos/o/r/tasks/feat%2F1/review-comments");
  EXPECT_EQ(json::Value::parse(posted[1].body),
            json::Value::parse(R"({"authorId":"zenk","body":" ","isBlocking":true,"subtaskId":null})"));

  // Blocking follows the conclusion before the status; neither gives a plain comment.
  p.createEvidence = false;
  p.run = {{"conclusion", "success"}, {"status", "failed"}};
  ASSERT_TRUE(reportCiRun(client_, p));
  EXPECT_EQ(json::Value::parse(tasks.seen().back().body)["isBlocking"], false);
  p.run.clear();
  ASSERT_TRUE(reportCiRun(client_, p));
  EXPECT_EQ(json::Value::parse(tasks.seen().back().body)["isBlocking"], false);
  EXPECT_EQ(tasks.seen().size(), 4u);
}

TEST_F(RunClientTest, AFailedReportStopsBeforeTheTaskService) {
  FakeServer tasks([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, "{}"); });
  FakeServer server([](const httplib::Request&, httplib::Response& res) { answerJson(res, 409, "conflict"); });
  CiRunReportPayload p;
  p.serverBaseUrl = server.base();
  p.taskServiceUrl = tasks.base();
  p.runId = "1";
  p.createEvidence = p.createComment = true;
  auto r = reportCiRun(client_, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "POST " + server.base() + "/api/repos///ci/runs/1/report failed (409): conflict");
  EXPECT_TRUE(tasks.seen().empty());
  EXPECT_EQ(server.seen()[0].authorization, "");  // a blank token sends no header
}

TEST_F(RunClientTest, ClientErrorsKeepSecretsOut) {
  CiRequestContext c;
  c.owner = "o";
  c.repo = "r";
  auto empty = listCiRuns(client_, c);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "GET /api/repos/o/r/ci/runs?branch=&limit=20 failed: the URL has no scheme");

  c.serverBaseUrl = "file:///etc";
  EXPECT_EQ(listCiRuns(client_, c).error().text(),
            "GET file:///etc/api/repos/o/r/ci/runs?branch=&limit=20 failed: the scheme \"file\" is not http or https");

  c.serverBaseUrl = "http://user:hunter2@127.0.0.1:1";
  auto refused = listCiRuns(client_, c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GET http://user:***@127.0.0.1:1/api/repos/o/r/ci/runs?branch=&limit=20 "
                                    "failed: cannot connect to 127.0.0.1:1: connection refused");

  FakeServer server([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, "{}"); });
  c.serverBaseUrl = server.base();
  c.accessToken = "abc\r\nX-Evil: 1";
  auto injected = listCiRuns(client_, c);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text().find("X-Evil"), std::string::npos);
  EXPECT_NE(injected.error().text().find("cannot be sent in the Authorization header"), std::string::npos);
  EXPECT_TRUE(server.seen().empty());
}

// Hosts other than loopback go through the environment's proxy unless NO_PROXY names
// them (a domain covers its subdomains).
TEST_F(RunClientTest, OtherHostsGoThroughTheProxyUnlessNoProxyNamesThem) {
  FakeServer proxy([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, R"({"via":"proxy"})"); });
  std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", address.c_str(), 1);
  ::setenv("HTTP_PROXY", address.c_str(), 1);
  CiRequestContext c;
  c.serverBaseUrl = "http://ci.example.invalid";
  c.owner = "o";
  c.repo = "r";
  auto viaProxy = listCiRuns(client_, c);
  ASSERT_TRUE(viaProxy) << viaProxy.error().text();
  EXPECT_EQ((*viaProxy)["via"], "proxy");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].target, "http://ci.example.invalid/api/repos/o/r/ci/runs?branch=&limit=20");

  ::setenv("NO_PROXY", "example.invalid", 1);
  auto direct = listCiRuns(client_, c);
  EXPECT_FALSE(direct);
  EXPECT_EQ(proxy.seen().size(), 1u);
  ::unsetenv("NO_PROXY");
  SetUpTestSuite();
}

TEST_F(RunClientTest, ASlowServerTimesOut) {
  // The server answers only once the client has given up, however long that takes.
  std::promise<void> gaveUp;
  std::shared_future<void> answer = gaveUp.get_future().share();
  FakeServer server([answer](const httplib::Request&, httplib::Response& res) {
    answer.wait();
    answerJson(res, 200, "{}");
  });
  CiRequestContext c = context(server);
  HttpClient impatient(std::chrono::milliseconds(50));
  auto r = listCiRuns(impatient, c);
  gaveUp.set_value();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timed out before the server answered"), std::string::npos) << r.error().text();
}

// Headers and part of the body, then nothing: the time-out ends the exchange as a
// failure, whether the body was to have a length or chunks.
TEST_F(RunClientTest, AnAnswerThatStallsInItsBodyTimesOut) {
  HttpClient impatient(std::chrono::milliseconds(50));
  for (const char* answer : {"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"runs\":[   ",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nd\r\n{\"runs\":[   \r\n"}) {
    testing::RawServer stalled(answer, testing::RawServer::kStall);
    auto r = impatient.send({"GET", stalled.base() + "/runs", "", std::nullopt});
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(r.error().text(),
              "GET " + stalled.base() + "/runs failed: timed out before the answer's body was complete");
  }
}

// An answer's body of exactly 16 MiB is taken whole; one byte more is refused.
TEST_F(RunClientTest, ABodyUpToTheBoundIsTakenWhole) {
  constexpr size_t kBound = size_t{16} << 20;
  size_t size = kBound;
  FakeServer server(
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(size, 'x'), "text/plain"); });
  const HttpRequest get{"GET", server.base() + "/big", "", std::nullopt};
  auto whole = client_.send(get);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), kBound);
  size = kBound + 1;
  auto over = client_.send(get);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "GET " + server.base() + "/big failed: the answer's body is larger than 16 MiB");
}

TEST(RunClientValues, StringValueOfRunMembers) {
  json::Value run = {{"a", " x "}, {"n", 1234567890.0}, {"b", true}, {"o", {{"k", 1}}}, {"z", nullptr}};
  EXPECT_EQ(stringValue(run, "a"), "x");
  EXPECT_EQ(stringValue(run, "n"), "1234567890");
  EXPECT_EQ(stringValue(run, "b"), "true");
  EXPECT_EQ(stringValue(run, "o"), "");
  EXPECT_EQ(stringValue(run, "z"), "");
  EXPECT_EQ(stringValue(run, "missing"), "");
  EXPECT_EQ(stringValue(json::Value(), "a"), "");
  EXPECT_EQ(queryEscape("a b/"), "a%20b%2F");
}

}  // namespace
}  // namespace rerev::ci
