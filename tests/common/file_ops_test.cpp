#include "common/file_ops.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace rerev::fs
