// The render-core methods through the real daemon binary on files of every shape git
// can hand back: carriage returns, a missing final newline, empty, binary, removed,
// untracked and renamed files; and the baseline texts that stay until a clear.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "support/daemon_session.h"
#include "support/git_repo.h"
#include "support/harness.h"

namespace rerev {
namespace {

using json::Value;
using testing::Daemon;
using testing::GitRepo;

struct FilesSession : testing::DaemonSession {
  FilesSession() : DaemonSession(kWithRepository) {}

  Value file(const std::string& baseline, const std::string& path) const {
    return Value{{"baselineCommit", baseline}, {"filePath", path}, {"workspaceRoot", repo().root()}};
  }
  Value identities(const std::string& commit, const std::string& path) const {
    return Value{{"fileUuid", "F"}, {"filePath", path}, {"commitRef", commit}, {"workspaceRoot", repo().root()}};
  }
};

// The identity of one line, computed here from its definition.
std::string identity(const std::string& commit, int line, const std::string& text) {
  return sha256Hex("F:" + commit + ":" + std::to_string(line) + ":" + text).substr(0, 16);
}

TEST(RenderCoreFilesDaemon, EveryFileShape) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> baseline;  // nullopt: not in the baseline commit
    std::optional<std::string> current;   // nullopt: not in the working tree
    const char* hunks;
    const char* ranges;
    std::vector<std::string> baselineLines;  // the texts the identities are made of
  };
  const Case cases[] = {
      {"carriage returns", "crlf.txt", "x\r\ny\r\n", "x\r\nY\r\n",
       R"([{"oldStart":2,"oldCount":1,"newStart":2,"newCount":1}])", R"([{"start":2,"end":2}])", {"x\r", "y\r"}},
      {"no final newline", "nonl.txt", "one", "one\nmore",
       R"([{"oldStart":1,"oldCount":1,"newStart":1,"newCount":2}])", R"([{"start":1,"end":1},{"start":2,"end":2}])",
       {"one"}},
      {"empty at the baseline", "empty.txt", "", "now\n",
       R"([{"oldStart":0,"oldCount":0,"newStart":1,"newCount":1}])", R"([{"start":1,"end":1}])", {}},
      {"emptied", "emptied.txt", "a\nb\n", "",
       R"([{"oldStart":1,"oldCount":2,"newStart":0,"newCount":0}])", R"([{"start":1,"end":1}])", {"a", "b"}},
      {"blank lines kept", "blank.txt", "a\n\n\n", "a\n\n\n", "[]", "[]", {"a", "", ""}},
      {"binary", "bin.dat", std::string("\0\1bin\n", 6), std::string("\0\2bin\n", 6), "[]", "[]",
       {std::string("\0\1bin", 5)}},
      {"removed from the working tree", "gone.txt", "a\nb\nc\n", std::nullopt,
       R"([{"oldStart":1,"oldCount":3,"newStart":0,"newCount":0}])", R"([{"start":1,"end":1}])", {"a", "b", "c"}},
      {"untracked", "untracked.txt", std::nullopt, "new\n", "[]", "[]", {}},
      {"missing everywhere", "nowhere.txt", std::nullopt, std::nullopt, "[]", "[]", {}},
  };
  FilesSession s;
  for (const Case& c : cases) {
    if (c.baseline) s.repo().write(c.path, *c.baseline);
  }
  std::string base = s.repo().commitAll("base");
  for (const Case& c : cases) {
    if (c.current) {
      s.repo().write(c.path, *c.current);
    } else if (c.baseline) {
      s.repo().remove(c.path);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.result("render.getDiffHunks", s.file(base, c.path)), Value::parse(c.hunks));
    EXPECT_EQ(s.result("render.getRanges", s.file(base, c.path)), Value::parse(c.ranges));
    Value map = s.result("generateLineUuids", s.identities(base, c.path));
    EXPECT_EQ(map["lineCount"], c.baselineLines.size());
    Value want = Value::object();
    for (size_t i = 0; i < c.baselineLines.size(); ++i) {
      want[std::to_string(i + 1)] = identity(base, static_cast<int>(i + 1), c.baselineLines[i]);
    }
    EXPECT_EQ(map["lineUuids"], want);
  }
}

TEST(RenderCoreFilesDaemon, RenamedFile) {
  FilesSession s;
  std::string base = s.repo().commitFile("old.txt", "a\nb\nc\n", "base");
  s.repo().git({"mv", "old.txt", "new.txt"});
  // Only the one path counts: the new name is all new lines, the old one all gone.
  EXPECT_EQ(s.result("getDiffHunks", s.file(base, "new.txt")),
            Value::parse(R"([{"oldStart":0,"oldCount":0,"newStart":1,"newCount":3}])"));
  EXPECT_EQ(s.result("getDiffHunks", s.file(base, "old.txt")),
            Value::parse(R"([{"oldStart":1,"oldCount":3,"newStart":0,"newCount":0}])"));
  Value typed = s.result("getRangesWithTypes", s.file(base, "old.txt"));
  EXPECT_EQ(typed, Value::parse(R"([{"start":1,"end":3,"changeKind":"deletion","baselineStart":1,)"
                                R"("baselineEnd":3,"currentStart":0,"currentEnd":0}])"));
  EXPECT_EQ(s.result("generateLineUuids", s.identities(base, "new.txt"))["lineCount"], 0);
}

TEST(RenderCoreFilesDaemon, BaselineTextsStayUntilTheFileIsCleared) {
  FilesSession s;
  s.repo().commitFile("f.txt", "one\n", "first");
  std::string first = s.repo().revParse("HEAD");
  Value head = s.identities("HEAD", "f.txt");
  Value before = s.result("generateLineUuids", head);
  EXPECT_EQ(before["lineUuids"]["1"], identity("HEAD", 1, "one"));
  s.repo().commitFile("f.txt", "two\nthree\n", "second");
  // The text of a baseline has no lifetime: HEAD keeps its old lines, also after the
  // diff caches are cleared, until the file itself is cleared.
  EXPECT_EQ(s.result("generateLineUuids", head), before);
  EXPECT_FALSE(s.call("clearDiffCacheForFile", Value{{"filePath", "f.txt"}}).contains("error"));
  EXPECT_EQ(s.result("generateLineUuids", head), before);
  EXPECT_EQ(s.result("clearFile", Value{{"filePath", "f.txt"}}), false);  // nothing had been sent
  Value after = s.result("generateLineUuids", head);
  EXPECT_EQ(after["lineCount"], 2);
  EXPECT_EQ(after["lineUuids"]["2"], identity("HEAD", 2, "three"));
  // The same again after everything is cleared.
  s.repo().commitFile("f.txt", "four\n", "third");
  EXPECT_EQ(s.result("generateLineUuids", head), after);
  EXPECT_FALSE(s.call("clearAll", Value()).contains("error"));
  EXPECT_EQ(s.result("generateLineUuids", head)["lineCount"], 1);
  EXPECT_EQ(s.result("generateLineUuids", s.identities(first, "f.txt"))["lineUuids"]["1"], identity(first, 1, "one"));
}

}  // namespace
}  // namespace rerev
