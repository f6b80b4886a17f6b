#include "common/file_ops.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/file_replace.h"
#include "common/subprocess.h"
#include "common/workspace_file.h"
#include "common/workspace_write.h"
#include "support/temp_dir.h"

namespace rerev::fs {
namespace {

using testing::TempDir;

// Whole files of every size come back byte for byte, those around the size of one read
// of the reader's included.
TEST(FileOpsReadFile, ReadsWholeFilesOfAnySize) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300001}}) {
    std::string content;
    for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
    if (size > 2) content[size / 2] = '\0';
    dir.write("f", content);
    auto got = readFile(dir.file("f"));
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, content) << size;
  }
}

// Files whose size the system does not know ahead, and files that are not there.
TEST(FileOpsReadFile, ReadsFilesOfUnknownSizeAndReportsMissingOnes) {
  auto status = readFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
  TempDir dir;
  auto missing = readFile(dir.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotExist);
  auto directory = readFile(dir.path());
  EXPECT_FALSE(directory);
}

// The kernel reads a path only up to its first NUL byte, so "a\0b" would be "a": every
// file function refuses such a path and leaves the file it would have hit alone.
TEST(FileOpsPathsWithNul, AreRefusedAndTouchNothing) {
  TempDir dir;
  dir.write("a", "kept");
  const std::string root = dir.path();
  const std::string nul = dir.file("a") + std::string("\0b", 2);
  const std::string rel = std::string("a\0b", 3);
  struct Case {
    const char* name;
    std::function<bool()> fails;
  };
  std::vector<Case> cases{
      {"readFile", [&] { return !readFile(nul); }},
      {"readRegularFile", [&] { return !readRegularFile(nul); }},
      {"readWorkspaceFile", [&] { return !readWorkspaceFile(root, nul); }},
      {"stat", [&] { return !stat(nul); }},
      {"lstat", [&] { return !lstat(nul); }},
      {"readDir", [&] { return !readDir(root + std::string("\0x", 2)); }},
      {"writeFileByPath", [&] { return !writeFileByPath(nul, "lost", 0644); }},
      {"writeFileAtomic", [&] { return !writeFileAtomic(FileTarget::byPath(nul), "lost", 0644); }},
      {"replaceFileKeepingMode", [&] { return !replaceFileKeepingMode(FileTarget::byPath(nul), "lost"); }},
      {"workspaceWriteTarget", [&] { return !workspaceWriteTarget(root, rel); }},
      {"prepareWorkspaceWrite", [&] { return !prepareWorkspaceWrite(root, rel, 0755); }},
      {"removeWorkspaceFile", [&] { return !removeWorkspaceFile(root, rel); }},
      {"removeByPath", [&] { return !removeByPath(nul); }},
      {"removeAllByPath", [&] { return !removeAllByPath(nul); }},
      {"mkdirAllByPath", [&] { return !mkdirAllByPath(dir.file("m") + std::string("\0n", 2), 0755); }},
      {"workspaceMkdirAll", [&] { return !workspaceMkdirAll(root, std::string("w\0v", 3), 0755); }},
      {"resolvesInside", [&] { return !resolvesInside(root, nul); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.fails()) << c.name;
    auto kept = readFile(dir.file("a"));
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(*kept, "kept") << c.name;
  }
  auto refused = readFile(nul);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("invalid argument"), std::string::npos) << refused.error().text();
  EXPECT_FALSE(lstat(dir.file("m"))) << "no folder is made from the part before the NUL";
  EXPECT_FALSE(lstat(dir.file("w")));
}

// A child's argument, folder or variable holding a NUL would reach it cut short.
TEST(FileOpsPathsWithNul, NoChildStartsWithOne) {
  TempDir dir;
  RunOptions inDir;
  inDir.dir = dir.path() + std::string("\0x", 2);
  RunOptions withEnv;
  withEnv.env["X"] = std::string("a\0b", 3);
  for (auto [argv, opts] : {std::pair{std::vector<std::string>{"true", std::string("a\0b", 3)}, RunOptions{}},
                            std::pair{std::vector<std::string>{"true"}, inDir},
                            std::pair{std::vector<std::string>{"true"}, withEnv}}) {
    auto r = runProcess(Context::background(), argv, opts);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("cannot start \"true\": "), std::string::npos) << r.error().text();
    EXPECT_FALSE(r.error().is(ErrorKind::kExit)) << "the child never ran";
  }
}

}  // namespace
}  // namespace rerev::fs
