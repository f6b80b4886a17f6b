// The protocol as a host sees it: each file in cases/ is one exchange with the real
// daemon binary, the request lines a host writes and the answer lines the daemon must
// write back, so that the files read as the protocol's own documentation.
//
// A case file is read line by line:
//   # text          a comment, for the reader
//   > {...}         a request line, written to the daemon's standard input as it stands
//   < {...}         the next line the daemon must write, compared as JSON
//   (blank)         nothing
// A notification (an expected line without an "id") may be written anywhere within the
// run of answer lines it stands in, since the room-runtime task publishes beside the
// calls; the answers of a run come in the order written.
// Every case runs in a fresh git repository whose "main" holds one commit of "a.txt"
// (lines "one", "two", "three"). Before a line is used, `$WORKSPACE` becomes that
// repository's root and `$BASE` its commit id (both as they stand inside a JSON string).
// In an answer line, the string "$ANY" stands for a value that changes from run to run
// (a time, a generated id) and matches any value, of any type, in its place. After the
// last line, standard input is closed: the daemon must then write nothing more and
// exit with 0. The daemon runs without the room runtime's idle pings, so that a case
// on a slow machine sees only the events it causes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "support/harness.h"

namespace rerev::testing {
namespace {

const std::string kCasesDir = REREV_SOURCE_DIR "/tests/transcripts/cases";

std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kCasesDir)) {
    if (entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readCase(const std::string& name) {
  std::ifstream in(kCasesDir + "/" + name + ".txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A text as it stands between the quotes of a JSON string.
std::string insideJsonString(const std::string& text) {
  std::string quoted = json::Value(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// Where `actual` differs from `expected` ("$ANY" matching anything), as a member path
// and both values; "" when it does not.
std::string difference(const json::Value& expected, const json::Value& actual, const std::string& at = "") {
  if (expected.is_string() && expected.get<std::string>() == "$ANY") return "";
  const std::string where = at.empty() ? "the answer" : at;
  if (expected.type() != actual.type() && !(expected.is_number() && actual.is_number())) {
    return where + ": expected " + expected.dump() + ", found " + actual.dump();
  }
  if (expected.is_object()) {
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      if (!actual.contains(it.key())) return where + ": member \"" + it.key() + "\" is missing";
      if (auto d = difference(it.value(), actual[it.key()], at + "/" + it.key()); !d.empty()) return d;
    }
    for (auto it = actual.begin(); it != actual.end(); ++it) {
      if (!expected.contains(it.key())) return where + ": unexpected member \"" + it.key() + "\"";
    }
    return "";
  }
  if (expected.is_array()) {
    if (expected.size() != actual.size()) {
      return where + ": expected " + std::to_string(expected.size()) + " elements, found " +
             std::to_string(actual.size());
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      if (auto d = difference(expected[i], actual[i], at + "/" + std::to_string(i)); !d.empty()) return d;
    }
    return "";
  }
  return expected == actual ? "" : where + ": expected " + expected.dump() + ", found " + actual.dump();
}

class Transcript : public ::testing::TestWithParam<std::string> {};

TEST_P(Transcript, AnswersAsWritten) {
  GitRepo repo = GitRepo::create();
  const std::string base = repo.commitFile("a.txt", "one\ntwo\nthree\n", "base");
  std::string text = readCase(GetParam());
  ASSERT_FALSE(text.empty()) << "no case file " << GetParam();
  replaceAll(text, "$WORKSPACE", insideJsonString(repo.root()));
  replaceAll(text, "$BASE", base);

  Daemon daemon(DaemonOptions{.env = {{"ZENK_SERVER_PING_ENABLED", "false"}}, .dir = repo.root()});
  std::istringstream lines(text);
  std::string line;
  // The answer lines read since the last request line: what the daemon must write next.
  struct Expected {
    int number;
    json::Value value;
  };
  std::vector<Expected> run;
  auto checkRun = [&] {
    std::vector<Expected> notifications;
    std::vector<Expected> answers;
    for (auto& e : run) (e.value.contains("id") ? answers : notifications).push_back(std::move(e));
    run.clear();
    size_t nextAnswer = 0;
    while (nextAnswer < answers.size() || !notifications.empty()) {
      auto written = daemon.readLine();
      const Expected& awaited = nextAnswer < answers.size() ? answers[nextAnswer] : notifications.front();
      SCOPED_TRACE(GetParam() + ".txt:" + std::to_string(awaited.number));
      ASSERT_TRUE(written.has_value()) << "no answer where the case expects " << awaited.value.dump();
      auto actual = json::parse(*written);
      ASSERT_TRUE(actual) << "the daemon wrote no JSON text: " << *written;
      if (!actual->contains("id")) {
        auto match = std::find_if(notifications.begin(), notifications.end(),
                                  [&](const Expected& e) { return difference(e.value, *actual).empty(); });
        ASSERT_NE(match, notifications.end()) << "a notification the case does not expect here: " << *written;
        notifications.erase(match);
        continue;
      }
      ASSERT_LT(nextAnswer, answers.size()) << "an answer the case does not expect here: " << *written;
      EXPECT_EQ(difference(awaited.value, *actual), "") << "expected " << awaited.value.dump() << "\nwritten  " << *written;
      ++nextAnswer;
    }
  };
  for (int number = 1; std::getline(lines, line); ++number) {
    SCOPED_TRACE(GetParam() + ".txt:" + std::to_string(number));
    if (line.empty() || line[0] == '#') continue;
    ASSERT_GE(line.size(), 2u) << line;
    ASSERT_EQ(line[1], ' ') << "a line starts with \"> \", \"< \" or \"#\": " << line;
    const std::string body = line.substr(2);
    if (line[0] == '>') {
      checkRun();
      if (HasFatalFailure()) return;
      ASSERT_TRUE(daemon.writeLine(body));
      continue;
    }
    ASSERT_EQ(line[0], '<') << "a line starts with \"> \", \"< \" or \"#\": " << line;
    auto expected = json::parse(body);
    ASSERT_TRUE(expected) << "the expected answer is no JSON text: " << body;
    run.push_back({number, std::move(*expected)});
  }
  checkRun();
  if (HasFatalFailure()) return;
  daemon.closeStdin();
  EXPECT_EQ(daemon.readLine(), std::nullopt) << "the daemon wrote more than the case expects";
  EXPECT_EQ(daemon.wait(), 0) << daemon.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Cases, Transcript, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace_if(name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

}  // namespace
}  // namespace rerev::testing
