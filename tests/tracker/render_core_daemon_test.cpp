// The render-core methods through the real daemon binary.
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

// Sends render-core requests to a running daemon and compares its JSON answers with line numbers
// worked out by hand. Each test opens its own session, so no cache state passes between tests. The
// tests about files commit a baseline, rewrite the file in the working tree and then ask how the
// two differ. The daemon keeps diffs for a short lifetime, so a test that asks both before and
// after an edit has to clear the cache in between.
struct Session : testing::DaemonSession {
  Session() : DaemonSession(kWithRepository) {}

  // Holds just the three keys that name a diff. Tests copy the result and add keys such as
  // "lines", "ranges" or "placeholderInfos" for the methods that take more.
  Value file(const std::string& baseline, const std::string& path) {
    return Value{{"baselineCommit", baseline}, {"filePath", path}, {"workspaceRoot", repo().root()}};
  }
};

TEST(RenderCoreDaemon, DiffHunksAndRanges) {
  Session s;
  std::string base = s.repo().commitFile("f.txt", numberedLines(1, 10), "base");
  EXPECT_EQ(s.result("render.getDiffHunks", s.file(base, "f.txt")), Value::array());
  EXPECT_EQ(s.result("render.getRanges", s.file(base, "f.txt")), Value::array());
  // The two calls above left an empty diff in the cache. Without this clear, the edit below could
  // still be answered with no hunks.
  EXPECT_FALSE(s.call("clearAll", Value()).contains("error"));
  // Baseline lines 5-6 deleted, one line inserted after line 8, line 10 edited.
  s.repo().write("f.txt", numberedLines(1, 4) + numberedLines(7, 8) + "new\n" + numberedLines(9, 9) + "ten\n");
  EXPECT_EQ(s.result("getDiffHunks", s.file(base, "f.txt")),
            Value::parse(R"([{"oldStart":5,"oldCount":2,"newStart":4,"newCount":0},)"
                         R"({"oldStart":8,"oldCount":0,"newStart":7,"newCount":1},)"
                         R"({"oldStart":10,"oldCount":1,"newStart":9,"newCount":1}])"));
  // A deletion has no current line of its own, so it is marked on the line after newStart, 4 + 1 =
  // 5, as a single line however many were removed.
  EXPECT_EQ(s.result("render.getRanges", s.file(base, "f.txt")),
            Value::parse(R"([{"start":5,"end":5},{"start":7,"end":7},{"start":9,"end":9}])"));
  Value typed = s.result("render.getRangesWithTypes", s.file(base, "f.txt"));
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0], Value::parse(R"({"start":5,"end":6,"changeKind":"deletion","baselineStart":5,)"
                                   R"("baselineEnd":6,"currentStart":4,"currentEnd":4})"));
  // The kind follows from the counts: oldCount 0 is an insertion, and counts on both sides, as in
  // the next entry, are an edit.
  EXPECT_EQ(typed[1]["changeKind"], "insertion");
  EXPECT_EQ(typed[2]["changeKind"], "edit");
}

TEST(RenderCoreDaemon, ClearedFileShowsItsChange) {
  Session s;
  std::string base = s.repo().commitFile("f.txt", "a\n", "base");
  s.repo().write("f.txt", "a\nb\n");
  EXPECT_EQ(s.result("getDiffHunks", s.file(base, "f.txt")),
            Value::parse(R"([{"oldStart":1,"oldCount":0,"newStart":2,"newCount":1}])"));
  s.repo().write("f.txt", "a\nb\nc\n");
  // After a clear of the file the change shows at once (the lifetime itself is tested
  // with a replaced clock).
  Value cleared = s.call("render.clearDiffCacheForFile", Value{{"filePath", "f.txt"}});
  // The key is checked first because indexing a missing key would also give null, and an answer
  // without a result would then pass.
  EXPECT_TRUE(cleared.contains("result") && cleared["result"].is_null()) << cleared.dump();
  EXPECT_FALSE(cleared.contains("error"));
  EXPECT_EQ(s.result("getDiffHunks", s.file(base, "f.txt")),
            Value::parse(R"([{"oldStart":1,"oldCount":0,"newStart":2,"newCount":2}])"));
}

TEST(RenderCoreDaemon, PlaceholderChoices) {
  Session s;
  std::string base = s.repo().commitFile("f.txt", numberedLines(1, 6), "base");
  // One line inserted after 3 (current 4), two after 5 (current 7-8).
  s.repo().write("f.txt", numberedLines(1, 3) + "p\n" + numberedLines(4, 5) + "q\nq\n" + numberedLines(6, 6));
  Value both = s.file(base, "f.txt");
  both["placeholderInfos"] = Value::parse(R"([{"CurrentLine":4,"BaselineAnchor":3}])");
  both["placeholderLines"] = Value::parse("[7,8]");
  Value got = s.result("getRangesWithTypes", both);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["start"], 7);  // the infos count, the lines do not
  Value lines = s.file(base, "f.txt");
  lines["placeholderLines"] = Value::parse("[7,8]");
  // Without infos the plain line list is used: 7-8 drop out and the insertion at 4 remains.
  got = s.result("getRangesWithTypes", lines);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["start"], 4);
  EXPECT_EQ(s.result("getRangesWithTypes", s.file(base, "f.txt")).size(), 2u);
}

TEST(RenderCoreDaemon, MapBaselineLinesWithPlaceholders) {
  Session s;
  std::string base = s.repo().commitFile("f.txt", numberedLines(1, 10), "base");
  s.repo().write("f.txt", numberedLines(1, 2) + "ins\n" + numberedLines(3, 10));  // insertion after 2
  Value p = s.file(base, "f.txt");
  p["lines"] = Value::parse("[1,3,10]");
  EXPECT_EQ(s.result("render.mapBaselineLines", p), Value::parse("[1,4,11]"));
  // Two placeholders on anchor 5 add one line; anchor 2 already has an insertion;
  // anchor 0 adds a line at the top.
  p["placeholderInfos"] = Value::parse(R"([{"BaselineAnchor":5},{"BaselineAnchor":5},{"BaselineAnchor":2},)"
                                       R"({"BaselineAnchor":0,"CurrentLine":99}])");
  EXPECT_EQ(s.result("render.mapBaselineLines", p), Value::parse("[2,5,13]"));
  Value r = s.file(base, "f.txt");
  r["ranges"] = Value::parse(R"([{"start":6,"end":1},{"start":3,"end":3}])");
  // A reversed range is put in order before mapping: 6 to 1 becomes 1 to 6, then 1 to 7.
  EXPECT_EQ(s.result("render.mapBaselineRanges", r), Value::parse(R"([{"start":1,"end":7},{"start":4,"end":4}])"));
  p.erase("lines");
  EXPECT_EQ(s.result("mapBaselineLines", p), Value::array());
}

TEST(RenderCoreDaemon, MapBaselineLineNeedsNoWorkspace) {
  Session s;
  EXPECT_EQ(s.result("render.mapBaselineLine", Value{{"oldLine", 7}}), 7);
  // A line below 1 is raised to 1.
  EXPECT_EQ(s.result("render.mapBaselineLine", Value{{"oldLine", -3}, {"hunks", Value::array()}}), 1);
  EXPECT_EQ(s.result("render.mapBaselineLine",
                     Value::parse(R"({"oldLine":6,"hunks":[{"oldStart":5,"oldCount":1,"newStart":5,"newCount":3}]})")),
            8);
  // Decoding: an integer given as 3.0 fails the call with the decoder's message.
  std::string answer = s.rawCall(R"({"jsonrpc":"2.0","id":90,"method":"mapBaselineLine","params":{"oldLine":3.0}})");
  EXPECT_NE(answer.find(R"("code":-32603)"), std::string::npos) << answer;
  EXPECT_NE(answer.find("oldLine"), std::string::npos) << answer;
  answer = s.rawCall(R"({"jsonrpc":"2.0","id":91,"method":"mapBaselineLine","params":{"OldLine":3}})");
  EXPECT_NE(answer.find(R"("result":3)"), std::string::npos) << answer;  // keys match without regard to case
  EXPECT_FALSE(s.errorData("getDiffHunks").empty());  // no params at all
}

TEST(RenderCoreDaemon, LineIdentities) {
  Session s;
  std::string c1 = s.repo().commitFile("f.txt", "a\nb\nc\n", "base");
  Value p{{"fileUuid", "F"}, {"filePath", "f.txt"}, {"commitRef", c1}, {"workspaceRoot", s.repo().root()}};
  Value map = s.result("generateLineUuids", p);
  EXPECT_EQ(map["lineCount"], 3);
  EXPECT_EQ(map["fileUuid"], "F");
  ASSERT_EQ(map["lineUuids"].size(), 3u);
  // The map is keyed by the 1-based baseline line number written as text.
  const std::string a = map["lineUuids"]["1"], c = map["lineUuids"]["3"];

  Value range = p;
  range["startLine"] = 3;
  range["endLine"] = 3;
  // Both ends of the range are included, so 3 to 3 yields one identity.
  EXPECT_EQ(s.result("getLineUuidsForRange", range), Value::array({c}));
  range["startLine"] = 4;
  range["endLine"] = 4;
  EXPECT_EQ(s.result("getLineUuidsForRange", range), Value::array());
  range["startLine"] = 3;
  range["endLine"] = 1;
  // Unlike in mapBaselineRanges, a reversed range is not swapped here but is empty.
  EXPECT_EQ(s.result("getLineUuidsForRange", range), Value::array());
  // Bounds far beyond 32 bits must be clipped to the file's three lines, neither wrapping around
  // nor being walked one by one.
  range["startLine"] = -1000000000000;
  range["endLine"] = 1000000000000000000;
  EXPECT_EQ(s.result("getLineUuidsForRange", range).size(), 3u);

  // Two lines inserted at the top of the working tree: a and c move down by two.
  s.repo().write("f.txt", "x\ny\na\nb\nc\n");
  Value resolve = p;
  resolve["uuids"] = Value::array({c, "ffffffffffffffff", a});
  // The answer maps each identity to its current line, and an unknown identity is left out without
  // failing the call.
  EXPECT_EQ(s.result("resolveLineUuids", resolve), Value({{a, 3}, {c, 5}}));
  resolve["uuids"] = Value::array({"0000000000000000"});
  EXPECT_EQ(s.result("resolveLineUuids", resolve), Value::object());
}

TEST(RenderCoreDaemon, CacheControls) {
  Session s;
  // Absent, null, array and number params must all be accepted, since clearAll needs nothing from
  // them.
  for (const std::optional<Value>& params :
       {std::optional<Value>(), std::optional<Value>(Value()), std::optional<Value>(Value::array({1})),
        std::optional<Value>(Value(5))}) {
    Value answer = params ? s.call("render.clearAll", *params) : s.call("render.clearAll");
    EXPECT_TRUE(answer.contains("result") && answer["result"].is_null()) << answer.dump();
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }
  Value ranges{{"filePath", "a.ts"}, {"ranges", Value::parse(R"([{"start":1,"end":2}])")}};
  EXPECT_EQ(s.result("render.hasChangedWithRanges", ranges), true);
  // The first call also recorded the ranges as sent, so asking again with the same ones reports no
  // change.
  EXPECT_EQ(s.result("render.hasChangedWithRanges", ranges), false);
  Value sig = ranges;
  sig["signature"] = "abc";
  // A signature replaces the ranges in the comparison, so adding one counts as a change although
  // the ranges are the same.
  EXPECT_EQ(s.result("render.hasChangedWithRanges", sig), true);
  Value noted = s.call("render.noteSent", Value{{"filePath", "b.ts"}, {"signature", "s1"}});
  EXPECT_TRUE(noted.contains("result") && noted["result"].is_null()) << noted.dump();
  EXPECT_EQ(s.result("hasChangedWithRanges", Value{{"filePath", "b.ts"}, {"signature", "s1"}}), false);
  // The result tells whether a sent record existed, so a second clear returns false.
  EXPECT_EQ(s.result("render.clearFile", Value{{"filePath", "b.ts"}}), true);
  EXPECT_EQ(s.result("render.clearFile", Value{{"filePath", "b.ts"}}), false);
  s.call("clearAll");
  EXPECT_EQ(s.result("hasChangedWithRanges", ranges), true);
}

}  // namespace
}  // namespace rerev
