#include "common/workspace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace rerev::fs {
namespace {

using rerev::testing::TempDir;

TEST(WorkspaceFile, WhatIsReadAndWhatIsRefused) {
  TempDir ws;
  TempDir outside;
  outside.write("secret", "outside\n");
  ws.write("a.txt", "inside\n");
  ws.write("sub/b.txt", "deeper\n");
  ASSERT_EQ(::symlink(ws.file("a.txt").c_str(), ws.file("to-a").c_str()), 0);
  ASSERT_EQ(::symlink("sub/b.txt", ws.file("to-b").c_str()), 0);
  ASSERT_EQ(::symlink(ws.file("sub").c_str(), ws.file("sub-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("secret").c_str(), ws.file("to-secret").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), ws.file("out-dir").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", ws.file("zero").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", ws.file("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(ws.file("fifo").c_str(), 0644), 0);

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
      {"to-secret", "", ErrorKind::kOutsideWorkspace, ErrorKind::kGeneric},
      {"out-dir/secret", "", ErrorKind::kOutsideWorkspace, ErrorKind::kGeneric},
      {"../" + std::filesystem::path(outside.path()).filename().string() + "/secret", "",
       ErrorKind::kOutsideWorkspace, ErrorKind::kGeneric},
      {"zero", "", ErrorKind::kNotRegularFile, ErrorKind::kNotRegularFile},
      {"fifo", "", ErrorKind::kNotRegularFile, ErrorKind::kNotRegularFile},
      {"sub", "", ErrorKind::kNotRegularFile, ErrorKind::kNotRegularFile},
      {"dangling", "", ErrorKind::kNotExist, ErrorKind::kNotExist},
      {"missing", "", ErrorKind::kNotExist, ErrorKind::kNotExist},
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
  EXPECT_EQ(readWorkspaceFile(ws.path(), ws.file("to-secret")).error().text(),
            "open " + ws.file("to-secret") + ": link leads outside the workspace");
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
