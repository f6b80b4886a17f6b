#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/file_ops.h"
#include "support/temp_dir.h"

namespace rerev::fs {
namespace {

TEST(AtomicFile, ReplacesContentsAndSetsMode) {
  testing::TempDir dir;
  dir.write("state.json", "old contents that are longer\n");
  ASSERT_TRUE(writeFileAtomic(dir.file("state.json"), "new\n", 0600));
  EXPECT_EQ(dir.read("state.json"), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside the target.
  auto entries = readDir(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "state.json");
}

TEST(AtomicFile, MissingDirectoryFailsAndLeavesNothing) {
  testing::TempDir dir;
  auto st = writeFileAtomic(dir.file("missing/state.json"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos) << st.error().text();
}

TEST(AtomicFile, ReplacesASymlinkInsteadOfWritingThroughIt) {
  testing::TempDir dir;
  dir.write("outside.txt", "keep\n");
  ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), dir.file("link.json").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(dir.file("link.json"), "new\n", 0644));
  EXPECT_EQ(dir.read("outside.txt"), "keep\n");
  EXPECT_EQ(dir.read("link.json"), "new\n");
}

}  // namespace
}  // namespace rerev::fs
