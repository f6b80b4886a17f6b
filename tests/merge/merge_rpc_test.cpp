// The sync-policy and auto-adopt methods through the daemon's JSON-RPC surface.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "explosive_policy.h"
#include "merge/path_policy.h"
#include "support/daemon_session.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

using rerev::testing::DaemonSession;
using rerev::testing::DaemonOptions;

// Each test gets its own daemon, database directory and workspace, because GoogleTest builds a new
// fixture object per test. Within one test, all calls share that state, so their order matters.
class MergeRpcTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so s_ has to stay below db_, whose path it takes
  // here, and below root_. Destruction runs the other way round and ends the session before its
  // directories go away.
  MergeRpcTest() : s_(DaemonOptions{{}, {{"ZENK_DATABASE_URL", db_.file("sync.db")}}, {}, ""}) {
    // The calls in the tests name files relative to the workspace and leave the root out; this
    // adds it to each of them.
    s_.sendWithEveryCall("workspaceRoot", root_.path());
  }
  rerev::testing::TempDir db_;
  rerev::testing::TempDir root_;
  DaemonSession s_;
};

TEST_F(MergeRpcTest, AliasesAndBareNamesReachTheSameOperations) {
  auto a = s_.call("git.getPathPolicyForFile", {{"filePath", "dist/app.js"}});
  auto b = s_.call("getPathPolicyForFile", {{"filePath", "dist/app.js"}});
  EXPECT_EQ(a["result"], b["result"]);
  // Equal results alone would also hold for two equally wrong answers, so the values themselves
  // are pinned as well.
  EXPECT_EQ(a["result"]["pattern"], "dist/**");
  EXPECT_EQ(a["result"]["sourceOfTruth"], true);
  EXPECT_EQ(s_.call("git.isWholeFileZenkableStructuredFile", {{"filePath", "a.json"}})["result"], true);
  EXPECT_EQ(s_.call("git.isImplicitWholeFileStructuredSync", {{"filePath", "Cargo.lock"}})["result"], false);
  auto rules = s_.call("git.applyZenkableValueRules", {{"filePath", "a.json"}, {"currentText", "x"}});
  EXPECT_EQ(rules["result"]["appliedRules"], json::Value::array());
}

TEST_F(MergeRpcTest, StructuredSyncAndDecisions) {
  root_.write("a.json", "{}");
  auto s = s_.call("git.getStructuredSyncState", {{"filePath", "a.json"}});
  // The first look at a file already answers revision 1, so the pause below, as the first change,
  // makes it 2.
  EXPECT_EQ(s["result"]["revision"], 1);
  auto p = s_.call("git.setStructuredSyncPause", {{"filePath", "a.json"}, {"paused", true}, {"holderClientId", "h"}});
  EXPECT_EQ(p["result"]["revision"], 2);
  EXPECT_EQ(p["result"]["paused"], true);
  auto c = s_.call("git.claimBinaryReplace", {{"filePath", "a.png"}});
  EXPECT_EQ(c["result"]["status"], "pending");
  auto r = s_.call("git.resolveBinaryReplaceDecision", {{"filePath", "a.png"}, {"winner", "ours"}});
  // The resolve call passes only the path and the winner. Matching ids show that it settled the
  // decision the claim opened and did not record a second one.
  EXPECT_EQ(r["result"]["decisionId"], c["result"]["decisionId"]);
  EXPECT_EQ(r["result"]["winner"], "ours");
  // A string is refused for the flag, not read as true.
  auto bad = s_.call("git.setStructuredSyncPause", {{"filePath", "a.json"}, {"paused", "yes"}});
  EXPECT_TRUE(bad.contains("error"));
}

// Regression: empty params recorded a decision for the path "", whose winner (none)
// chose theirs.
TEST_F(MergeRpcTest, AReplaceDecisionWithoutItsFileOrWinnerIsAParamsError) {
  // The empty row is spelled object() because empty braces would make a JSON null. The rows cover
  // both fields absent, each one absent alone, and each one blank, since a single space must count
  // as missing too.
  const nlohmann::json rows[] = {nlohmann::json::object(), {{"winner", "ours"}}, {{"filePath", "a.png"}},
                                 {{"filePath", " "}, {"winner", "ours"}}, {{"filePath", "a.png"}, {"winner", " "}}};
  for (const auto& params : rows) {
    SCOPED_TRACE(params.dump());
    auto r = s_.call("git.resolveBinaryReplaceDecision", params);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    // The whole error object is searched, so the text may stand in its message or in its data.
    EXPECT_NE(r["error"].dump().find("is missing"), std::string::npos) << r.dump();
  }
}

TEST_F(MergeRpcTest, AutoAdoptAnswerShapes) {
  EXPECT_EQ(s_.call("getAutoAdoptStatus", {{"filePath", "a.go"}})["result"], nullptr);
  EXPECT_EQ(s_.call("getAutoAdoptFileStatus", {{"filePath", "a.go"}})["result"], nullptr);
  auto set = s_.call("setAutoAdoptRange", {{"filePath", "a.go"}, {"enabled", true}, {"baselineStart", 3}});
  ASSERT_TRUE(set["result"].is_array());
  EXPECT_EQ(set["result"][0]["action"], "set");
  EXPECT_EQ(s_.call("getAutoAdoptStatus", {{"filePath", "a.go"}, {"baselineLine", 99}})["result"], "active");
  EXPECT_EQ(s_.call("isAutoAdoptCoverageSatisfied", {{"filePath", "a.go"}})["result"], true);
  auto state = s_.call("getZenkableState", {{"filePath", "a.go"}});
  EXPECT_EQ(state["result"]["lineBaselines"], json::Value::array());
  EXPECT_EQ(state["result"]["wholeFile"], true);
  auto pause = s_.call("pauseAutoAdopt", {{"filePath", "a.go"}});
  EXPECT_EQ(pause["result"]["action"], "ignored");
  // The answer is a number, not a list. a.go was already set above, and just one of the other two
  // paths counts as added.
  auto batch = s_.call("addFileLevelAutoAdoptIfMissingBatch", {{"filePaths", {"a.go", "b.go", "c.json"}}});
  EXPECT_EQ(batch["result"], 1);
  auto remote = s_.call("applyRemoteAutoAdoptUpdate", {{"entry", {{"filePath", "d.go"}}}, {"action", "set"}});
  // This check must come before the next line: indexing a missing key on a mutable JSON value
  // inserts a null, so is_null() would pass even for an answer with no result at all.
  ASSERT_TRUE(remote.contains("result")) << remote.dump();
  EXPECT_TRUE(remote["result"].is_null());
  EXPECT_FALSE(remote.contains("error"));
  auto failed = s_.call("setAutoAdopt", {{"filePath", " "}, {"enabled", true}});
  // The code is JSON-RPC's general internal error; the actual reason travels in data.
  EXPECT_EQ(failed["error"]["code"], -32603);
  EXPECT_EQ(failed["error"]["data"], "file path is required");
  // The extra pair of braces makes ranges and content arrays of one object each. With one pair
  // fewer they would be plain objects.
  auto plan = s_.call("planAutoAdopt", {{"filePath", "d.go"}, {"ranges", {{{"baselineStart", 1}, {"baselineEnd", 1}}}},
                                     {"content", {{{"start", 1}, {"end", 1}, {"content", "x"}}}}});
  EXPECT_EQ(plan["result"]["suppressBroadcast"], true);
}

// A path matched by neither the file nor the built-in table answers "fallback". Paths in new rows
// must therefore avoid the built-in globs, or a miss would answer "builtin" instead.
struct PolicyGlobCase {
  const char* pattern;
  const char* path;
  const char* origin;  // "repo" when the policy file's glob matches
};

TEST_F(MergeRpcTest, PolicyFileGlobsAnswerAsTheirExpressions) {
  const PolicyGlobCase cases[] = {
      {"a/**", "a/b/c.go", "repo"},
      {"a/**", "a", "fallback"},
      // "**" never spans a line feed, "*" does; a line feed written in the glob matches itself.
      {"a/**", "a/b\nc", "fallback"},
      {"a\nb/**", "a\nb/c", "repo"},
      {"a\nb/**", "a\nb/c\nd", "fallback"},
      {"**/x", "a\nb/x", "fallback"},
      {"**/*.go", "a/b\nc.go", "repo"},
      {"a*", "a\nb", "repo"},
      {"src/*.go", "src/a/b.go", "fallback"},
      {"a?[b]{c}(d)+$^|.go", "a?[b]{c}(d)+$^|.go", "repo"},
  };
  for (const auto& c : cases) {
    json::Value entry = {{"pattern", c.pattern}, {"classification", "code"}, {"resolver", "manual"}};
    // array() is spelled out because braces around a single JSON value may give the value itself,
    // not a list of one, depending on the compiler.
    json::Value policy = {{"pathPolicies", json::Value::array({entry})}};
    // One daemon serves all the rows, so each answer must reflect the file just written and not
    // the one before it.
    root_.write(".zenk/merge-policy.json", json::encode(policy).value());
    auto answer = s_.call("git.getPathPolicyForFile", {{"filePath", c.path}});
    EXPECT_EQ(answer["result"]["origin"], c.origin) << c.pattern << " ~ " << c.path;
  }
}

// A policy file past what its path entries may cost compiled is answered as an
// unreadable one: by the built-in table, with a warning that names the file. Each file's
// first entry would match every path.
TEST_F(MergeRpcTest, APolicyFilePastItsBudgetIsAnsweredByTheBuiltinTable) {
  s_.setAnswerTimeout(std::chrono::seconds(60));
  auto entry = [](std::string pattern) {
    return json::Value{{"pattern", std::move(pattern)}, {"classification", "code"}, {"resolver", "manual"}};
  };
  // Globs of 1,000 bytes with some ninety different bytes each, which their automata
  // hold one bit mask each.
  std::string varied;
  // Each round adds a star and one byte between '0' and 'z' (48 + 74 = 122), so 500 rounds give
  // exactly 1,000 bytes. No slash is among them.
  for (int i = 0; varied.size() < 1000; ++i) {
    varied += '*';
    varied += static_cast<char>('0' + i % 75);
  }
  // count includes the leading "**" entry, so the first case is exactly one entry over the limit.
  // The last case exercises the automata limit only while 500 entries of about 1,000 bytes stay
  // within the other two limits.
  struct Case {
    const char* name;
    size_t count;
    std::string pattern;
  } cases[] = {
      {"too many entries", merge::kPolicyGlobBudget.maxGlobs + 1, "**/e"},
      {"a pattern too long", 2, std::string(merge::kPolicyGlobBudget.maxGlobBytes + 1, 'x')},
      {"automata too large", 500, varied},
  };
  const std::string file = root_.file(".zenk/merge-policy.json");
  for (const auto& c : cases) {
    json::Value list = json::Value::array({entry("**")});
    // The appended number keeps the patterns distinct, so no two entries are the same glob.
    for (size_t i = 1; i < c.count; ++i) list.push_back(entry(c.pattern + std::to_string(i)));
    root_.write(".zenk/merge-policy.json", json::encode(json::Value{{"pathPolicies", list}}).value());
    // Taken before the call, so that the warning of an earlier case cannot satisfy the search
    // below.
    const size_t seen = s_.daemon().stderrText().size();
    auto answer = s_.call("git.getPathPolicyForFile", {{"filePath", "dist/app.js"}});
    // The leading "**" would answer "repo" if the file were merely cut off at the limit; "builtin"
    // shows that it is dropped as a whole.
    EXPECT_EQ(answer["result"]["origin"], "builtin") << c.name;
    EXPECT_EQ(answer["result"]["pattern"], "dist/**") << c.name;
    // The answer and stderr arrive by separate ways, so the warning may show up after the answer.
    // The file name is searched from the warning's position onwards, in the same copy of the text.
    EXPECT_TRUE(rerev::testing::pollUntil(
        [&] {
          std::string err = s_.daemon().stderrText();
          size_t at = err.find("zenk merge policy file ignored", seen);
          return at != std::string::npos && err.find(file, at) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << c.name << "\n"
        << s_.daemon().stderrText();
  }
}

// A file within the budget, made of globs that take a regular-expression engine seconds
// to compile, is answered from its own entries.
TEST_F(MergeRpcTest, ExplosiveGlobsWithinTheBudgetAnswerFromTheFile) {
  s_.setAnswerTimeout(std::chrono::seconds(60));
  root_.write(".zenk/merge-policy.json", merge::testing::explosivePolicy(2000));
  auto hit = s_.call("git.getPathPolicyForFile", {{"filePath", "x/" + std::string(300, 'a') + "/zz1999"}});
  EXPECT_EQ(hit["result"]["origin"], "repo");
  EXPECT_EQ(hit["result"]["classification"], "binary");
  // A path that no entry of the file matches still goes on to the built-in table: the file's rows
  // come before it and do not replace it.
  auto miss = s_.call("git.getPathPolicyForFile", {{"filePath", "dist/app.js"}});
  EXPECT_EQ(miss["result"]["origin"], "builtin");
  EXPECT_EQ(s_.daemon().stderrText().find("zenk merge policy file ignored"), std::string::npos);
}

struct ValueRuleCase {
  // semver_max compares numbers, not text: 1.10.0 beats 1.9.9 because 10 > 9. Ours stays when its
  // version does not parse ("abc"), and also for 2.0.0-beta against 2.0.0.
  const char* strategy;
  // A JSON Pointer, in which "~1" stands for a slash inside a key. "/m/k" creates the missing
  // object m, while "/m/0" into an array applies nothing.
  const char* pointer;
  const char* current;
  json::Value sides;    // baseText, oursText, theirsText as given (absent when missing)
  const char* content;  // the answer's content; nullptr: unchanged with no rule applied
};

TEST_F(MergeRpcTest, ValueRulesThroughTheDaemon) {
  // A strategy names the preferred side, not the only one: "theirs" takes ours' 2 when theirs
  // lacks the key, and "ours" takes theirs' 3 when ours holds null. With null alone nothing
  // applies. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would change if
  // numbers passed through one.
  const ValueRuleCase cases[] = {
      {"semver_max", "/version", R"({"version":"0"})",
       {{"baseText", R"({"version":"1.2.0"})"}, {"oursText", R"({"version":"1.10.0"})"},
        {"theirsText", R"({"version":"1.9.9"})"}},
       "{\n  \"version\": \"1.10.0\"\n}\n"},
      {"semver_max", "/version", R"({"version":"0"})",
       {{"oursText", R"({"version":"2.0.0-beta"})"}, {"theirsText", R"({"version":"2.0.0"})"}},
       "{\n  \"version\": \"2.0.0-beta\"\n}\n"},
      {"semver_max", "/version", R"({"version":"0"})",
       {{"oursText", R"({"version":"abc"})"}, {"theirsText", R"({"version":"1.0.0"})"}},
       "{\n  \"version\": \"abc\"\n}\n"},
      {"theirs", "/a", R"({"a":1})", {{"oursText", R"({"a":2})"}, {"theirsText", "{}"}}, "{\n  \"a\": 2\n}\n"},
      {"ours", "/a", R"({"a":1})", {{"oursText", R"({"a":null})"}, {"theirsText", R"({"a":3})"}},
       "{\n  \"a\": 3\n}\n"},
      {"ours", "/a", R"({"a":1})", {{"oursText", R"({"a":null})"}}, nullptr},
      {"ours", "/a~1b", "{}", {{"oursText", R"({"a/b":7})"}}, "{\n  \"a/b\": 7\n}\n"},
      {"ours", "/m/0", "{}", {{"oursText", R"({"m":[5]})"}}, nullptr},
      {"ours", "/m/k", "{}", {{"oursText", R"({"m":{"k":5}})"}}, "{\n  \"m\": {\n    \"k\": 5\n  }\n}\n"},
      {"ours", "/big", R"({"big":1})", {{"oursText", R"({"big":9007199254740993})"}},
       "{\n  \"big\": 9007199254740993\n}\n"},
      {"ours", "/a", "not json", {{"oursText", R"({"a":2})"}}, nullptr},
      {"ours", "", R"({"a":1})", {{"oursText", R"({"a":2})"}}, nullptr},
  };
  for (const auto& c : cases) {
    json::Value rule = {{"path", "package.json"}, {"pointer", c.pointer}, {"strategy", c.strategy}};
    json::Value policy = {{"jsonValueRules", json::Value::array({rule})}};
    root_.write(".zenk/merge-policy.json", json::encode(policy).value());
    json::Value params = c.sides;
    // The rule says "package.json", so it applies only if the leading "./" is removed before
    // matching.
    params["filePath"] = "./package.json";
    params["currentText"] = c.current;
    auto answer = s_.call("git.applyZenkableValueRules", params);
    const auto& result = answer["result"];
    if (c.content == nullptr) {
      EXPECT_EQ(result["changed"], false) << c.pointer << " " << c.current;
      // Unchanged text comes back byte for byte, without the two-space indentation and final line
      // feed that a changed document gets.
      EXPECT_EQ(result["content"], c.current) << c.pointer;
      EXPECT_EQ(result["appliedRules"], json::Value::array()) << c.pointer;
    } else {
      EXPECT_EQ(result["content"], c.content) << c.pointer << " " << c.sides.dump();
      EXPECT_EQ(result["changed"], true) << c.pointer;
      // The answer repeats the rule as the policy file wrote it, with no fields added.
      EXPECT_EQ(result["appliedRules"], json::Value::array({rule})) << c.pointer;
    }
  }
}

TEST_F(MergeRpcTest, StructuredSyncStateNeverReadsOutsideTheWorkspace) {
  rerev::testing::TempDir outside;  // a sibling of the workspace
  outside.write("secret.json", "{\"k\":1}");
  root_.write("inside.json", "{\"k\":1}");
  // For an outside directory ending in "/X" this gives "../X/secret.json". It leads to the file
  // only because both temporary directories share a parent.
  std::string climb = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret.json";
  struct Case {
    std::string filePath;
    std::string hash;
  };
  // The SHA-256 of empty input. Both files hold the same text, so a read that got outside would
  // give the inside hash instead of this one.
  const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // The last row drops the two dots from climb and puts "//.." in front, so the same climb is also
  // tried with leading slashes.
  const Case cases[] = {
      {"inside.json", ""},  // read from disk: the hash of its content, checked below
      {"sub/../inside.json", ""},
      {climb, emptyHash},
      {"//.." + climb.substr(2), emptyHash},
  };
  std::string insideHash;
  for (const auto& c : cases) {
    auto answer = s_.call("git.getStructuredSyncState", {{"filePath", c.filePath}});
    ASSERT_TRUE(answer.contains("result")) << c.filePath << ": " << answer.dump();
    std::string hash = answer["result"]["canonicalHash"];
    // An empty hash marks the rows inside the workspace. The first of them sets insideHash and the
    // second must match it, although the directory "sub" is never created. For the first row only
    // the comparison with emptyHash can fail.
    if (c.hash.empty()) {
      if (insideHash.empty()) insideHash = hash;
      EXPECT_EQ(hash, insideHash) << c.filePath;
      EXPECT_NE(hash, emptyHash) << c.filePath;
    } else {
      EXPECT_EQ(hash, c.hash) << c.filePath;
    }
  }
}

}  // namespace
}  // namespace rerev::merge
