/*
 * Checks the listing of locally changed tracked files, the reading of file bytes at a ref, and the
 * pair of calls that resets an edit to the base and later writes it back. An edit is reset only
 * when its bytes equal the file at the target ref, so the returned target content is enough to
 * restore it. The reset has to run first, since the files it returns are the input of the restore.
 * A fake git, an ended context and a locked index bring about the warnings and failures.
 */
#include "git/dirty_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/file_ops.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::git {
namespace {

using testing::GitRepo;

TEST(DirtyTrackedFilesTest, UnstagedFirstEachOnceUntrackedLeftOut) {
  GitRepo repo = GitRepo::create();
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  repo.write("c.txt", "c\n");
  repo.commitAll("first");
  EXPECT_TRUE(dirtyTrackedFiles(Context::background(), repo.root()).empty());

  repo.write("c.txt", "c staged\n");
  repo.git({"add", "c.txt"});
  repo.write("b.txt", "b staged\n");
  repo.git({"add", "b.txt"});
  // b.txt now differs both between commit and index and between index and worktree, so it is
  // staged and unstaged at once but must be named once.
  repo.write("b.txt", "b staged and changed again\n");
  repo.write("a.txt", "a unstaged\n");
  repo.write("new.txt", "untracked\n");
  // The unstaged a.txt and b.txt come first, then the staged c.txt, though c.txt was staged before
  // b.txt; new.txt is untracked and left out.
  EXPECT_EQ(dirtyTrackedFiles(Context::background(), repo.root()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST(DirtyTrackedFilesTest, WarningsAreNotPaths) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", "a\n", "first");
  repo.write("a.txt", "a\nmore\n");
  // The wrapper writes a warning to standard error, then exec hands the same arguments to the real
  // git, so the output and exit status are the real ones.
  testing::FakeGit warns(
      R"(echo "warning: in the working copy of 'a.txt', LF will be replaced by CRLF" >&2; exec "$REAL_GIT" "$@")");
  EXPECT_EQ(dirtyTrackedFiles(Context::background(), repo.root()), std::vector<std::string>{"a.txt"});
}

// git quotes these names in its lists; they are listed as the names themselves, the
// form in which the changed and unmerged files of a pull name them too.
TEST(DirtyTrackedFilesTest, QuotedNamesAreTheNames) {
  GitRepo repo = GitRepo::create();
  // The names hold non-ASCII UTF-8 bytes or double quotes, which git by default prints in quotes
  // with escapes.
  const std::vector<std::string> names = {"caf\xc3\xa9.txt", "say \"hi\".txt", "dir/\xe6\x97\xa5\xe6\x9c\xac.md"};
  for (const auto& name : names) repo.write(name, "first\n");
  repo.commitAll("first");
  repo.write(names[0], "unstaged\n");
  repo.write(names[1], "staged\n");
  repo.git({"add", "--", names[1]});
  repo.write(names[2], "staged\n");
  repo.git({"add", "--", names[2]});
  repo.write(names[2], "staged, then changed\n");
  // names[2] is staged and then changed again, so it stands with the unstaged names[0] and is not
  // repeated after the staged names[1].
  EXPECT_EQ(dirtyTrackedFiles(Context::background(), repo.root()), (std::vector<std::string>{names[0], names[2], names[1]}));
}

TEST(DirtyTrackedFilesTest, NoRepositoryGivesNoPaths) {
  testing::isolateGitEnvironment();
  testing::TempDir notARepo;
  // Outside a repository the list is as empty as for a clean tree, so an empty result alone does
  // not prove that nothing changed.
  EXPECT_TRUE(dirtyTrackedFiles(Context::background(), notARepo.path()).empty());
}

TEST(FileBytesAtRefTest, FoundMissingAndRefused) {
  GitRepo repo = GitRepo::create();
  // The CRLF and the missing final line break show that the bytes come back untouched, with no
  // trimming or line-end conversion.
  repo.commitFile("dir/a.txt", "line\r\nnext", "first");
  auto found = fileBytesAtRef(Context::background(), repo.root(), "HEAD", "dir/a.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "line\r\nnext");
  // A missing path, an unknown ref and an option-like ref all test false here, in contrast to the
  // empty ref further down.
  EXPECT_FALSE(fileBytesAtRef(Context::background(), repo.root(), "HEAD", "missing.txt"));
  EXPECT_FALSE(fileBytesAtRef(Context::background(), repo.root(), "no-such-ref", "dir/a.txt"));
  EXPECT_FALSE(fileBytesAtRef(Context::background(), repo.root(), "--output=/tmp/x", "dir/a.txt"));
  auto empty = fileBytesAtRef(Context::background(), repo.root(), "", "dir/a.txt");  // ":dir/a.txt" is the index entry
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "line\r\nnext");
}

struct NormalizeFixture {
  // The member initialiser runs before the constructor body, so the repository exists when the
  // files are written.
  GitRepo repo = GitRepo::create();
  NormalizeFixture() {
    repo.write("same.txt", "base\n");
    repo.write("crlf.txt", "base\n");
    repo.write("differs.txt", "base\n");
    repo.write("deleted.txt", "base\n");
    repo.commitAll("base");
    repo.git({"checkout", "-q", "-b", "target"});
    repo.write("same.txt", "incoming\n");
    repo.write("crlf.txt", "incoming\n");
    repo.write("differs.txt", "incoming\n");
    repo.write("deleted.txt", "incoming\n");
    repo.write("added.txt", "incoming\n");
    repo.commitAll("target work");
    repo.checkout("main");
    // Local edits: one equal to the incoming bytes, one equal up to line ends, one
    // different, one deleted, and a new file that main does not have.
    repo.write("same.txt", "incoming\n");
    repo.write("crlf.txt", "incoming\r\n");
    repo.write("differs.txt", "mine\n");
    repo.remove("deleted.txt");
    repo.write("added.txt", "incoming\n");
    // Intent-to-add records the path in the index without its content; otherwise the file would
    // count as untracked and be left out of the dirty list.
    repo.git({"add", "-N", "added.txt"});
  }
};

// The batched read answers what one `git show` per path answers, across batches, for
// files, missing paths, a folder, names with blanks and a line feed, and empty files.
TEST(FilesBytesAtRefTest, AnswersAsOneReadPerPathDoes) {
  GitRepo repo = GitRepo::create();
  std::vector<std::string> paths;
  // Ten files more than one batch holds, so the answers have to be joined across a batch border in
  // the right order.
  for (size_t i = 0; i < kBytesAtRefBatch + 10; ++i) {
    paths.push_back("many/f" + std::to_string(i) + ".json");
    repo.write(paths.back(), "{\"n\": " + std::to_string(i) + "}\n");
  }
  repo.write("odd name.json", "with a blank\n");
  repo.write("line\nfeed.json", "with a line feed\n");
  repo.write("empty.json", "");
  // The content resembles the "missing" line that git cat-file --batch prints for an absent
  // object, and it must come back as plain bytes. Twelve bytes are spelled out; the length of 13
  // takes in the literal's closing NUL too.
  repo.write("bytes.bin", std::string("\0\n missing\n\0", 13));
  repo.commitAll("files");
  for (const char* extra :
       {"odd name.json", "line\nfeed.json", "empty.json", "bytes.bin", "nope.json", "many", "many/f3.json"}) {
    // Inserting at index 5 puts the special names among the numbered files and leaves paths[0] to
    // paths[4] alone. many/f3.json then occurs twice, at 3 and at 5, and both places need an
    // answer.
    paths.insert(paths.begin() + 5, extra);
  }
  auto batched = filesBytesAtRef(Context::background(), repo.root(), "HEAD", paths);
  ASSERT_TRUE(batched) << batched.error().text();
  ASSERT_EQ(batched->size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == "many") {
      EXPECT_FALSE((*batched)[i]) << "a folder has no bytes";
      continue;
    }
    // Every file of the batches is read as written; a sample of them is also read alone.
    if (paths[i].starts_with("many/f") && i % 64 != 0) {
      EXPECT_TRUE((*batched)[i]) << paths[i];
      continue;
    }
    // Comparing the results as a whole also covers nope.json, where both reads have to come back
    // without bytes.
    EXPECT_EQ((*batched)[i], fileBytesAtRef(Context::background(), repo.root(), "HEAD", paths[i])) << paths[i];
  }
  EXPECT_EQ((*batched)[0], "{\"n\": 0}\n");
  EXPECT_FALSE(filesBytesAtRef(Context::background(), repo.root(), "--output=/tmp/x", paths));
}

TEST(FilesBytesAtRefTest, AnEndedContextFailsTheRead) {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.json", "{}\n", "a");
  // A timeout of zero is over before the read starts. The ref and path are good, so the deadline
  // is the reason left to fail, and it fails the whole call instead of passing for an absent file.
  Context ended = Context::withTimeout(Context::background(), std::chrono::nanoseconds(0));
  auto r = filesBytesAtRef(ended, repo.root(), "HEAD", {"a.json"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("ran past its deadline"), std::string::npos) << r.error().text();
}

TEST(NormalizeIdempotentDirtyFilesTest, ResetsOnlyExactMatches) {
  NormalizeFixture f;
  NormalizedDirtyFiles r = normalizeIdempotentDirtyFiles(Context::background(), f.repo.root(), "main", "target");
  ASSERT_FALSE(r.err) << r.err->text();
  // Only same.txt qualifies: crlf.txt differs by a CR, differs.txt has other text, deleted.txt has
  // no bytes to compare, and added.txt equals the target but has no version on main to go back to.
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].path, "same.txt");
  EXPECT_EQ(r.files[0].targetContent, "incoming\n");
  EXPECT_EQ(f.repo.read("same.txt"), "base\n");
  EXPECT_EQ(f.repo.read("crlf.txt"), "incoming\r\n");
  EXPECT_EQ(f.repo.read("differs.txt"), "mine\n");
  EXPECT_FALSE(f.repo.exists("deleted.txt"));
  EXPECT_EQ(f.repo.read("added.txt"), "incoming\n");

  // Writing back the target content restores the local edit exactly, because equal bytes were the
  // condition for the reset.
  restoreNormalizedDirtyFiles(f.repo.root(), r.files);
  EXPECT_EQ(f.repo.read("same.txt"), "incoming\n");
}

TEST(NormalizeIdempotentDirtyFilesTest, KeptPathsAreNotReset) {
  NormalizeFixture f;
  NormalizedDirtyFiles r = normalizeIdempotentDirtyFiles(Context::background(), f.repo.root(), "main", "target", {"same.txt"});
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(f.repo.read("same.txt"), "incoming\n");
  // The kept paths were an argument of the call above; this lookup of a single file still finds
  // the match.
  EXPECT_EQ(dirtyFileMatchingTarget(Context::background(), f.repo.root(), "main", "target", "same.txt"), "incoming\n");
  EXPECT_EQ(dirtyFileMatchingTarget(Context::background(), f.repo.root(), "main", "target", "differs.txt"), std::nullopt);
  EXPECT_EQ(dirtyFileMatchingTarget(Context::background(), f.repo.root(), "main", "target", "../same.txt"), std::nullopt);
}

TEST(NormalizeIdempotentDirtyFilesTest, RefusedRefsRunNothing) {
  NormalizeFixture f;
  NormalizedDirtyFiles r = normalizeIdempotentDirtyFiles(Context::background(), f.repo.root(), "-main", "target");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "invalid ref \"-main\": must not begin with \"-\"");
  EXPECT_TRUE(r.files.empty());
  // The edit would have been reset by a normal run, so finding it unchanged shows that the refusal
  // came before a checkout of it.
  EXPECT_EQ(f.repo.read("same.txt"), "incoming\n");
}

TEST(NormalizeIdempotentDirtyFilesTest, FailedCheckoutHandsBackWhatWasReset) {
  NormalizeFixture f;
  f.repo.write("zz.txt", "base\n");
  f.repo.git({"add", "zz.txt"});
  // Only the staged zz.txt is committed, so the fixture's unstaged edits stay dirty and same.txt
  // is still a match.
  f.repo.git({"commit", "-q", "-m", "zz"});
  f.repo.write("zz.txt", "zz local\n");
  // Make the checkout of the first match fail: the index is locked.
  f.repo.write(".git/index.lock", "");
  NormalizedDirtyFiles r = normalizeIdempotentDirtyFiles(Context::background(), f.repo.root(), "main", "target");
  ASSERT_TRUE(r.err);
  // --literal-pathspecs keeps wildcard characters in a file name from matching other files, and
  // "--" separates the ref from the paths. The first match already fails, so the list of reset
  // files below is empty.
  EXPECT_EQ(r.err->text().rfind("git --literal-pathspecs checkout main -- same.txt failed: exit status 128\n", 0), 0u)
      << r.err->text();
  EXPECT_TRUE(r.files.empty());
}

TEST(RestoreNormalizedDirtyFilesTest, WritesBackMakesParentsSkipsUnsafe) {
  testing::TempDir outside;
  // The root lies one level inside the temporary folder, so "../escape.txt" would land where the
  // test can look for it.
  const std::string root = outside.file("root");
  ASSERT_TRUE(fs::mkdirAllByPath(root, 0755));
  // Refused entries stand before "plain.txt" to show that the rest is still written. "deep" comes
  // after the file whose parents made it a folder, so that last write cannot succeed.
  restoreNormalizedDirtyFiles(root, {
                                        {"deep/new/file.txt", "content"},
                                        {"../escape.txt", "bad"},
                                        {outside.file("abs.txt"), "bad"},
                                        {"plain.txt", "plain"},
                                        {"deep", "a directory cannot be written"},
                                    });
  EXPECT_EQ(fs::readFile(root + "/deep/new/file.txt").value(), "content");
  EXPECT_EQ(fs::readFile(root + "/plain.txt").value(), "plain");
  EXPECT_FALSE(fs::lstat(outside.file("escape.txt")));
  EXPECT_FALSE(fs::lstat(outside.file("abs.txt")));
}

TEST(RestoreNormalizedDirtyFilesTest, ReplacesWholeKeepsModesAndNeverFollowsLinksOut) {
  testing::TempDir ws;
  testing::TempDir outside;
  outside.write("victim.txt", "mine\n");
  ws.write("tool.sh", "old\n");
  ASSERT_EQ(::chmod(ws.file("tool.sh").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.file("victim.txt").c_str(), ws.file("linked.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), ws.file("away").c_str()), 0);
  // tool.sh is replaced with its mode kept. The other entries would land outside, through a linked
  // file, a linked folder, or a new folder made below that link, and none of them may be written.
  restoreNormalizedDirtyFiles(ws.path(), {
                                             {"tool.sh", "new\n"},
                                             {"linked.txt", "through the link\n"},
                                             {"away/victim.txt", "through the folder\n"},
                                             {"away/new/made.txt", "a folder made outside\n"},
                                         });
  EXPECT_EQ(ws.read("tool.sh"), "new\n");
  EXPECT_EQ(fs::lstat(ws.file("tool.sh"))->mode, 0755u);
  // The link itself must survive too: it is neither followed nor replaced by a regular file.
  EXPECT_TRUE(fs::lstat(ws.file("linked.txt"))->isSymlink());
  EXPECT_EQ(outside.read("victim.txt"), "mine\n");
  EXPECT_FALSE(fs::lstat(outside.file("new")));
  std::vector<std::string> names;
  auto entries = fs::readDir(ws.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) names.push_back(e.name);
  // With no other names in the folder, no helper file is left over from the replacement.
  EXPECT_EQ(names, (std::vector<std::string>{"away", "linked.txt", "tool.sh"}));
}

}  // namespace
}  // namespace rerev::git
