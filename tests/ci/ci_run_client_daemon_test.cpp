// The CI run client as the host meets it: "ci.runList", "ci.runDelete" and
// "ci.runReport" sent to the daemon process, against loopback servers that record what
// arrives. Proxy variables point at a dead port throughout.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ci_session.h"
#include "fake_http_server.h"
#include "raw_http_server.h"

namespace rerev {
namespace {

using ci::testing::answerJson;
using ci::testing::FakeServer;
using ci::testing::RawServer;
using ci::testing::CiSession;
using ci::testing::deadProxies;

class CiRunClientDaemon : public ::testing::Test {
 protected:
  json::Value outcome(std::string_view method, const json::Value& params) { return s_.outcome(method, params); }
  static json::Value where(const std::string& base) {
    return {{"serverBaseUrl", base}, {"accessToken", "tok"}, {"owner", "o"}, {"repo", "r"}};
  }

  CiSession s_{deadProxies()};
};

TEST_F(CiRunClientDaemon, ListAndDeleteRequests) {
  FakeServer server([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, "{}"); });
  struct Case {
    std::string method;
    json::Value changes;
    std::string target;
  } cases[] = {
      {"ci.runList", json::Value::object(), "/api/repos/o/r/ci/runs?branch=&limit=20"},
      {"ci.runList", {{"limit", 0}}, "/api/repos/o/r/ci/runs?branch=&limit=20"},
      {"ci.runList", {{"limit", -3}}, "/api/repos/o/r/ci/runs?branch=&limit=20"},
      {"ci.runList", {{"limit", 1}}, "/api/repos/o/r/ci/runs?branch=&limit=1"},
      {"ci.runList", {{"limit", 50}}, "/api/repos/o/r/ci/runs?branch=&limit=50"},
      {"ci.runList", {{"limit", 51}, {"sync", true}}, "/api/repos/o/r/ci/runs?branch=&limit=50&sync=1"},
      {"ci.runList", {{"sync", false}, {"runId", "ignored"}}, "/api/repos/o/r/ci/runs?branch=&limit=20"},
      {"ci.runList", {{"branch", "feat/x&y #z"}}, "/api/repos/o/r/ci/runs?branch=feat%2Fx%26y%20%23z&limit=20"},
      {"ci.runList",
       {{"serverBaseUrl", server.base() + "///"}, {"owner", " a/b "}, {"repo", "c/d"}},
       "/api/repos/a%2Fb/c%2Fd/ci/runs?branch=&limit=20"},
      {"ci.runDelete", {{"runId", " 42 "}, {"limit", 3}, {"sync", true}}, "/api/repos/o/r/ci/runs/42"},
      {"ci.runDelete", {{"runId", "x/y"}, {"serverBaseUrl", server.base() + "//"}}, "/api/repos/o/r/ci/runs/x%2Fy"},
  };
  for (const auto& c : cases) {
    json::Value params = where(server.base());
    params.update(c.changes);
    EXPECT_EQ(outcome(c.method, params), json::Value::object()) << c.changes.dump();
    auto seen = server.seen().back();
    EXPECT_EQ(seen.method, c.method == "ci.runList" ? "GET" : "DELETE");
    EXPECT_EQ(seen.target, c.target) << c.changes.dump();
    EXPECT_EQ(seen.authorization, "Bearer tok");
    EXPECT_TRUE(seen.userAgent.starts_with("rerev/")) << seen.userAgent;
    EXPECT_EQ(seen.body, "");
  }
  EXPECT_EQ(server.seen().size(), std::size(cases));
}

TEST_F(CiRunClientDaemon, AnswerFormsAndStatusErrors) {
  int status = 200;
  std::string body;
  FakeServer server([&](const httplib::Request&, httplib::Response& res) { answerJson(res, status, body); });
  // Bodies cut short (of their Content-Length, or before the last chunk) by a closed
  // connection fail: what arrived of them would read as a short, well-formed answer.
  RawServer cutObject("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"a\":1}");
  RawServer cutChunks("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nd\r\n{\"runs\":[   \r\n");
  RawServer cutError("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 40\r\n\r\n boom ");
  // Without a length, the closed connection is the body's end.
  RawServer closeEnds("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":2}");
  const std::string cut = " failed: the connection ended before the answer's body was complete";
  const std::string url = "/api/repos/o/r/ci/runs?branch=&limit=20";
  struct Case {
    int status;
    std::string body;
    std::string base;  // empty: the recording server
    json::Value want;
  } cases[] = {
      {204, "", "", json::Value::object()},
      {200, "  \n", "", json::Value::object()},
      {200, R"({"runs":[{"id":1}]})", "", json::Value::parse(R"({"runs":[{"id":1}]})")},
      {201, "null", "", nullptr},
      {200, "[1,2]", "", {{"value", "[1,2]"}}},
      {200, "plain text ", "", {{"value", "plain text "}}},
      {200, R"({"a":1} trailing)", "", {{"value", R"({"a":1} trailing)"}}},
      {404, "  not here \n", "", "error: GET " + server.base() + url + " failed (404): not here"},
      {500, "", "", "error: GET " + server.base() + url + " failed (500): "},
      {302, "", "", "error: GET " + server.base() + url + " failed (302): "},  // no Location: the answer itself
      {404, "x", "http://u:pw@" + server.base().substr(7),
       "error: GET http://u:***@" + server.base().substr(7) + url + " failed (404): x"},
      {0, "", cutObject.base(), "error: GET " + cutObject.base() + url + cut},
      {0, "", cutChunks.base(), "error: GET " + cutChunks.base() + url + cut},
      {0, "", cutError.base(), "error: GET " + cutError.base() + url + cut},
      {0, "", closeEnds.base(), {{"a", 2}}},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    EXPECT_EQ(outcome("ci.runList", where(c.base.empty() ? server.base() : c.base)), c.want)
        << c.status << " " << c.body << c.base;
  }
}

// A server that sends its headers and the start of a body, then hangs: once the
// exchange's time-out ends the transfer, the call fails rather than answer the part
// that arrived ({"value":"{\"runs\":[   "}) as a success.
TEST_F(CiRunClientDaemon, AnAnswerThatStallsAfterItsHeadersIsAnError) {
  RawServer stalled("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"runs\":[   ",
                    RawServer::kStall);
  EXPECT_EQ(outcome("ci.runList", where(stalled.base())),
            "error: GET " + stalled.base() +
                "/api/repos/o/r/ci/runs?branch=&limit=20 failed: timed out before the answer's body was complete");
}

TEST_F(CiRunClientDaemon, RequestsThatCannotBeSent) {
  FakeServer server([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, "{}"); });
  const std::string tail = "/api/repos/o/r/ci/runs?branch=&limit=20";
  struct Case {
    json::Value changes;
    std::string want;  // the error, or "sent" with the Authorization that arrived after it
  } cases[] = {
      {{{"serverBaseUrl", ""}}, "error: GET " + tail + " failed: the URL has no scheme"},
      {{{"serverBaseUrl", "ftp://h"}}, "error: GET ftp://h" + tail + " failed: the scheme \"ftp\" is not http or https"},
      {{{"serverBaseUrl", "http://[::1"}}, "error: invalid URL \"http://[::1" + tail + "\""},
      {{{"serverBaseUrl", "http://127.0.0.1:1"}},
       "error: GET http://127.0.0.1:1" + tail + " failed: cannot connect to 127.0.0.1:1: connection refused"},
      {{{"serverBaseUrl", "http://u:pw@127.0.0.1:1/"}},
       "error: GET http://u:***@127.0.0.1:1" + tail + " failed: cannot connect to 127.0.0.1:1: connection refused"},
      {{{"accessToken", "a\x01z"}},
       "error: GET " + server.base() + tail +
           " failed: the access token holds a control character and cannot be sent in the Authorization header"},
      {{{"accessToken", "a\r\nX-Evil: 1"}},
       "error: GET " + server.base() + tail +
           " failed: the access token holds a control character and cannot be sent in the Authorization header"},
      {{{"accessToken", " \n"}}, "sent "},
      {{{"accessToken", " a\tb "}}, "sent Bearer  a\tb"},
  };
  for (const auto& c : cases) {
    json::Value params = where(server.base());
    params.update(c.changes);
    size_t before = server.seen().size();
    json::Value got = outcome("ci.runList", params);
    if (c.want.starts_with("sent")) {
      EXPECT_EQ(got, json::Value::object()) << c.changes.dump();
      ASSERT_EQ(server.seen().size(), before + 1);
      EXPECT_EQ("sent " + server.seen().back().authorization, c.want);
    } else {
      EXPECT_EQ(got, c.want) << c.changes.dump();
      EXPECT_EQ(server.seen().size(), before);
    }
  }
}

TEST_F(CiRunClientDaemon, RedirectsKeepTheTokenOnTheFirstHost) {
  int firstPort = 0;
  FakeServer other([&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(firstPort) + "/back");
  });
  FakeServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/back") return answerJson(res, 200, R"({"back":true})");
    if (req.path == "/loop" || req.path.ends_with("/ci/runs/loop")) {
      res.status = 307;
      res.set_header("Location", "/loop");
      return;
    }
    if (req.path.ends_with("/ci/runs/same")) {
      res.status = 303;
      res.set_header("Location", "/back");
      return;
    }
    res.status = 302;
    res.set_header("Location", "http://localhost:" + std::to_string(other.port()) + "/away");
  });
  firstPort = server.port();
  json::Value away = where(server.base());
  away["runId"] = "away";
  EXPECT_EQ(outcome("ci.runDelete", away), json::Value({{"back", true}}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].authorization, "");  // left the host once: not given back on return
  EXPECT_EQ(other.seen().at(0).authorization, "");

  json::Value same = where(server.base());
  same["runId"] = "same";
  EXPECT_EQ(outcome("ci.runDelete", same), json::Value({{"back", true}}));
  EXPECT_EQ(server.seen().back().authorization, "Bearer tok");

  json::Value loop = where(server.base());
  loop["runId"] = "loop";
  EXPECT_EQ(outcome("ci.runDelete", loop), "error: DELETE /loop failed: stopped after 10 redirects");
  EXPECT_EQ(server.seen().back().method, "DELETE");
}

// The token was given for one origin: a redirect to another port of the same host, or to
// a host below it, is another server and gets none.
TEST_F(CiRunClientDaemon, ARedirectToAnotherPortOrSubdomainGetsNoToken) {
  FakeServer landing([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, R"({"landed":1})"); });
  std::string location;
  FakeServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/here") return answerJson(res, 200, R"({"landed":1})");
    res.status = 302;
    res.set_header("Location", location);
  });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string base;
    std::string location;
    bool landsOnTheFirstServer;
    std::string authorization;  // what the hop after the redirect carried
  } cases[] = {
      {server.base(), "http://127.0.0.1:" + std::to_string(landing.port()) + "/there", false, ""},
      {"http://localhost:" + port, "http://sub.localhost:" + port + "/here", true, ""},
      {server.base(), "http://127.0.0.1:" + port + "/here", true, "Bearer tok"},
      {server.base(), "/here", true, "Bearer tok"},
  };
  for (const auto& c : cases) {
    location = c.location;
    EXPECT_EQ(outcome("ci.runList", where(c.base)), json::Value({{"landed", 1}})) << c.location;
    const auto seen = c.landsOnTheFirstServer ? server.seen().back() : landing.seen().back();
    EXPECT_EQ(seen.target, c.landsOnTheFirstServer ? "/here" : "/there") << c.location;
    EXPECT_EQ(seen.authorization, c.authorization) << c.location;
  }
}

// A secret in the base URL's query is masked wherever the URL is written: the call's
// error and the daemon.logs records of the failed call.
TEST_F(CiRunClientDaemon, ASecretInTheBaseUrlQueryStaysOutOfErrorsAndLogs) {
  FakeServer server([](const httplib::Request&, httplib::Response& res) { answerJson(res, 404, "gone"); });
  ASSERT_TRUE(s_.call("events.subscribe", {{"topics", {"daemon.logs"}}}).contains("result"));
  const std::string tail = "/api/repos/o/r/ci/runs?branch=&limit=20";
  struct Case {
    std::string base;
    std::string want;
  } cases[] = {
      // The "#" keeps the appended path out of the request: the server sees the query whole.
      {server.base() + "/?token=s3cret#",
       "error: GET " + server.base() + "/?token=***#" + tail + " failed (404): gone"},
      {"http://u:s3cret@127.0.0.1:1/?x=1&Access_Token=s3cret#f",
       "error: GET http://u:***@127.0.0.1:1/?x=1&Access_Token=***#f" + tail +
           " failed: cannot connect to 127.0.0.1:1: connection refused"},
  };
  for (const auto& c : cases) {
    s_.daemon().notifications().clear();
    EXPECT_EQ(outcome("ci.runList", where(c.base)), c.want);
    int failed = 0;
    for (const auto& n : s_.daemon().notifications()) {
      const auto& payload = n["params"]["payload"];
      if (payload.value("message", "") == "request failed") ++failed;
      EXPECT_EQ(payload.dump().find("s3cret"), std::string::npos) << payload.dump();
    }
    EXPECT_EQ(failed, 2) << c.base;  // the call's record and the request's
  }
}

// An answer's body is bounded: one that declares, or streams, more than 16 MiB fails
// the call instead of being held, and an error answer's text shows only the start of
// its body.
TEST_F(CiRunClientDaemon, AnswerBodiesAreBounded) {
  constexpr size_t kOver = (size_t{16} << 20) + 1;
  FakeServer server([](const httplib::Request& req, httplib::Response& res) {
    const std::string piece(64 * 1024, 'x');
    if (req.path.ends_with("/declared/ci/runs")) {
      res.set_content_provider(kOver, "application/json", [piece](size_t, size_t left, httplib::DataSink& sink) {
        return sink.write(piece.data(), std::min(left, piece.size()));
      });
    } else if (req.path.ends_with("/streamed/ci/runs")) {
      res.set_chunked_content_provider("application/json", [piece](size_t, httplib::DataSink& sink) {
        return sink.write(piece.data(), piece.size());  // never ends: only the client stops it
      });
    } else {
      // The cut falls inside the "é": the text ends before the character.
      answerJson(res, 500, " " + std::string(4095, 'e') + "\xC3\xA9" + std::string(100000, 'f'));
    }
  });
  const std::string url = server.base() + "/api/repos/o/";
  const std::string tail = "/ci/runs?branch=&limit=20";
  struct Case {
    std::string repo;
    std::string want;
  } cases[] = {
      {"declared", "error: GET " + url + "declared" + tail + " failed: the answer's body is larger than 16 MiB"},
      {"streamed", "error: GET " + url + "streamed" + tail + " failed: the answer's body is larger than 16 MiB"},
      {"error", "error: GET " + url + "error" + tail + " failed (500): " + std::string(4095, 'e') +
                    "... (cut; 104097 bytes in all)"},
  };
  for (const auto& c : cases) {
    json::Value params = where(server.base());
    params["repo"] = c.repo;
    EXPECT_EQ(outcome("ci.runList", params), c.want) << c.repo;
  }
}

TEST_F(CiRunClientDaemon, ReportsWithEvidenceAndComments) {
  FakeServer tasks([](const httplib::Request&, httplib::Response& res) { answerJson(res, 500, "task service down"); });
  FakeServer server([](const httplib::Request&, httplib::Response& res) { answerJson(res, 201, R"({"reported":1})"); });
  struct Case {
    json::Value changes;
    json::Value report;          // the body the CI server got
    std::vector<json::Value> posts;  // the bodies the task service got, in order
  } cases[] = {
      {{{"createEvidence", true}, {"createComment", true}, {"taskServiceUrl", " "}},
       {{"featureId", "f"}, {"taskId", nullptr}, {"summary", nullptr}},
       {}},
      {{{"createComment", true}, {"taskId", " t1 "}, {"summary", " ok "}, {"run", {{"conclusion", "Build FAILED"}}}},
       {{"featureId", "f"}, {"taskId", " t1 "}, {"summary", " ok "}},
       {{{"authorId", "zenk"}, {"body", " ok "}, {"isBlocking", true}, {"subtaskId", " t1 "}}}},
      {{{"createComment", true}, {"summary", " "}, {"run", {{"conclusion", ""}, {"status", " Cancelled "}}}},
       {{"featureId", "f"}, {"taskId", nullptr}, {"summary", nullptr}},
       {{{"authorId", "zenk"}, {"body", " "}, {"isBlocking", true}, {"subtaskId", nullptr}}}},
      {{{"createComment", true}, {"run", {{"conclusion", "success"}, {"status", "errored"}}}},
       {{"featureId", "f"}, {"taskId", nullptr}, {"summary", nullptr}},
       {{{"authorId", "zenk"}, {"body", ""}, {"isBlocking", false}, {"subtaskId", nullptr}}}},
      {{{"createComment", true}, {"createEvidence", true}, {"featureId", ""}, {"runId", " "}},
       {{"featureId", ""}, {"taskId", nullptr}, {"summary", nullptr}},
       {{{"kind", "ci_report"},
         {"stage", "evidence"},
         {"summary", ""},
         {"sourceType", "zenk_task_workflow"},
         {"reference", nullptr},
         {"subtaskId", nullptr},
         {"metadata",
          {{"ciRunId", " "},
           {"workflowRunId", ""},
           {"workflowName", ""},
           {"status", ""},
           {"conclusion", ""},
           {"htmlUrl", ""},
           {"runUrl", ""}}}},
        {{"authorId", "zenk"}, {"body", ""}, {"isBlocking", false}, {"subtaskId", nullptr}}}},
      {{{"createEvidence", true},
        {"summary", "\tsum "},
        {"run",
         {{"htmlUrl", " https://ci/1 "},
          {"workflowName", " Gate "},
          {"status", "done"},
          {"conclusion", "success"},
          {"runUrl", "u"}}}},
       {{"featureId", "f"}, {"taskId", nullptr}, {"summary", "\tsum "}},
       {{{"kind", "ci_report"},
         {"stage", "evidence"},
         {"summary", "\tsum "},
         {"sourceType", "zenk_task_workflow"},
         {"reference", "https://ci/1"},
         {"subtaskId", nullptr},
         {"metadata",
          {{"ciRunId", "9"},
           {"workflowRunId", "9"},
           {"workflowName", "Gate"},
           {"status", "done"},
           {"conclusion", "success"},
           {"htmlUrl", "https://ci/1"},
           {"runUrl", "u"}}}}}},
  };
  for (const auto& c : cases) {
    json::Value params = where(server.base());
    params.update({{"runId", "9"}, {"featureId", "f"}, {"taskServiceUrl", tasks.base() + "//"}});
    params.update(c.changes);
    size_t before = tasks.seen().size();
    EXPECT_EQ(outcome("ci.runReport", params), json::Value({{"reported", 1}})) << c.changes.dump();
    auto report = server.seen().back();
    EXPECT_EQ(report.method, "POST");
    EXPECT_EQ(report.contentType, "application/json");
    EXPECT_EQ(json::Value::parse(report.body), c.report) << c.changes.dump();
    auto posts = tasks.seen();
    ASSERT_EQ(posts.size(), before + c.posts.size()) << c.changes.dump();
    for (size_t i = 0; i < c.posts.size(); ++i) {
      const auto& post = posts[before + i];
      std::string feature = c.changes.value("featureId", "f");
      std::string endpoint = c.posts[i].contains("kind") ? "evidence" : "review-comments";
      EXPECT_EQ(post.target, "/repos/o/r/tasks/" + feature + "/" + endpoint);
      EXPECT_EQ(post.authorization, "");  // the token stays with the CI server
      EXPECT_EQ(post.contentType, "application/json");
      EXPECT_EQ(json::Value::parse(post.body), c.posts[i]) << c.changes.dump();
    }
  }
  EXPECT_EQ(server.seen().front().target, "/api/repos/o/r/ci/runs/9/report");
}

// Nothing is checked, but a run that is no object does not decode.
TEST_F(CiRunClientDaemon, ParametersOfAReport) {
  FakeServer server([](const httplib::Request&, httplib::Response& res) { answerJson(res, 200, "{}"); });
  struct Case {
    json::Value run;
    bool sent;
  } cases[] = {{nullptr, true}, {json::Value::object(), true}, {"x", false}, {json::Value::array(), false}, {7, false}};
  for (const auto& c : cases) {
    json::Value params = where(server.base());
    params["run"] = c.run;
    size_t before = server.seen().size();
    json::Value got = outcome("ci.runReport", params);
    EXPECT_EQ(server.seen().size(), before + (c.sent ? 1 : 0)) << c.run.dump();
    if (c.sent) {
      EXPECT_EQ(got, json::Value::object());
      EXPECT_EQ(server.seen().back().target, "/api/repos/o/r/ci/runs//report");
    } else {
      EXPECT_TRUE(got.is_string() && got.get<std::string>().starts_with("error: ") &&
                  got.get<std::string>().find(": expected ") != std::string::npos)
          << got.dump();
    }
  }
  EXPECT_EQ(outcome("ci.runReport", json::Value::object()),
            "error: POST /api/repos///ci/runs//report failed: the URL has no scheme");
}

}  // namespace
}  // namespace rerev
