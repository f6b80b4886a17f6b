// The explorer methods through the real daemon binary: listings with their order and
// kinds, path stats, the 15 s cache and its invalidation, and the repository file
// filter, each answer checked as the line the daemon writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/daemon_session.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

using json::Value;
using testing::DaemonSession;
using testing::TempDir;

// Each test gets its own workspace directory and daemon session. The helpers send one request and
// return the raw text of the answer, so key order and spacing are checked as well as the values.
class ExplorerDaemonTest : public ::testing::Test {
 protected:
  // The target is stored in the link as given, so a relative one is resolved from the link's own
  // directory. It need not exist, which is how broken links are made.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), ws_.file(rel).c_str()), 0) << rel;
  }

  // The whole answer line minus the envelope: `"result":...` or `"error":...` (every
  // answer has exactly one of them).
  std::string answer(std::string_view method, Value params, const std::string& root) {
    // The root is added here, into a copy of the parameters, so callers name only the keys of
    // their own method.
    params["workspaceRoot"] = root;
    std::string line = s_.rawLine(method, params);
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(s_.lastId()) + R"(,"protocolVersion":"1.0")";
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    // A line too short to hold a body is returned whole. Without this the substr below could start
    // past the end and throw, hiding the real answer from the failure message.
    if (line.size() < head.size() + 3) return line;
    // For a line that ends in `,"result":null}` after the head, skipping one character at the
    // front and one at the back leaves `"result":null`.
    return line.substr(head.size() + 1, line.size() - head.size() - 2);  // without the comma and closing brace
  }
  std::string answer(std::string_view method, Value params) { return answer(method, std::move(params), ws_.path()); }
  std::string list(const std::string& dir) { return answer("render.listExplorerDirectory", {{"directoryPath", dir}}); }
  std::string stat(const std::string& node) { return answer("render.statExplorerPath", {{"nodePath", node}}); }
  std::string invalidate(const std::string& node, const std::string& root) {
    return answer("render.invalidateExplorerPath", {{"nodePath", node}}, root);
  }
  std::string invalidate(const std::string& node) { return invalidate(node, ws_.path()); }
  std::string filter(const Value& paths) { return answer("render.filterRepoFilePaths", {{"relativePaths", paths}}); }

  // Members are destroyed in reverse order, so the session ends before the directory it works on
  // goes away. Keep this order.
  TempDir ws_;
  DaemonSession s_;
};

TEST_F(ExplorerDaemonTest, RootAndPathSpellingsListTheSameDirectory) {
  ws_.write("top.txt", "");
  ws_.write("src/app/main.ts", "");
  const std::string root = R"("result":[{"name":"src","kind":"folder"},{"name":"top.txt","kind":"file"}])";
  // Going up from the root stays at the root, so ".." and "../.." list the workspace and not its
  // parent. Blanks around the path are trimmed.
  for (const std::string spelling : {"", ".", "/", "./", "..", "../..", " ./ "}) {
    EXPECT_EQ(list(spelling), root) << spelling;
  }
  // No directory "x" is ever created, so "x/../src/app" can work only because ".." is resolved in
  // the text before the disk is asked.
  for (const std::string spelling : {"src/app", "src\\app", "src/app/", "./src//app", "/src/app", "x/../src/app"}) {
    EXPECT_EQ(list(spelling), R"("result":[{"name":"main.ts","kind":"file"}])") << spelling;
  }
}

TEST_F(ExplorerDaemonTest, FoldersFirstThenNamesInByteOrderHiddenIncluded) {
  ws_.write("apple", "");
  ws_.write("Apple", "");
  ws_.write(".env", "");
  ws_.write("file10", "");
  ws_.write("file9", "");
  ws_.write(".git/HEAD", "");
  ws_.write("zzz/inner", "");
  ws_.write("node_modules/x/index.js", "");
  // The ignore rules name node_modules and apple, and both must still be listed: the explorer
  // shows what is on disk.
  ws_.write(".gitignore", "node_modules\napple\n");
  // Byte order puts "." before capitals and capitals before small letters, hence .env, Apple,
  // apple. It does not read numbers: file10 precedes file9 because "1" is less than "9".
  EXPECT_EQ(list(""),
            R"("result":[{"name":".git","kind":"folder"},{"name":"node_modules","kind":"folder"},)"
            R"({"name":"zzz","kind":"folder"},{"name":".env","kind":"file"},{"name":".gitignore","kind":"file"},)"
            R"({"name":"Apple","kind":"file"},{"name":"apple","kind":"file"},{"name":"file10","kind":"file"},)"
            R"({"name":"file9","kind":"file"}])");
}

TEST_F(ExplorerDaemonTest, SymbolicLinks) {
  ws_.write("real/inside.txt", "");
  link("real", "to-dir");
  link("real/inside.txt", "to-file");
  link("nowhere", "broken");
  // A link takes the kind of its target and is sorted with that kind. A broken link has no target
  // to ask, so the listing shows it as a file, while its stat below is null as for a missing path.
  EXPECT_EQ(list(""), R"("result":[{"name":"real","kind":"folder"},{"name":"to-dir","kind":"folder"},)"
                      R"({"name":"broken","kind":"file"},{"name":"to-file","kind":"file"}])");
  EXPECT_EQ(list("to-dir"), R"("result":[{"name":"inside.txt","kind":"file"}])");
  struct Case {
    std::string node, want;
  };
  for (const Case& c : {Case{"to-dir", R"("result":{"path":"to-dir","kind":"folder"})"},
                        Case{"to-file", R"("result":{"path":"to-file","kind":"file"})"},
                        Case{"broken", R"("result":null)"}}) {
    EXPECT_EQ(stat(c.node), c.want) << c.node;
  }
  // The filter follows links as well: a link to a file is kept under its own name, while a link to
  // a folder and a broken link are dropped.
  EXPECT_EQ(filter(Value::parse(R"(["to-dir","to-file","broken","real","real/inside.txt"])")),
            R"("result":["to-file","real/inside.txt"])");
}

TEST_F(ExplorerDaemonTest, StatAnswers) {
  ws_.write("src/a.ts", "");
  struct Case {
    std::string node, want;
  };
  // Going below a plain file is a different failure from a missing name: missing.ts answers null,
  // but src/a.ts/b is an error.
  const std::string notDir = "stat " + ws_.file("src/a.ts/b") + ": not a directory";
  // The path in an answer is the normalized one and not the text sent, as "./src\\a.ts" coming
  // back as "src/a.ts" shows.
  for (const Case& c : {Case{"", R"("result":{"path":"","kind":"folder"})"},
                        Case{"/", R"("result":{"path":"","kind":"folder"})"},
                        Case{"./src\\a.ts", R"("result":{"path":"src/a.ts","kind":"file"})"},
                        Case{"src/", R"("result":{"path":"src","kind":"folder"})"},
                        Case{"missing.ts", R"("result":null)"},
                        Case{"src/a.ts/b", R"("error":{"code":-32603,"message":"Internal error","data":")" + notDir +
                                               R"("})"}}) {
    EXPECT_EQ(stat(c.node), c.want) << c.node;
  }
}

TEST_F(ExplorerDaemonTest, ErrorsComeFromTheFileSystemAndTheRootCheck) {
  ws_.write("plain.txt", "");
  struct Case {
    std::string method, key, value, root, data;
  };
  const std::string ws = ws_.path();
  // Every failure here has the same code and message; only the data text tells the cause. A root
  // made of blanks counts as no root at all.
  for (const Case& c : {
           Case{"render.listExplorerDirectory", "directoryPath", "nope", ws,
                "open " + ws_.file("nope") + ": no such file or directory"},
           Case{"render.listExplorerDirectory", "directoryPath", "plain.txt", ws,
                "open " + ws_.file("plain.txt") + ": not a directory"},
           Case{"render.listExplorerDirectory", "directoryPath", "", " \t", "workspaceRoot is required"},
           Case{"render.statExplorerPath", "nodePath", "plain.txt", "", "workspaceRoot is required"},
       }) {
    EXPECT_EQ(answer(c.method, {{c.key, c.value}}, c.root),
              R"("error":{"code":-32603,"message":"Internal error","data":")" + c.data + R"("})")
        << c.method << " " << c.value;
  }
  // Without a root nothing resolves, so nothing is kept, and that is no error.
  EXPECT_EQ(answer("render.filterRepoFilePaths", {{"relativePaths", {"plain.txt"}}}, ""), R"("result":[])");
  EXPECT_EQ(invalidate("plain.txt", ""), R"("result":null)");
}

TEST_F(ExplorerDaemonTest, ListingIsReadOnceUntilInvalidatedAtItselfAnEntryOrAnAncestor) {
  ws_.write("src/app/a.ts", "");
  const std::string one = R"("result":[{"name":"a.ts","kind":"file"}])";
  const std::string two = R"("result":[{"name":"a.ts","kind":"file"},{"name":"b.ts","kind":"file"}])";
  struct Case {
    std::string target, root;
    bool rereads;
  };
  const std::string ws = ws_.path();
  // A listing is dropped when the target is that directory, lies directly in it, or is above it.
  // For src/app/deeper/x the parent is src/app/deeper, so the listing of src/app is untouched. The
  // last case names the same directory on disk, but the trailing slash makes it a different root
  // for the cache.
  for (const Case& c : {Case{"src/app", ws, true}, Case{"src\\app\\", ws, true}, Case{"src/app/a.ts", ws, true},
                        Case{"src/app/not-there.ts", ws, true}, Case{"src", ws, true}, Case{"", ws, true},
                        Case{"src/apple", ws, false}, Case{"src/app/deeper/x", ws, false},
                        Case{"lib", ws, false}, Case{"src/app", ws + "/", false}}) {
    // A fresh listing for each case: the root's own listing is forgotten every time.
    invalidate("");
    ASSERT_EQ(list("src/app"), one);
    ws_.write("src/app/b.ts", "");
    // The new file is already on disk, so a listing without it proves that the answer came from
    // the cache.
    EXPECT_EQ(list("src/app"), one) << "read again before " << c.target;
    EXPECT_EQ(invalidate(c.target, c.root), R"("result":null)");
    EXPECT_EQ(list("src/app"), c.rereads ? two : one) << c.target << " @ " << c.root;
    // Takes the directory back to one file, which the first listing of the next case relies on.
    ASSERT_EQ(::unlink(ws_.file("src/app/b.ts").c_str()), 0);
  }
}

TEST_F(ExplorerDaemonTest, InvalidatingAFileKeepsItsDirectorysStat) {
  ws_.write("dir/f.txt", "");
  EXPECT_EQ(stat("dir"), R"("result":{"path":"dir","kind":"folder"})");
  EXPECT_EQ(stat("dir/f.txt"), R"("result":{"path":"dir/f.txt","kind":"file"})");
  EXPECT_EQ(stat("dir/f.txt/below"), R"("error":{"code":-32603,"message":"Internal error","data":"stat )" +
                                         ws_.file("dir/f.txt/below") + R"(: not a directory"})");
  // With both paths gone from disk, any further answer that still names them must come from the
  // cache. This holds only while the steps finish within the 15 s lifetime.
  ASSERT_EQ(::unlink(ws_.file("dir/f.txt").c_str()), 0);
  ASSERT_EQ(::rmdir(ws_.file("dir").c_str()), 0);
  // Both stats are remembered.
  EXPECT_EQ(stat("dir"), R"("result":{"path":"dir","kind":"folder"})");
  EXPECT_EQ(stat("dir/f.txt"), R"("result":{"path":"dir/f.txt","kind":"file"})");
  // Invalidating a file drops its own stat and its parent's listing, but not the parent's stat.
  // The directory therefore still answers as a folder until it is invalidated itself.
  EXPECT_EQ(invalidate("dir/f.txt"), R"("result":null)");
  EXPECT_EQ(stat("dir/f.txt"), R"("result":null)");
  EXPECT_EQ(stat("dir"), R"("result":{"path":"dir","kind":"folder"})");
  EXPECT_EQ(invalidate("dir"), R"("result":null)");
  EXPECT_EQ(stat("dir"), R"("result":null)");
}

TEST_F(ExplorerDaemonTest, FilterKeepsExistingFilesOnceInRequestOrder) {
  ws_.write("a.txt", "");
  ws_.write("src/b.ts", "");
  ws_.write("dir/c", "");
  struct Case {
    std::string paths, want;
  };
  // Paths are normalized before they are compared, so "./a.txt", "a.txt" and "../a.txt" count as
  // one and the first takes the place in the result. Null and blank elements are skipped without
  // an error. An empty or null request gives null, while a request whose paths all drop out gives
  // an empty list.
  for (const Case& c : {
           Case{R"(["src/b.ts","./a.txt","a.txt","a.txt"])", R"(["src/b.ts","a.txt"])"},
           Case{R"(["dir","dir/c","missing","",null,"  ","../a.txt","/src/b.ts","src\\b.ts"])", R"(["dir/c","a.txt","src/b.ts"])"},
           Case{R"(["missing"])", "[]"},
           Case{"[]", "null"},
           Case{"null", "null"},
       }) {
    EXPECT_EQ(filter(Value::parse(c.paths)), R"("result":)" + c.want) << c.paths;
  }
  // Leaving the key out altogether is treated like null.
  EXPECT_EQ(answer("filterRepoFilePaths", Value::object()), R"("result":null)");
}

TEST_F(ExplorerDaemonTest, FilterLooksAtTheFirst512PathsOnly) {
  Value paths = Value::array();
  for (int i = 0; i < 600; ++i) {
    ws_.write("f" + std::to_string(i), "");
    paths.push_back("f" + std::to_string(i));
  }
  // A repeat of an early path among the first 512 takes one of their places.
  paths[1] = "./f0";
  std::string got = filter(paths);
  // The prefix `"result":` is 9 characters long; what follows it is parsed as JSON.
  ASSERT_EQ(got.substr(0, 9), R"("result":)");
  Value kept = Value::parse(got.substr(9));
  ASSERT_EQ(kept.size(), 511u);
  EXPECT_EQ(kept.front(), "f0");
  EXPECT_EQ(kept[1], "f2");
  EXPECT_EQ(kept.back(), "f511");
}

TEST_F(ExplorerDaemonTest, BareNamesAnswerLikeTheirAliases) {
  // The other tests mostly use the "render." names, so these four calls guard the short ones,
  // whose answers must have the same form.
  ws_.write("a.txt", "");
  EXPECT_EQ(answer("listExplorerDirectory", {{"directoryPath", ""}}), R"("result":[{"name":"a.txt","kind":"file"}])");
  EXPECT_EQ(answer("statExplorerPath", {{"nodePath", "a.txt"}}), R"("result":{"path":"a.txt","kind":"file"})");
  EXPECT_EQ(answer("invalidateExplorerPath", {{"nodePath", "a.txt"}}), R"("result":null)");
  EXPECT_EQ(answer("filterRepoFilePaths", {{"relativePaths", {"a.txt"}}}), R"("result":["a.txt"])");
}

TEST_F(ExplorerDaemonTest, OnlyClearAllOfTheCacheControlsForgetsListings) {
  struct Case {
    std::string method;
    Value params;
    bool rereads;
  };
  // The two per-file calls get an empty path, which for the explorer would mean the whole
  // workspace. The listing must survive them even so.
  for (const Case& c : {Case{"render.clearDiffCacheForFile", {{"filePath", ""}}, false},
                        Case{"render.clearFile", {{"filePath", ""}}, false},
                        Case{"render.clearAll", Value::object(), true}}) {
    // Drops what the previous case left cached, so that the listing below is read from disk and
    // its lifetime starts anew.
    invalidate("");
    ws_.write("late.txt", "");
    ASSERT_EQ(list(""), R"("result":[{"name":"late.txt","kind":"file"}])");
    EXPECT_EQ(stat("late.txt"), R"("result":{"path":"late.txt","kind":"file"})");
    ASSERT_EQ(::unlink(ws_.file("late.txt").c_str()), 0);
    Value answer = s_.call(c.method, c.params);
    ASSERT_TRUE(answer.is_object());
    // Without this check a call that failed would look the same as one that rightly left the cache
    // alone.
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    // The file is deleted by now: an answer that still shows it is a cached one, and an empty list
    // or null is a new read.
    EXPECT_EQ(list(""), c.rereads ? R"("result":[])" : R"("result":[{"name":"late.txt","kind":"file"}])") << c.method;
    EXPECT_EQ(stat("late.txt"), c.rereads ? R"("result":null)" : R"("result":{"path":"late.txt","kind":"file"})")
        << c.method;
  }
}

}  // namespace
}  // namespace rerev
