// The marker methods through the real daemon binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "stash_helpers.h"
#include "support/daemon_session.h"
#include "support/git_repo.h"
#include "support/harness.h"

namespace rerev::markers {
namespace {

using json::Value;
using rerev::testing::Daemon;
using rerev::testing::GitRepo;

// Couples a daemon with a repository of its own and builds request parameters that already carry
// that repository's root.
struct Session : rerev::testing::DaemonSession {
  Session() : DaemonSession(kWithRepository) {}

  Value root() const { return Value{{"workspaceRoot", repo().root()}}; }
  // Fields in extra are written over the base object, so a test could replace workspaceRoot by
  // naming it again.
  Value with(Value extra) const {
    Value v = root();
    for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = it.value();
    return v;
  }
};

class MarkersDaemon : public ::testing::Test {
 protected:
  // The commit id is kept because stash markers report it as their source revision.
  void SetUp() override {
    std::string text;
    for (int i = 1; i <= 10; ++i) text += "line" + std::to_string(i) + "\n";
    base_ = s_.repo().commitFile("a.txt", text, "first");
  }
  void autoStash() {
    std::string text = s_.repo().read("a.txt");
    text.replace(text.find("line3\n"), 6, "LINE3\n");
    testing::writeChanged(s_.repo(), "a.txt", text);
    testing::stashAs(s_.repo(), "Zenk: Auto-stash for main");
  }
  Session s_;
  std::string base_;
};

TEST_F(MarkersDaemon, StashMarkersAndTheirStore) {
  // Without a stash the answer is an empty array and not null, so a client can iterate over it
  // directly.
  EXPECT_EQ(s_.result("render.getStashMarkers", s_.root()), Value::array());
  autoStash();
  Value list = s_.result("render.getStashMarkers", s_.root());
  ASSERT_EQ(list.size(), 1u);
  // The whole object is compared, so an extra field in the answer would fail as well. The hash is
  // copied from the answer itself, which leaves this comparison to settle the other fields.
  EXPECT_EQ(list[0], (Value{{"filePath", "a.txt"},
                            {"changeKind", "edit"},
                            {"sourceStart", 3},
                            {"sourceEnd", 3},
                            {"sourceBranch", "main"},
                            {"sourceRevision", base_},
                            {"stashRef", "stash@{0}"},
                            {"changeContent", "LINE3"},
                            {"changeContentHash", list[0]["changeContentHash"]}}));

  // Refreshing copies the stash's markers into the store and answers with counts only. The reason
  // is free text here, and a sourceBranch, when given, is echoed back.
  Value summary = s_.result("render.refreshStashMarkerContainers", s_.with({{"reason", "anything"}}));
  EXPECT_EQ(summary, (Value{{"workspaceRoot", s_.repo().root()},
                            {"refreshedBranches", 1},
                            {"markerCount", 1},
                            {"source", "git_stash"}}));
  EXPECT_EQ(s_.result("refreshStashMarkerContainers", s_.with({{"sourceBranch", "main"}}))["sourceBranch"], "main");

  // Clear and prune answer success with a null result, and have no namespaced name.
  Value cleared = s_.call("clearStashMarkerContainer", s_.with({{"sourceBranch", "main"}}));
  // The key is looked for before it is read: indexing a non-const JSON object with an absent key
  // adds a null, which would make the null check pass by itself.
  EXPECT_TRUE(cleared.contains("result") && cleared["result"].is_null()) << cleared.dump();
  EXPECT_FALSE(cleared.contains("error"));
  Value pruned = s_.call("pruneStashMarkerContainers", s_.root());
  EXPECT_TRUE(pruned.contains("result") && pruned["result"].is_null()) << pruned.dump();
  EXPECT_FALSE(pruned.contains("error"));
  // Only the short name of this method is served; the prefixed one answers with an error that
  // repeats the name asked for.
  EXPECT_EQ(s_.errorData("render.clearStashMarkerContainer", s_.root()),
            "render.clearStashMarkerContainer is not implemented in this daemon build");
  // Clearing the one branch leaves a valid, empty store behind and not an absent file. The
  // comparison is on exact bytes: two-space indent and no final line break.
  EXPECT_EQ(s_.repo().read(".git/zenk/stash-markers.json"), "{\n  \"version\": 1,\n  \"containers\": []\n}");
}

TEST_F(MarkersDaemon, RenderableStashMarkers) {
  autoStash();
  Value r = s_.result("render.getRenderableStashMarkers",
                      s_.with({{"currentBranch", "main"},
                               {"documentStates",
                                Value::array({Value{{"filePath", "a.txt"},
                                                    {"documentVersion", 3},
                                                    {"lineCount", 12},
                                                    {"documentMutations",
                                                     Value::array({Value{{"startLine", 1},
                                                                         {"removedLineCount", 0},
                                                                         {"insertedLineCount", 2}}})}}})}}));
  EXPECT_EQ(r["source"], "git_stash");
  EXPECT_EQ(r["fallbackToAll"], false);
  EXPECT_EQ(r["markerCount"], 1);
  ASSERT_EQ(r["files"].size(), 1u);
  Value m = r["files"][0]["markers"][0];
  EXPECT_EQ(m["displayStart"], 5);
  EXPECT_EQ(m["displayEnd"], 5);
  EXPECT_EQ(m["projectionMethod"], "baseline");
  EXPECT_EQ(m["isRenderable"], true);
  // The revision is 16 characters long; its value is left open because only its form is fixed
  // here.
  EXPECT_EQ(r["files"][0]["renderRevision"].get<std::string>().size(), 16u);

  rerev::testing::TempDir notARepo;
  std::string err = s_.errorData("render.getRenderableStashMarkers", Value{{"workspaceRoot", notARepo.path()}});
  // Finding the text at position 0 is a starts-with test. What follows the first line is git's own
  // wording and is not compared.
  EXPECT_EQ(err.rfind("git rev-parse --git-dir failed: exit status 128\n", 0), 0u) << err;
}

TEST_F(MarkersDaemon, RemoteMarkersAndTheChangeKind) {
  // Only the kind and the line vary, so differences in the answer come from how the kind is read.
  auto marker = [](std::string kind, int line) {
    return Value{{"filePath", "a.txt"},   {"clientId", "bob"},   {"sourceBranch", "main"},
                 {"changeKind", kind},    {"baselineStart", line}, {"baselineEnd", line}};
  };
  // The kind is compared without regard to case but is not trimmed: "DELETION" is understood,
  // while " insertion" with its leading blank is not. Whatever is not recognised, an empty kind
  // included, becomes an edit.
  Value r = s_.result("render.getRenderableRemoteMarkers",
                      s_.with({{"currentBranch", "main"},
                               {"markers", Value::array({marker("Insertion", 2), marker("modified", 4),
                                                         marker("", 5), marker(" insertion", 6),
                                                         marker("DELETION", 7)})}}));
  ASSERT_EQ(r["files"].size(), 1u);
  std::vector<std::string> kinds;
  for (const auto& m : r["files"][0]["markers"]) kinds.push_back(m["changeKind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"insertion", "edit", "edit", "edit", "deletion"}));
  // The insertion shares its place with no other insertion, so its stack holds just itself.
  EXPECT_EQ(r["files"][0]["markers"][0]["stackSize"], 1);

  // Leaving markers out is not an error: the counts are 0 and files is an empty array, still
  // present for the client to walk.
  Value empty = s_.result("render.getRenderableRemoteMarkers", s_.with({{"currentBranch", "main"}}));
  EXPECT_EQ(empty, (Value{{"workspaceRoot", s_.repo().root()},
                          {"currentBranch", "main"},
                          {"markerCount", 0},
                          {"fileCount", 0},
                          {"files", Value::array()}}));

  // A wrong type is refused while the request is decoded. The message has to name the field and
  // both types, so that a client can find the bad value.
  std::string err = s_.errorData("render.getRenderableRemoteMarkers",
                                 s_.with({{"markers", Value::array({Value{{"baselineStart", "x"}}})}}));
  EXPECT_NE(err.find("baselineStart: expected a 64-bit integer, found a string"), std::string::npos) << err;
}

TEST_F(MarkersDaemon, MarkerActionsAtALine) {
  Value markers = Value::array({Value{{"filePath", "a.txt"}, {"clientId", " bob "}, {"sourceBranch", "main"},
                                      {"changeKind", "edit"}, {"baselineStart", 3}, {"baselineEnd", 4}},
                                Value{{"filePath", "b.txt"}, {"clientId", "carol"}, {"sourceBranch", "main"},
                                      {"changeKind", "edit"}, {"baselineStart", 3}, {"baselineEnd", 4}}});
  Value got = s_.result("render.getMarkerActionsAtLine",
                        s_.with({{"currentBranch", "main"}, {"filePath", "./a.txt"}, {"line", 4},
                                 {"markers", markers}}));
  EXPECT_EQ(got, Value::array({Value{{"filePath", "a.txt"},
                                     {"clientId", "bob"},
                                     {"baselineStart", 3},
                                     {"baselineEnd", 4},
                                     {"changeType", "edit"},
                                     {"previewAvailable", true}}}));
  EXPECT_EQ(s_.result("getMarkerActionsAtLine",
                      s_.with({{"currentBranch", "main"}, {"filePath", "a.txt"}, {"line", 5}, {"markers", markers}})),
            Value::array());
  // With no markers in the request there is nothing to act on, and the answer is again an empty
  // array.
  EXPECT_EQ(s_.result("getMarkerActionsAtLine", s_.with({{"filePath", "a.txt"}, {"line", 1}})), Value::array());
}

TEST_F(MarkersDaemon, PathMoves) {
  // No branch is given, so the summary reports an empty sourceBranch and one recorded move.
  Value summary = s_.result("render.recordPathMove",
                            s_.with({{"sourcePath", "a.txt"}, {"currentPath", "b.txt"}}));
  EXPECT_EQ(summary, (Value{{"workspaceRoot", s_.repo().root()}, {"sourceBranch", ""}, {"recorded", 1}}));
  EXPECT_TRUE(s_.repo().exists(".git/zenk/path-lineage.json"));

  // A stash marker of a.txt is now shown under b.txt.
  autoStash();
  // The stash is made from a.txt after the move was recorded, and the file itself is not renamed
  // in this test. The new name can therefore only come from the recorded lineage.
  Value r = s_.result("render.getRenderableStashMarkers", s_.with({{"currentBranch", "main"}}));
  ASSERT_EQ(r["files"].size(), 1u);
  EXPECT_EQ(r["files"][0]["filePath"], "b.txt");

  rerev::testing::TempDir notARepo;
  // The move is stored under the repository's .git directory, so a root that is not a repository
  // has to end in an error.
  EXPECT_FALSE(s_.errorData("recordPathMove", Value{{"workspaceRoot", notARepo.path()}}).empty());
}

// The state files are written 0644 when new; a file the user gave another mode keeps it.
TEST_F(MarkersDaemon, StateFilesKeepTheirMode) {
  struct Case {
    std::string file;
    std::string method;
    Value params;
  };
  // Each entry names a store and a request that writes it, so that running the request twice
  // covers both creating the file and rewriting it.
  const Case cases[] = {
      {".git/zenk/stash-markers.json", "clearStashMarkerContainer", s_.with({{"sourceBranch", "main"}})},
      {".git/zenk/path-lineage.json", "render.recordPathMove", s_.with({{"sourcePath", "a"}, {"currentPath", "b"}})},
  };
  namespace fs = std::filesystem;
  auto mode = [&](const std::string& file) {
    // The mask keeps the permission bits alone, which lets the result be compared with a plain
    // octal mode.
    return fs::status(s_.repo().path(file)).permissions() & fs::perms::mask;
  };
  // "clearStashMarkerContainer" answers without a value: each call must only not fail.
  auto succeeds = [&](const Case& c) { EXPECT_FALSE(s_.call(c.method, c.params).contains("error")) << c.method; };
  for (const auto& c : cases) {
    // The first call creates the file, which must come out as 0644. The mode is then narrowed to
    // 0600 and the same request rewrites the file. A writer that swapped in a new file without
    // carrying the mode over would show up in the second mode check.
    succeeds(c);
    EXPECT_EQ(mode(c.file), fs::perms(0644)) << c.file;
    fs::permissions(s_.repo().path(c.file), fs::perms(0600));
    succeeds(c);
    EXPECT_EQ(mode(c.file), fs::perms(0600)) << c.file;
    // Reading the start of the file shows that the second write left a well-formed, versioned
    // store and not an empty or partial one.
    EXPECT_EQ(s_.repo().read(c.file).rfind("{\n  \"version\": 1,", 0), 0u) << c.file;
  }
}

// Line numbers at the ends of the 64-bit range wrap around where arithmetic meets them;
// no request, and no store written by hand, brings the daemon down.
TEST_F(MarkersDaemon, LineNumbersAtTheEndsOfTheRange) {
  // These limits are where adding or subtracting one no longer fits. Signed overflow is undefined
  // behaviour in C++, so code that meets them needs arithmetic that is defined to wrap.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string name;
    Value marker;
    std::string staleReason;
  };
  // Each marker pushes a different step to its limit: the line after the anchor, an offset of the
  // largest value, the comparison with the file's text, and a range that spans the whole of int64.
  // An empty reason means the marker is not reported as stale.
  const Case cases[] = {
      {"insertion after the last line",
       Value{{"changeKind", "insertion"}, {"baselineStart", kMax}, {"baselineEnd", kMax}}, "invalid_anchor"},
      {"insertion before the first line",
       Value{{"changeKind", "insertion"}, {"anchorBaselineBefore", kMax - 1}, {"anchorBaselineAfter", kMax},
             {"baselineStart", kMin}, {"baselineEnd", kMin}, {"offset", kMax}},
       ""},
      {"edit with its text", Value{{"changeKind", "edit"}, {"baselineStart", kMax}, {"baselineEnd", kMax},
                                   {"changeContent", "line10"}},
       ""},
      {"edit upside down", Value{{"changeKind", "edit"}, {"baselineStart", kMin}, {"baselineEnd", kMax}},
       "invalid_payload"},
  };
  for (const auto& c : cases) {
    // The cases are const, so each marker is copied before the fields they share are added.
    Value marker = c.marker;
    marker["filePath"] = "a.txt";
    marker["clientId"] = "bob";
    marker["sourceBranch"] = "main";
    Value r = s_.result("render.getRenderableRemoteMarkers",
                        s_.with({{"currentBranch", "main"}, {"markers", Value::array({marker})}}));
    // The marker must still be counted, even when it is stale: an extreme line number is graded,
    // not silently dropped.
    ASSERT_EQ(r["markerCount"], 1) << c.name << ": " << r.dump();
    // The empty default stands in for an absent key, so an answer without a staleReason compares
    // equal to an empty one.
    EXPECT_EQ(r["files"][0]["markers"][0].value("staleReason", ""), c.staleReason) << c.name;
  }
  Value wrapped = s_.result("render.getRenderableRemoteMarkers",
                            s_.with({{"markers", Value::array({Value{{"filePath", "a.txt"},
                                                                     {"clientId", "bob"},
                                                                     {"changeKind", "insertion"},
                                                                     {"baselineStart", kMax},
                                                                     {"baselineEnd", kMax}}})}}));
  // The line after the anchor is baselineStart + 1. For the largest value this wraps to the
  // smallest, which explains the invalid_anchor expected in the first case above.
  EXPECT_EQ(wrapped["files"][0]["markers"][0]["anchorBaselineAfter"], kMin);

  // A stored insertion anchored at the last possible line.
  s_.repo().write(".git/zenk/stash-markers.json",
                Value{{"version", 1},
                      {"containers",
                       Value::array({Value{{"sourceBranch", "main"},
                                           {"source", "git_stash"},
                                           {"updatedAt", kMax},
                                           {"markers", Value::array({Value{{"markerId", "m"},
                                                                           {"filePath", "a.txt"},
                                                                           {"changeKind", "insertion"},
                                                                           {"sourceStart", kMax},
                                                                           {"sourceEnd", kMax},
                                                                           {"sourceAnchor", kMax},
                                                                           {"sourceBranch", "main"},
                                                                           {"changeContent", "x"}}})}}})}}
                    .dump());
  // No stash is made in this test, so the one marker in the answer comes from the store just
  // written. Its anchor and its timestamp are both at the upper limit, and it still has to be
  // drawn.
  Value r = s_.result("render.getRenderableStashMarkers", s_.with({{"currentBranch", "main"}}));
  ASSERT_EQ(r["markerCount"], 1) << r.dump();
  EXPECT_EQ(r["files"][0]["markers"][0]["isRenderable"], true) << r.dump();
  // Sent last, this shows that the same daemon process still answers after the extreme requests.
  EXPECT_EQ(s_.call("daemon.health").count("result"), 1u);
}

}  // namespace
}  // namespace rerev::markers

namespace rerev::markers {
namespace {

// A blank or "." workspace root names the daemon's own directory: its files are read
// like those of any other root, so a change already standing there is materialised.
TEST(MarkersDaemonRoot, TheDaemonsOwnDirectoryIsAWorkspaceToo) {
  // The daemon is started inside the repository, which makes its own directory and the repository
  // root the same place. The usual session fixture is not used because the start directory must be
  // chosen here.
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "one\ntwo\nthree\n", "first");
  rerev::testing::DaemonOptions options;
  options.dir = repo.root();
  Daemon daemon(options);
  // The first three spell the daemon's directory in relative form and the last gives it in full.
  // They must lead to the same answer.
  const std::string roots[] = {"", ".", "./", repo.root()};
  int id = 1;
  for (const auto& root : roots) {
    Value marker{{"filePath", "a.txt"},   {"clientId", "bob"}, {"changeKind", "edit"},
                 {"baselineStart", 2},    {"baselineEnd", 2},  {"changeContent", "two"}};
    auto answer = daemon.call(id++, "render.getRenderableRemoteMarkers",
                              Value{{"workspaceRoot", root}, {"markers", Value::array({marker})}});
    ASSERT_TRUE(answer.has_value()) << root;
    Value m = (*answer)["result"]["files"][0]["markers"][0];
    EXPECT_EQ(m["staleReason"], "materialized") << root << ": " << answer->dump();
    EXPECT_EQ(m["isMaterializedInTarget"], true) << root;

    // A path that climbs out of the directory is not read, even when it comes back in.
    if (root == repo.root()) continue;
    // For a root in the directory /tmp/x this yields "../x/a.txt": it leaves the root and returns
    // to the very file read above. The full path is skipped before this point, so only the
    // relative roots are tried.
    marker["filePath"] = "../" + std::filesystem::path(repo.root()).filename().string() + "/a.txt";
    answer = daemon.call(id++, "render.getRenderableRemoteMarkers",
                         Value{{"workspaceRoot", root}, {"markers", Value::array({marker})}});
    ASSERT_TRUE(answer.has_value()) << root;
    // The content is unchanged and still stands in the file, so a marker offered for drawing shows
    // that the file was not read through this path. The refusal to read does not make the request
    // fail.
    EXPECT_EQ((*answer)["result"]["files"][0]["markers"][0]["isRenderable"], true) << root << ": " << answer->dump();
  }
}

}  // namespace
}  // namespace rerev::markers
