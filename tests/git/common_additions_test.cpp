// The common-library helpers that the git layer and the explorer brought along.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/file_ops.h"
#include "common/text.h"
#include "support/git_repo.h"

namespace rerev::git {
namespace {

TEST(UniqueTrimmedTest, TrimsDropsBlanksAndRepeats) {
  // The result keeps the order of first appearance: " a " becomes "a", "b" is new, the second "a"
  // and "b " are repeats once trimmed, and "" is dropped.
  EXPECT_EQ(uniqueTrimmed({" a ", "b", "a", "", "b "}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(uniqueTrimmed({"", " \t\n"}), std::vector<std::string>{});
  EXPECT_EQ(uniqueTrimmed({}), std::vector<std::string>{});
  // The distinct values stay as z, y, x, so the result is not sorted.
  EXPECT_EQ(uniqueTrimmed({"z", "y", "z", "x"}), (std::vector<std::string>{"z", "y", "x"}));
}

TEST(FileOpsTest, ErrorTextsFollowGo) {
  testing::TempDir dir;
  const std::string missing = dir.file("missing");
  auto read = fs::readFile(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(read.error().is(ErrorKind::kNotExist));

  auto st = fs::stat(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stat " + missing + ": no such file or directory");
  auto lst = fs::lstat(missing);
  ASSERT_FALSE(lst);
  EXPECT_EQ(lst.error().text(), "lstat " + missing + ": no such file or directory");

  auto list = fs::readDir(missing);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "open " + missing + ": no such file or directory");

  ASSERT_TRUE(fs::writeFileByPath(dir.file("f"), "x", 0644));
  // Opening a plain file works and reading entries from it is what fails, hence "readdirent" here
  // and "open" for the missing path above.
  auto notDir = fs::readDir(dir.file("f"));
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text(), "readdirent " + dir.file("f") + ": not a directory");
  auto under = fs::stat(dir.file("f/x"));
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().text(), "stat " + dir.file("f/x") + ": not a directory");
  // A file standing in the middle of a path is a different failure from absence, so code that
  // treats kNotExist as "nothing there" does not cover this case.
  EXPECT_FALSE(under.error().is(ErrorKind::kNotExist));

  auto readDirAsFile = fs::readFile(dir.path());
  ASSERT_FALSE(readDirAsFile);
  EXPECT_EQ(readDirAsFile.error().text(), "read " + dir.path() + ": is a directory");

  auto mk = fs::mkdirAllByPath(dir.file("f/sub"), 0755);
  ASSERT_FALSE(mk);
  // The message names "f", the part that is in the way, not the full path asked for.
  EXPECT_EQ(mk.error().text(), "mkdir " + dir.file("f") + ": not a directory");
}

TEST(FileOpsTest, WriteReadMkdirRemove) {
  testing::TempDir dir;
  ASSERT_TRUE(fs::mkdirAllByPath(dir.file("a/b/c"), 0755));
  // Repeating the call must succeed, as a folder that is already there is no error.
  ASSERT_TRUE(fs::mkdirAllByPath(dir.file("a/b/c"), 0755));
  const std::string file = dir.file("a/b/c/f.bin");
  // The length is given because the literal holds a NUL: x, NUL, y, CR, LF make 5 bytes, where a
  // plain conversion would stop after x.
  const std::string bytes("x\0y\r\n", 5);
  ASSERT_TRUE(fs::writeFileByPath(file, bytes, 0600));
  EXPECT_EQ(fs::readFile(file).value(), bytes);
  EXPECT_EQ(fs::stat(file)->mode, 0600u);
  // An existing file keeps its mode and is truncated.
  ASSERT_TRUE(fs::writeFileByPath(file, "short", 0644));
  EXPECT_EQ(fs::readFile(file).value(), "short");
  EXPECT_EQ(fs::stat(file)->mode, 0600u);

  ASSERT_TRUE(fs::removeByPath(file));
  // Removing a single missing path is an error, while removeAllByPath below succeeds even when run
  // twice.
  auto again = fs::removeByPath(file);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "remove " + file + ": no such file or directory");
  ASSERT_TRUE(fs::removeAllByPath(dir.file("a")));
  ASSERT_TRUE(fs::removeAllByPath(dir.file("a")));
  EXPECT_FALSE(fs::lstat(dir.file("a")));
}

TEST(FileOpsTest, ReadDirSortsAndTypesEntries) {
  testing::TempDir dir;
  ASSERT_TRUE(fs::writeFileByPath(dir.file("b"), "", 0644));
  ASSERT_TRUE(fs::mkdirAllByPath(dir.file("a"), 0755));
  // The link points at a folder, so following it would report "c" as a directory; the entry must
  // keep the link's own type. The creation order b, a, c differs from the expected a, b, c.
  ASSERT_EQ(::symlink("a", dir.file("c").c_str()), 0);
  auto entries = fs::readDir(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].isDir());
  EXPECT_EQ((*entries)[1].name, "b");
  EXPECT_EQ((*entries)[1].type, fs::FileType::kRegular);
  EXPECT_EQ((*entries)[2].name, "c");
  EXPECT_TRUE((*entries)[2].isSymlink());
}

TEST(FileOpsTest, MakeTempDirUsesThePattern) {
  auto a = fs::makeTempDir("rerev-pattern-*-end");
  auto b = fs::makeTempDir("rerev-pattern-*-end");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  // Text that differs between the calls takes the place of the star, and the parts around it stay
  // as prefix and suffix.
  const std::string prefix = fs::tempDir() + "/rerev-pattern-";
  EXPECT_EQ(a->rfind(prefix, 0), 0u);
  EXPECT_TRUE(a->ends_with("-end"));
  EXPECT_EQ(fs::stat(*a)->mode, 0700u);
  EXPECT_TRUE(fs::removeAllByPath(*a));
  EXPECT_TRUE(fs::removeAllByPath(*b));
}

}  // namespace
}  // namespace rerev::git
