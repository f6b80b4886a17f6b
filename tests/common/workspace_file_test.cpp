#include "common/workspace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/without_openat2.h"

namespace rerev::fs {
namespace {

using rerev::testing::TempDir;

// Every way a workspace read may go, and what it answers: the same whether the kernel
// opens the way below the root in one call (openat2) or folder by folder.
void checkWhatIsReadAndWhatIsRefused() {
  TempDir ws;
  TempDir outside;
  outside.write("secret", "outside\n");
  ws.write("a.txt", "inside\n");
  ws.write("sub/b.txt", "deeper\n");
  ws.write("sub/deep/c.txt", "deepest\n");
  ws.write("back\\slash/d.txt", "named\n");
  const std::string outsideName = std::filesystem::path(outside.path()).filename().string();
  ASSERT_EQ(::symlink(ws.file("a.txt").c_str(), ws.file("to-a").c_str()), 0);
  ASSERT_EQ(::symlink("sub/b.txt", ws.file("to-b").c_str()), 0);
  ASSERT_EQ(::symlink(ws.file("sub").c_str(), ws.file("sub-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("secret").c_str(), ws.file("to-secret").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), ws.file("out-dir").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", ws.file("zero").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", ws.file("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(ws.file("fifo").c_str(), 0644), 0);
  // Relative targets that step up: from the link's own folder, through a linked folder.
  ASSERT_EQ(::symlink("../a.txt", ws.file("sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("to-b", ws.file("chain").c_str()), 0);
  ASSERT_EQ(::symlink("deep", ws.file("sub/deep-link").c_str()), 0);
  ASSERT_EQ(::symlink("../b.txt", ws.file("sub/deep/to-b").c_str()), 0);
  ASSERT_EQ(::symlink(("../../" + outsideName + "/secret").c_str(), ws.file("sub/climb").c_str()), 0);
  ASSERT_EQ(::symlink("../..", ws.file("sub/above").c_str()), 0);
  ASSERT_EQ(::symlink("loop", ws.file("loop").c_str()), 0);

  struct Case {
    std::string relative;
    std::string content;         // read; empty when refused
    ErrorKind workspaceRefusal;  // readWorkspaceFile's refusal
    ErrorKind regularRefusal;    // readRegularFile's (kGeneric: read)
  };
  const Case cases[] = {
      {"a.txt", "inside\n", ErrorKind::kGeneric, ErrorKind::kGeneric},
      {"to-a", "inside\n", ErrorKind::kGeneric, ErrorKind::kGeneric},
      {"to-b", "deeper\n", ErrorKind::kGeneric, ErrorKind::kGeneric},
      {"sub-link/b.txt", "deeper\n", ErrorKind::kGeneric, ErrorKind::kGeneric},
      {"sub/up", "inside\n", ErrorKind::kGeneric, ErrorKind::kGeneric},
      {"chain", "deeper\n", ErrorKind::kGeneric, ErrorKind::kGeneric},
      {"sub/deep-link/to-b", "deeper\n", ErrorKind::kGeneric, ErrorKind::kGeneric},
      {"sub-link/deep-link/c.txt", "deepest\n", ErrorKind::kGeneric, ErrorKind::kGeneric},
      {"back\\slash/d.txt", "named\n", ErrorKind::kGeneric, ErrorKind::kGeneric},
      {"to-secret", "", ErrorKind::kOutsideWorkspace, ErrorKind::kGeneric},
      {"out-dir/secret", "", ErrorKind::kOutsideWorkspace, ErrorKind::kGeneric},
      {"sub/climb", "", ErrorKind::kOutsideWorkspace, ErrorKind::kGeneric},
      {"sub/above/" + outsideName + "/secret", "", ErrorKind::kOutsideWorkspace, ErrorKind::kGeneric},
      {"../" + outsideName + "/secret", "", ErrorKind::kOutsideWorkspace, ErrorKind::kGeneric},
      {"zero", "", ErrorKind::kNotRegularFile, ErrorKind::kNotRegularFile},
      {"fifo", "", ErrorKind::kNotRegularFile, ErrorKind::kNotRegularFile},
      {"sub", "", ErrorKind::kNotRegularFile, ErrorKind::kNotRegularFile},
      {"sub-link", "", ErrorKind::kNotRegularFile, ErrorKind::kNotRegularFile},
      {"dangling", "", ErrorKind::kNotExist, ErrorKind::kNotExist},
      {"missing", "", ErrorKind::kNotExist, ErrorKind::kNotExist},
      {"nope/missing", "", ErrorKind::kNotExist, ErrorKind::kNotExist},
  };
  for (const Case& c : cases) {
    const std::string file = ws.path() + "/" + c.relative;
    auto confined = readWorkspaceFile(ws.path(), file);
    if (c.workspaceRefusal == ErrorKind::kGeneric) {
      ASSERT_TRUE(confined) << c.relative << ": " << confined.error().text();
      EXPECT_EQ(*confined, c.content) << c.relative;
    } else {
      ASSERT_FALSE(confined) << c.relative;
      EXPECT_TRUE(confined.error().is(c.workspaceRefusal)) << c.relative << ": " << confined.error().text();
      EXPECT_NE(confined.error().text().find(file), std::string::npos) << confined.error().text();
    }
    auto plain = readRegularFile(file);
    if (c.regularRefusal == ErrorKind::kGeneric) {
      EXPECT_TRUE(plain) << c.relative << ": " << plain.error().text();
    } else {
      ASSERT_FALSE(plain) << c.relative;
      EXPECT_TRUE(plain.error().is(c.regularRefusal)) << c.relative << ": " << plain.error().text();
    }
  }
  EXPECT_EQ(readRegularFile(ws.file("fifo")).error().text(), "open " + ws.file("fifo") + ": not a regular file");
  EXPECT_EQ(readRegularFile(ws.file("sub")).error().text(), "read " + ws.file("sub") + ": is a directory");
  EXPECT_EQ(readWorkspaceFile(ws.path(), ws.file("sub")).error().text(), "read " + ws.file("sub") + ": is a directory");
  EXPECT_EQ(readWorkspaceFile(ws.path(), ws.file("to-secret")).error().text(),
            "open " + ws.file("to-secret") + ": link leads outside the workspace");
  EXPECT_EQ(readWorkspaceFile(ws.path(), ws.file("loop")).error().text(),
            "open " + ws.file("loop") + ": too many levels of symbolic links");
}

TEST(WorkspaceFile, WhatIsReadAndWhatIsRefused) { checkWhatIsReadAndWhatIsRefused(); }

TEST(WorkspaceFile, WhatIsReadAndWhatIsRefusedWithoutOpenat2) {
  // The filter cannot be taken back, so the reads run in a child process of their own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!rerev::testing::refuseOpenat2()) {
          std::fprintf(stderr, "cannot refuse openat2: %s\n", std::strerror(errno));
          std::_Exit(2);
        }
        checkWhatIsReadAndWhatIsRefused();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WorkspaceFile, AWorkspaceReachedThroughALinkHoldsItsFiles) {
  TempDir dir;
  dir.write("ws/a.txt", "a\n");
  dir.write("other/b.txt", "b\n");
  ASSERT_EQ(::symlink(dir.file("ws").c_str(), dir.file("root").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("other/b.txt").c_str(), dir.file("ws/to-b").c_str()), 0);
  auto a = readWorkspaceFile(dir.file("root"), dir.file("root/a.txt"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, "a\n");
  EXPECT_TRUE(resolvesInside(dir.file("root"), dir.file("ws/a.txt")));
  EXPECT_TRUE(resolvesInside(dir.file("root"), dir.file("root/not-yet/c.txt")));
  EXPECT_FALSE(resolvesInside(dir.file("root"), dir.file("root/to-b")));
  EXPECT_FALSE(readWorkspaceFile(dir.file("root"), dir.file("root/to-b")).error().is(ErrorKind::kNotExist));
}

TEST(WorkspaceFile, TheLimitRefusesALargerFileUnread) {
  TempDir ws;
  ws.write("state.json", std::string(100, 'x'));
  for (int64_t limit : {int64_t{100}, int64_t{1000}, kNoReadLimit}) {
    auto read = readWorkspaceFile(ws.path(), ws.file("state.json"), limit);
    ASSERT_TRUE(read) << limit << ": " << read.error().text();
    EXPECT_EQ(read->size(), 100u);
  }
  auto refused = readRegularFile(ws.file("state.json"), 99);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("larger than the read limit"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace rerev::fs
