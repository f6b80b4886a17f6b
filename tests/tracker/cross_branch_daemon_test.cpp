// The cross-branch and current-to-baseline methods through the real daemon binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_session.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/numbered_lines.h"

namespace rerev {
namespace {

using json::Value;
using testing::Daemon;
using testing::GitRepo;
using testing::numberedLines;

// main holds lines 1-30; "a" edits 10-12 and "b" edits 12-15, so they collide on 12;
// "a" also inserts two lines at the top.
struct Branches : testing::DaemonSession {
  std::string base;

  Branches() : DaemonSession(kWithRepository) {
    GitRepo& repo = this->repo();
    base = repo.commitFile("f.txt", numberedLines(1, 30), "base");
    repo.branch("a");
    repo.branch("b");
    repo.checkout("a");
    repo.commitFile("f.txt", "top 1\ntop 2\n" + numberedLines(1, 9) + "A10\nA11\nA12\n" + numberedLines(13, 30),
                    "on a");
    repo.checkout("b");
    repo.commitFile("f.txt", numberedLines(1, 11) + "B12\nB13\nB14\nB15\n" + numberedLines(16, 30), "on b");
    repo.checkout("main");
  }
  Value pair(const std::string& a, const std::string& b) {
    return Value{{"workspaceRoot", repo().root()}, {"branchA", a}, {"branchB", b}, {"filePath", "f.txt"}};
  }
  Value fromTo(const std::string& from, const std::string& to) {
    return Value{{"workspaceRoot", repo().root()}, {"fromBranch", from}, {"toBranch", to}, {"filePath", "f.txt"}};
  }
};

TEST(CrossBranchDaemon, MapLinesAndRanges) {
  Branches t;
  Value p = t.fromTo("a", "b");
  p["lines"] = Value::parse("[1,3,14,32]");
  // a's 1 lies in its insertion (merge base 0, raised to 1); 3 is merge base 1; 14 is
  // merge base 12, an edited line of b's; 32 is merge base 30.
  EXPECT_EQ(t.result("render.mapLinesBetweenBranches", p), Value::parse("[1,1,12,30]"));
  EXPECT_EQ(t.result("mapBetweenBranches", t.fromTo("a", "b")), Value::array());
  Value r = t.fromTo("b", "a");
  r["startLine"] = 30;
  r["endLine"] = 1;
  EXPECT_EQ(t.result("render.mapRangeBetweenBranches", r), Value::parse(R"({"end":32,"mergeBase":0,"start":3})"));
  Value raw = t.call("mapRangeBetweenBranches", r);
  EXPECT_EQ(raw["result"].dump(), R"({"end":32,"mergeBase":0,"start":3})");
}

TEST(CrossBranchDaemon, ConflictsAndNonConflictingChanges) {
  Branches t;
  Value answer = t.call("getCrossBranchConflicts", t.pair("a", "b"));
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  Value got = answer["result"];
  EXPECT_EQ(got["mergeBase"], t.base);
  EXPECT_EQ(got["branchA"], "a");
  EXPECT_EQ(got["branchB"], "b");
  ASSERT_EQ(got["conflicts"].size(), 1u);
  // Records keep their declared member order; the answer object its keys in byte order.
  std::string raw = t.rawLine("getCrossBranchConflicts", t.pair("a", "b"));
  EXPECT_NE(raw.find(R"("result":{"branchA":"a","branchB":"b","conflicts":[{"mergeBaseStart":12,"mergeBaseEnd":12,)"
                     R"("branchAStart":14,"branchAEnd":14,"branchBStart":12,"branchBEnd":12,"type":"same_line"}],)"
                     R"("mergeBase":")" + t.base + R"("})"),
            std::string::npos)
      << raw;

  raw = t.rawLine("getNonConflictingChanges", t.pair("a", "b"));
  EXPECT_NE(raw.find(R"("result":{"changesA":[{"branch":"A","mergeBaseStart":0,"mergeBaseEnd":0,"branchStart":1,)"
                     R"("branchEnd":2,"isInsertion":true,"isDeletion":false}],"changesB":null,"mergeBase":")" +
                     t.base + R"("})"),
            std::string::npos)
      << raw;

  // Branches without colliding changes: conflicts null, the other members set.
  Value none = t.result("getCrossBranchConflicts", t.pair("a", "main"));
  EXPECT_TRUE(none["conflicts"].is_null());
  EXPECT_EQ(none["mergeBase"], t.base);
  EXPECT_EQ(none["branchB"], "main");
  Value noneChanges = t.result("getNonConflictingChanges", t.pair("main", "main"));
  EXPECT_TRUE(noneChanges["changesA"].is_null());
  EXPECT_TRUE(noneChanges["changesB"].is_null());
}

TEST(CrossBranchDaemon, MergeBaseFailureIsTheCallsError) {
  Branches t;
  Value answer = t.call("getCrossBranchConflicts", t.pair("a", "no-such-branch"));
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"]["code"], -32603);
  std::string data = answer["error"]["data"];
  EXPECT_EQ(data.rfind("failed to get merge-base between a and no-such-branch: ", 0), 0u) << data;
  Value option = t.call("mapBetweenBranches", t.fromTo("--all", "a"));
  ASSERT_TRUE(option.contains("error"));
  EXPECT_EQ(std::string(option["error"]["data"]).rfind("failed to get merge-base between --all and a: ", 0), 0u);
}

TEST(CrossBranchDaemon, MapCurrentToBaseline) {
  Branches t;
  // Thirty lines inserted at the top of the working tree: current 100 maps back to 70.
  std::string top;
  for (int i = 0; i < 30; ++i) top += "new " + std::to_string(i) + "\n";
  t.repo().write("f.txt", top + numberedLines(1, 30));
  Value p{{"filePath", "f.txt"}, {"workspaceRoot", t.repo().root()}, {"baselineCommit", t.base},
          {"lines", Value::parse("[100,31,60,5,0]")}};
  EXPECT_EQ(t.result("mapCurrentToBaseline", p), Value::parse("[70,1,30,1,1]"));
  p.erase("lines");
  EXPECT_EQ(t.result("mapCurrentToBaseline", p), Value::array());
}

}  // namespace
}  // namespace rerev
