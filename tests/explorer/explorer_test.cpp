/*
 * Tests listing, stat, invalidation and the repository file filter directly against a real
 * temporary directory, without routes or a daemon. Listing and stat look in the cache first, then
 * check the context, then read the disk and store the answer; the tests see this by changing the
 * disk between two calls or moving the clock. The filter takes no cache and judges the paths anew
 * on each call. Failures are compared by their exact text, which names the path that caused them.
 */
#include "explorer/explorer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_ops.h"
#include "support/git_repo.h"

namespace rerev::explorer {
namespace {

// A workspace on disk and a cache whose clock the test moves.
class ExplorerTest : public ::testing::Test {
 protected:
  // The clock reads now_ through this on each call, so a test ages the cached entries simply by
  // adding to now_.
  ExplorerTest() : cache_([this] { return now_; }) {}

  void write(const std::string& rel, const std::string& content = "x") {
    std::string p = ws_.file(rel);
    // Creates the parent folders first by cutting the path at its last slash, so a test can write
    // "src/app/main.ts" in one step.
    ASSERT_TRUE(fs::mkdirAllByPath(p.substr(0, p.rfind('/')), 0755));
    ASSERT_TRUE(fs::writeFileByPath(p, content, 0644));
  }
  void mkdir(const std::string& rel) { ASSERT_TRUE(fs::mkdirAllByPath(ws_.file(rel), 0755)); }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), ws_.file(rel).c_str()), 0);
  }
  // Goes through the shared cache_, so a second call for the same folder within a test may return
  // the earlier listing. Tests that need a new read must move the clock, invalidate, or use
  // another cache.
  std::vector<ExplorerDirectoryEntry> list(const std::string& rel) {
    auto r = listExplorerDirectory(cache_, ctx_, root(), rel);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<ExplorerDirectoryEntry>{};
  }
  const std::string& root() const { return ws_.path(); }

  testing::TempDir ws_;
  int64_t now_ = 1'000'000;
  ExplorerCache cache_;
  Context ctx_ = Context::background();
};

using Entries = std::vector<ExplorerDirectoryEntry>;

TEST_F(ExplorerTest, FoldersFirstThenByteOrder) {
  write("b.txt");
  write("B.txt");
  mkdir("zeta");
  // Writing the file also creates the .git folder, which must be listed like any other.
  write(".git/config");
  write("file10");
  write("file9");
  EXPECT_EQ(list(""), (Entries{{".git", "folder"},
                               {"zeta", "folder"},
                               {"B.txt", "file"},
                               {"b.txt", "file"},
                               {"file10", "file"},
                               {"file9", "file"}}));
}

TEST_F(ExplorerTest, RootSpellingsAndPathSpellingsListTheSameDirectory) {
  write("top.txt");
  write("src/app/main.ts");
  for (const std::string rootSpelling : {"", ".", "/", "./", ".."}) {
    EXPECT_EQ(list(rootSpelling), (Entries{{"src", "folder"}, {"top.txt", "file"}})) << rootSpelling;
  }
  for (const std::string spelling : {"src/app", "src\\app", "src/app/", "./src//app", "x/../src/app"}) {
    EXPECT_EQ(list(spelling), (Entries{{"main.ts", "file"}})) << spelling;
  }
}

TEST_F(ExplorerTest, SymbolicLinks) {
  mkdir("real");
  write("real/inside.txt");
  link("real", "dirlink");
  link("real/inside.txt", "filelink");
  link("nowhere", "broken");
  // Links are sorted by the kind of their target, so dirlink comes before real among the folders.
  // The broken link has no target and is shown as a file.
  EXPECT_EQ(list(""), (Entries{{"dirlink", "folder"}, {"real", "folder"}, {"broken", "file"}, {"filelink", "file"}}));
  EXPECT_EQ(list("dirlink"), (Entries{{"inside.txt", "file"}}));

  auto brokenStat = statExplorerPath(cache_, ctx_, root(), "broken");
  // The stat of a broken link succeeds with an empty optional: it counts as missing and not as a
  // failure.
  ASSERT_TRUE(brokenStat) << brokenStat.error().text();
  EXPECT_FALSE(brokenStat->has_value());
  auto linkStat = statExplorerPath(cache_, ctx_, root(), "dirlink");
  ASSERT_TRUE(linkStat);
  EXPECT_EQ(**linkStat, (ExplorerPathStat{"dirlink", "folder"}));
}

// A link that leads out of the workspace is shown as the folder it leads to, but what it
// holds is no part of the workspace: listing it is refused as an escaping path would be.
TEST_F(ExplorerTest, ALinkThatLeadsOutIsShownButNotListed) {
  testing::TempDir elsewhere;
  elsewhere.write("secret.txt", "");
  // The target is an absolute path in another temporary directory, so following the link leaves
  // the workspace.
  link(elsewhere.path(), "out");
  EXPECT_EQ(list(""), (Entries{{"out", "folder"}}));
  // The trailing slash must not change the outcome, although on its own a slash makes the system
  // follow a link.
  for (const std::string rel : {"out", "out/"}) {
    auto listed = listExplorerDirectory(cache_, ctx_, root(), rel);
    ASSERT_FALSE(listed) << rel;
    EXPECT_EQ(listed.error().text(), "path escapes workspace root");
  }
}

TEST_F(ExplorerTest, ListingErrorsComeFromTheFileSystem) {
  write("plain.txt");
  auto missing = listExplorerDirectory(cache_, ctx_, root(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + ws_.file("nope") + ": no such file or directory");
  auto notDir = listExplorerDirectory(cache_, ctx_, root(), "plain.txt");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text(), "open " + ws_.file("plain.txt") + ": not a directory");
  // A FIFO, or a link to one, is refused without being opened: opening it would wait
  // for a writer that never comes.
  ASSERT_EQ(::mkfifo(ws_.file("pipe").c_str(), 0644), 0);
  // The link checks that the type is tested on the target, since a link itself is not a FIFO.
  link("pipe", "pipelink");
  for (const std::string name : {"pipe", "pipelink"}) {
    auto fifo = listExplorerDirectory(cache_, ctx_, root(), name);
    ASSERT_FALSE(fifo) << name;
    EXPECT_EQ(fifo.error().text(), "open " + ws_.file(name) + ": not a directory");
  }
  // Unlike stat, which reports the full path "plain.txt/child", listing stops at the component
  // that fails.
  auto underFile = listExplorerDirectory(cache_, ctx_, root(), "plain.txt/child");
  ASSERT_FALSE(underFile);
  // The error names the part of the way that is no folder.
  EXPECT_EQ(underFile.error().text(), "open " + ws_.file("plain.txt") + ": not a directory");
  auto noRoot = listExplorerDirectory(cache_, ctx_, "  ", "");
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().text(), "workspaceRoot is required");
  // None of the failures was stored, so a later call would ask the disk again.
  EXPECT_EQ(cache_.directoryCount(), 0u);
}

TEST_F(ExplorerTest, EmptyDirectoryIsAnEmptyListAlsoFromCache) {
  mkdir("empty");
  EXPECT_TRUE(list("empty").empty());
  write("empty/new.txt");
  // The file is on disk now, so the empty result is a cached one. An empty listing must count as a
  // hit and not as "nothing cached".
  EXPECT_TRUE(list("empty").empty());
  EXPECT_EQ(json::toText(list("empty")).value(), "[]");
}

TEST_F(ExplorerTest, ListingIsCachedForFifteenSeconds) {
  write("src/a.ts");
  EXPECT_EQ(list("src"), (Entries{{"a.ts", "file"}}));
  write("src/b.ts");
  // The listing is now 14,999 ms old and still used. One more millisecond makes it 15,000, and the
  // next call reads the folder again.
  now_ += 14'999;
  // "src/" finds the entry made for "src", which shows that the cache key uses the normalized
  // path.
  EXPECT_EQ(list("src/"), (Entries{{"a.ts", "file"}}));
  now_ += 1;
  EXPECT_EQ(list("src"), (Entries{{"a.ts", "file"}, {"b.ts", "file"}}));
}

TEST_F(ExplorerTest, InvalidationOfSelfEntryOrAncestorRereads) {
  write("src/app/a.ts");
  for (const std::string target : {"src/app", "src/app/", "src/app/a.ts", "src/app/not-yet.ts", "src", ""}) {
    // A new cache for each target keeps one case's entries from affecting the next.
    ExplorerCache cache;
    ASSERT_EQ(listExplorerDirectory(cache, ctx_, root(), "src/app")->size(), 1u);
    write("src/app/extra.ts");
    EXPECT_EQ(listExplorerDirectory(cache, ctx_, root(), "src/app")->size(), 1u);
    invalidateExplorerPath(cache, root(), target);
    EXPECT_EQ(listExplorerDirectory(cache, ctx_, root(), "src/app")->size(), 2u) << target;
    // Restores the single file that the first assertion of the next round expects.
    ASSERT_TRUE(fs::removeByPath(ws_.file("src/app/extra.ts")));
  }
}

TEST_F(ExplorerTest, InvalidationOfASiblingOrOtherRootKeepsTheListing) {
  write("src/app/a.ts");
  write("src/apple/b.ts");
  EXPECT_EQ(list("src/app").size(), 1u);
  write("src/app/late.ts");
  // Neither call may touch the listing: "src/apple" is a sibling that only shares leading letters,
  // and the added slash makes a different root for the cache, though both spell the same
  // directory.
  invalidateExplorerPath(cache_, root(), "src/apple");
  invalidateExplorerPath(cache_, root() + "/", "src/app");
  EXPECT_EQ(list("src/app").size(), 1u);
}

TEST_F(ExplorerTest, StatKindsMissingAndCaching) {
  write("src/a.ts");
  auto file = statExplorerPath(cache_, ctx_, root(), "./src\\a.ts");
  ASSERT_TRUE(file);
  // Two layers are opened here: the result, which may hold an error, and the optional, which is
  // empty for a missing path.
  EXPECT_EQ(**file, (ExplorerPathStat{"src/a.ts", "file"}));
  auto dir = statExplorerPath(cache_, ctx_, root(), "src/");
  ASSERT_TRUE(dir);
  EXPECT_EQ(**dir, (ExplorerPathStat{"src", "folder"}));
  auto rootStat = statExplorerPath(cache_, ctx_, root(), "");
  ASSERT_TRUE(rootStat);
  // The root has the empty path as its name in answers.
  EXPECT_EQ(**rootStat, (ExplorerPathStat{"", "folder"}));

  auto missing = statExplorerPath(cache_, ctx_, root(), "later.ts");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  write("later.ts");
  EXPECT_FALSE(statExplorerPath(cache_, ctx_, root(), "later.ts")->has_value());  // remembered as missing
  invalidateExplorerPath(cache_, root(), "later.ts");
  EXPECT_TRUE(statExplorerPath(cache_, ctx_, root(), "later.ts")->has_value());
}

TEST_F(ExplorerTest, StatErrorsOtherThanMissingAreReturned) {
  write("plain.txt");
  auto under = statExplorerPath(cache_, ctx_, root(), "plain.txt/child");
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().text(), "stat " + ws_.file("plain.txt/child") + ": not a directory");
  // A failed stat is not remembered, whereas a missing path is.
  EXPECT_EQ(cache_.statCount(), 0u);
  auto noRoot = statExplorerPath(cache_, ctx_, "", "x");
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().text(), "workspaceRoot is required");
}

TEST_F(ExplorerTest, EndedContextFailsAfterTheCacheLookup) {
  write("src/a.ts");
  EXPECT_EQ(list("src").size(), 1u);
  Context canceled = Context::withCancel(Context::background());
  canceled.cancel();
  // A fresh entry is still answered.
  auto cached = listExplorerDirectory(cache_, canceled, root(), "src");
  ASSERT_TRUE(cached);
  // The root was not listed before, so this call gets past the cache and meets the canceled
  // context.
  auto fresh = listExplorerDirectory(cache_, canceled, root(), "");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().text(), "the operation was canceled");
  // A cached listing of src does not serve as its stat; the two are stored apart, so this call
  // fails too.
  auto stat = statExplorerPath(cache_, canceled, root(), "src");
  ASSERT_FALSE(stat);
  EXPECT_EQ(stat.error().text(), "the operation was canceled");
  // The filter has no cache to answer from, so an ended context fails it even for a file that
  // exists.
  auto filter = filterRepoFilePaths(canceled, root(), {"src/a.ts"});
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().text(), "the operation was canceled");
}

TEST_F(ExplorerTest, FilterKeepsExistingFilesOnceInOrder) {
  write("a.txt");
  write("src/b.ts");
  mkdir("dir");
  link("a.txt", "link-to-file");
  link("dir", "link-to-dir");
  link("missing", "broken");
  // "./a.txt", "../a.txt" and "/src/b.ts" normalize to names already kept and add nothing. The
  // link to a file stays under its own name and is not merged with a.txt, so repeats are judged by
  // path and not by target.
  auto r = filterRepoFilePaths(ctx_, root(),
                               {"src/b.ts", "a.txt", "./a.txt", "a.txt", "dir", "missing.txt", "", "  ", "link-to-file",
                                "link-to-dir", "broken", "../a.txt", "/src/b.ts"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (std::vector<std::string>{"src/b.ts", "a.txt", "link-to-file"}));
}

TEST_F(ExplorerTest, FilterEmptyRequestIsNullAndNothingLeftIsEmpty) {
  auto none = filterRepoFilePaths(ctx_, root(), {});
  ASSERT_TRUE(none);
  // No request and no match are kept apart: an empty optional is written as null, an empty vector
  // as an empty list.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(json::toText(*none).value(), "null");

  auto nothingLeft = filterRepoFilePaths(ctx_, root(), {"missing"});
  ASSERT_TRUE(nothingLeft);
  ASSERT_TRUE(nothingLeft->has_value());
  EXPECT_TRUE((*nothingLeft)->empty());

  write("a.txt");
  // Unlike listing and stat, the filter does not treat a blank root as an error. The file exists,
  // but without a root it cannot be found, so it is dropped.
  auto noRoot = filterRepoFilePaths(ctx_, "", {"a.txt"});
  ASSERT_TRUE(noRoot);
  EXPECT_TRUE((*noRoot)->empty());
}

TEST_F(ExplorerTest, FilterLooksAtTheFirst512PathsOnly) {
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) {
    std::string name = "f" + std::to_string(i);
    write(name);
    paths.push_back(name);
  }
  auto r = filterRepoFilePaths(ctx_, root(), paths);
  ASSERT_TRUE(r);
  // All 600 files exist, so the loss of f512 to f599 is due to the limit alone.
  ASSERT_EQ((*r)->size(), 512u);
  EXPECT_EQ((*r)->back(), "f511");
}

}  // namespace
}  // namespace rerev::explorer
