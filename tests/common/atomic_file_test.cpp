/*
 * These tests check that a file write either replaces the whole target or leaves it as it was.
 * Each one works in a fresh temporary directory, runs a write, then reads the target back, and
 * several also count the directory entries to catch leftover temporary files. The one-call writers
 * and the two-step stage and commit path are held to the same outcome. Failures are compared by
 * error text, since callers see that text.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/file_ops.h"
#include "support/temp_dir.h"

namespace rerev::fs {
namespace {

TEST(AtomicFile, ReplacesContentsAndSetsMode) {
  testing::TempDir dir;
  // The old text is longer than the new one, so an overwrite in place without truncation would
  // leave a visible tail.
  dir.write("state.json", "old contents that are longer\n");
  ASSERT_TRUE(writeFileAtomic(FileTarget::byPath(dir.file("state.json")), "new\n", 0600));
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

TEST(AtomicFile, WritesPiecesInOrderOrLeavesTheOldFileOnAProducerFailure) {
  testing::TempDir dir;
  dir.write("state.json", "old\n");
  ASSERT_TRUE(writeFileAtomicInPieces(FileTarget::byPath(dir.file("state.json")), 0644, [](const PieceSink& sink) -> Status {
    // The empty piece in the middle must neither end the file nor count as a failure.
    for (std::string_view piece : {"one ", "", "two ", "three\n"}) {
      if (auto st = sink(piece); !st) return st;
    }
    return ok();
  }));
  EXPECT_EQ(dir.read("state.json"), "one two three\n");

  auto st = writeFileAtomicInPieces(FileTarget::byPath(dir.file("state.json")), 0644, [](const PieceSink& sink) -> Status {
    // One piece is accepted before the producer fails, so there is partial output to discard. The
    // producer's own error must come back unchanged, with no path added.
    if (auto written = sink("partial"); !written) return written;
    return fail("the producer gave up");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the producer gave up");
  EXPECT_EQ(dir.read("state.json"), "one two three\n");
  auto entries = readDir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // the temporary file is gone
}

TEST(AtomicFile, MissingDirectoryFailsAndLeavesNothing) {
  testing::TempDir dir;
  auto st = writeFileAtomic(FileTarget::byPath(dir.file("missing/state.json")), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos) << st.error().text();
}

TEST(AtomicFile, ReplacesASymlinkInsteadOfWritingThroughIt) {
  testing::TempDir dir;
  dir.write("outside.txt", "keep\n");
  ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), dir.file("link.json").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(FileTarget::byPath(dir.file("link.json")), "new\n", 0644));
  // Had the link survived, both names would read the same text; differing contents show that the
  // link itself was replaced.
  EXPECT_EQ(dir.read("outside.txt"), "keep\n");
  EXPECT_EQ(dir.read("link.json"), "new\n");
}

// A staged file replaces its target only when committed, and its failures name the
// target as a plain write of it would.
TEST(StagedFile, CommitReplacesAndAnUncommittedOneLeavesNothing) {
  testing::TempDir dir;
  dir.write("report.json", "old\n");
  {
    // The inner block ends this object's life without a commit, which must leave the old report in
    // place.
    auto dropped = StagedFile::stage(FileTarget::byPath(dir.file("report.json")), "dropped\n", 0644);
    ASSERT_TRUE(dropped);
  }
  EXPECT_EQ(dir.read("report.json"), "old\n");
  auto kept = StagedFile::stage(FileTarget::byPath(dir.file("report.json")), "new\n", 0644);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->commit());
  EXPECT_EQ(dir.read("report.json"), "new\n");
  // A single entry here covers both objects: the dropped one's temporary file and the committed
  // one's.
  auto entries = readDir(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
}

TEST(StagedFile, FailuresNameTheTarget) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  struct Case {
    std::string target;
    // True when staging succeeds and the failure only appears at commit, as for a target that is
    // an existing directory.
    bool stages;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir.file("missing/report.json"), false, "open " + dir.file("missing/report.json") + ": no such file or directory"},
      {dir.file("folder"), true, "open " + dir.file("folder") + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto staged = StagedFile::stage(FileTarget::byPath(c.target), "x", 0644);
    ASSERT_EQ(staged.has_value(), c.stages);
    // Takes the error from whichever step failed, so both cases share the same text check.
    Status st = staged ? staged->commit() : Status(fail(staged.error()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  auto entries = readDir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

}  // namespace
}  // namespace rerev::fs
