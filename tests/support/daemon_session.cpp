/*
 * Sends numbered requests to one daemon process and hands back the parsed answer, its result, its
 * error text or the raw line. resultOf and errorOf go through answer, which merges in the members
 * set for every call, writes the request and waits for the reply; lineOf merges the same way but
 * passes its line to rawCall, which does not parse. Failures are recorded without stopping the
 * test, and null or "" is returned in their place.
 */
#include "support/daemon_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace rerev::testing {

namespace {

std::optional<GitRepo> sessionRepository(DaemonSession::Repository repository) {
  if (repository == DaemonSession::kNoRepository) return std::nullopt;
  return GitRepo::create();
}

}  // namespace

// repo_ is declared before daemon_, so the repository exists before the daemon is built and
// outlives it.
DaemonSession::DaemonSession(Repository repository, DaemonOptions options)
    : repo_(sessionRepository(repository)), daemon_(std::move(options)) {}

GitRepo& DaemonSession::repo() {
  EXPECT_TRUE(repo_.has_value()) << "the session was made without a repository";
  return *repo_;
}

const GitRepo& DaemonSession::repo() const {
  EXPECT_TRUE(repo_.has_value()) << "the session was made without a repository";
  return *repo_;
}

std::optional<json::Value> DaemonSession::withEveryCall(const std::optional<json::Value>& params) const {
  // Params that are absent or not an object go out unchanged, so a test can still send malformed
  // ones.
  if (everyCall_.empty() || !params || !params->is_object()) return params;
  json::Value out = *params;
  // A member set for every call replaces one of the same name in the caller's params.
  for (const auto& [key, value] : everyCall_) out[key] = value;
  return out;
}

json::Value DaemonSession::answer(std::string_view method, const std::optional<json::Value>& params) {
  if (!daemon_.writeLine(Daemon::requestLine(++id_, method, withEveryCall(params)))) {
    ADD_FAILURE() << method << ": the daemon's input is closed";
    return json::Value();
  }
  auto answer = daemon_.readAnswer(answerTimeout_);
  EXPECT_TRUE(answer.has_value()) << method << ": no answer";
  return answer ? std::move(*answer) : json::Value();
}

json::Value DaemonSession::resultOf(std::string_view method, const std::optional<json::Value>& params) {
  json::Value answer = this->answer(method, params);
  // A null result counts as success, since only the key's presence is tested.
  const bool succeeded = answer.is_object() && answer.contains("result") && !answer.contains("error");
  EXPECT_TRUE(succeeded) << method << ": " << answer.dump();
  return succeeded ? answer["result"] : json::Value();
}

std::string DaemonSession::errorOf(std::string_view method, const std::optional<json::Value>& params) {
  json::Value answer = this->answer(method, params);
  const bool failed = answer.is_object() && answer.contains("error");
  EXPECT_TRUE(failed) << method << ": " << answer.dump();
  if (!failed) return "";
  EXPECT_EQ(answer["error"]["code"], -32603) << method << ": " << answer.dump();
  return rerev::testing::errorData(answer);
}

std::string DaemonSession::lineOf(std::string_view method, const std::optional<json::Value>& params) {
  return rawCall(Daemon::requestLine(++id_, method, withEveryCall(params)));
}

// The line goes out as given: no id is used up and no members are added.
std::string DaemonSession::rawCall(std::string_view line) {
  EXPECT_TRUE(daemon_.writeLine(line)) << line;
  auto answer = daemon_.readLine(answerTimeout_);
  EXPECT_TRUE(answer.has_value()) << line << ": no answer";
  return answer.value_or("");
}

}  // namespace rerev::testing
