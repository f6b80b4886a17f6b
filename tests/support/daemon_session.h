#pragma once
// One daemon process and the calls a test makes to it: requests numbered in order, the
// answer's result or error text checked as it arrives, members that every call carries
// (a workspace or repository root), and, when asked for, a git repository of its own.
//
//   DaemonSession s(DaemonSession::kWithRepository);
//   s.sendWithEveryCall("workspaceRoot", s.repo().root());
//   EXPECT_EQ(s.result("render.getRanges", params), json::Value::array());
//   EXPECT_EQ(s.errorData("render.getRanges", json::Value::array()), "...");
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "support/git_repo.h"
#include "support/harness.h"

namespace rerev::testing {

class DaemonSession {
 public:
  enum Repository { kNoRepository, kWithRepository };

  explicit DaemonSession(DaemonOptions options = {}) : DaemonSession(kNoRepository, std::move(options)) {}
  explicit DaemonSession(Repository repository, DaemonOptions options = {});

  // `key` is set on the params of every later call whose params are an object.
  void sendWithEveryCall(std::string key, json::Value value) { everyCall_[std::move(key)] = std::move(value); }
  // How long a call waits for its answer (kDaemonAnswerLimit unless changed).
  void setAnswerTimeout(std::chrono::milliseconds timeout) { answerTimeout_ = timeout; }

  // Every call comes with params (any JSON value, null included) or, without the
  // argument, as a request with no "params" member.

  // The answer to a request; a test failure (and null) when none arrives.
  json::Value call(std::string_view method, const json::Value& params) { return answer(method, params); }
  json::Value call(std::string_view method) { return answer(method, std::nullopt); }
  // The result of a call that must succeed; a test failure when the answer has an
  // error or no result.
  json::Value result(std::string_view method, const json::Value& params) { return resultOf(method, params); }
  json::Value result(std::string_view method) { return resultOf(method, std::nullopt); }
  // The error data text of a call that must fail with the internal error (-32603); a
  // test failure otherwise.
  std::string errorData(std::string_view method, const json::Value& params) { return errorOf(method, params); }
  std::string errorData(std::string_view method) { return errorOf(method, std::nullopt); }
  // The answer line to a request, exactly as the daemon wrote it ("" when none came).
  std::string rawLine(std::string_view method, const json::Value& params) { return lineOf(method, params); }
  std::string rawLine(std::string_view method) { return lineOf(method, std::nullopt); }
  // The answer line to a request written as raw text.
  std::string rawCall(std::string_view line);

  Daemon& daemon() { return daemon_; }
  // The repository of a session made kWithRepository.
  GitRepo& repo();
  const GitRepo& repo() const;
  // The id of the last request sent.
  int lastId() const { return id_; }

 private:
  std::optional<json::Value> withEveryCall(const std::optional<json::Value>& params) const;
  json::Value answer(std::string_view method, const std::optional<json::Value>& params);
  json::Value resultOf(std::string_view method, const std::optional<json::Value>& params);
  std::string errorOf(std::string_view method, const std::optional<json::Value>& params);
  std::string lineOf(std::string_view method, const std::optional<json::Value>& params);

  std::optional<GitRepo> repo_;
  Daemon daemon_;
  std::map<std::string, json::Value> everyCall_;
  std::chrono::milliseconds answerTimeout_{kDaemonAnswerLimit};
  int id_ = 0;
};

}  // namespace rerev::testing
