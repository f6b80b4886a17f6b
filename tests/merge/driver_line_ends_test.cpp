// Line merges through the driver as git runs it, whose result must be what the sides
// made: the line feed a side took from (or gave to) the file's last line stays as that
// side left it, and a merge that git's own merge cannot run is a conflict that keeps
// both sides, never a clean result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "driver_repo.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

// Conflict markers name their sides by the files merged, which differ between git's
// merge of its own files and the driver's: only the marker itself is compared.
std::string withoutMarkerLabels(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line = std::string_view(text).substr(i, end - i);
    if (line.starts_with("<<<<<<< ") || line.starts_with(">>>>>>> ")) {
      out.append(line.substr(0, 7));
      out += '\n';
    } else {
      out.append(line);
    }
    i = end;
  }
  return out;
}

class DriverLineEndsTest : public testing::DriverRepoTest {
 protected:
  void TearDown() override {
    if (savedTmp_) ::setenv("TMPDIR", savedTmp_->c_str(), 1);
    ::unsetenv("ZENK_MERGE_ORDER");
    DriverRepoTest::TearDown();
  }

  // TMPDIR naming a folder that does not exist, for this process and what it starts.
  std::string missingTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    savedTmp_ = tmp != nullptr ? tmp : "";
    std::string missing = scratch_.file("gone");
    ::setenv("TMPDIR", missing.c_str(), 1);
    return missing;
  }

  std::optional<std::string> savedTmp_;
  rerev::testing::TempDir scratch_;
};

// Each side's line changes as git's merge takes them, the file's last line and its line
// feed included: where git merges cleanly the driver writes git's bytes, and where git
// conflicts, so does the driver.
TEST_F(DriverLineEndsTest, TheLastLineFeedIsAsTheSidesLeftIt) {
  const std::string base = "a\nb\nc\nd\n";
  const struct {
    const char* name;
    std::string base, ours, theirs;
  } rows[] = {
      {"theirs removes it and edits the last line", base, "A\nb\nc\nd\n", "a\nb\nc\nD"},
      {"theirs removes it alone", base, "A\nb\nc\nd\n", "a\nb\nc\nd"},
      {"ours removes it, theirs inserts a line before", base, "a\nb\nc\nd", "a\nX\nb\nc\nd\n"},
      {"both remove it", base, "A\nb\nc\nd", "a\nb\nc\nd"},
      {"ours adds it", "a\nb\nc\nd", "a\nb\nc\nd\n", "A\nb\nc\nd"},
      {"theirs appends a line without one", base, "A\nb\nc\nd\n", "a\nb\nc\nd\ne"},
      {"theirs appends a line to a base without one", "a\nb\nc", "A\nb\nc", "a\nb\nc\nd"},
      {"line ends of CR LF", "a\r\nb\r\nc\r\n", "A\r\nb\r\nc\r\n", "a\r\nb\r\nc"},
      {"a conflict at the end", base, "a\nb\nC\nD", "a\nb\nc\nE\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto git = gitMergeFile(row.base, row.ours, row.theirs);
    ASSERT_GE(git.exitCode, 0) << git.err;
    auto d = drive("notes.txt", row.base, row.ours, row.theirs);
    EXPECT_EQ(d.code, git.exitCode == 0 ? 0 : 1) << d.err;
    EXPECT_EQ(withoutMarkerLabels(d.out), withoutMarkerLabels(git.out));
  }
  // The driver's own rule where git conflicts: the same last line added by both sides,
  // once with a line feed and once without, is one line, without it.
  auto d = drive("notes.txt", "a\n", "a\nx\n", "a\nx");
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out, "a\nx");
}

// With TMPDIR a folder that does not exist git's merge cannot be given the sides: the
// file holds both sides whole, one after the other in the order ZENK_MERGE_ORDER (or
// their lengths) says, git is told it is a conflict, and standard error says why.
TEST_F(DriverLineEndsTest, AMergeGitCannotRunIsAConflictHoldingBothSides) {
  const std::string base = "a\nb\nc\nd\n", ours = "a\nB\nC\nd\n", theirs = "a\nb\nX\nd\n";
  const std::string missing = missingTempDir();
  auto d = drive("notes.txt", base, ours, theirs);
  EXPECT_EQ(d.code, 1) << d.err;
  EXPECT_EQ(d.out, ours + "\n" + theirs);
  const std::string because =
      "rerev: notes.txt: git's merge could not run (create " + missing + "/zenk-merge-file-base-";
  EXPECT_EQ(d.err.substr(0, because.size()), because) << d.err;
  EXPECT_NE(d.err.find(": no such file or directory); both sides written ours first, one after the other, left as a "
                       "conflict\n"),
            std::string::npos)
      << d.err;

  ::setenv("ZENK_MERGE_ORDER", "theirs_first", 1);
  d = drive("notes.txt", base, ours, theirs);
  EXPECT_EQ(d.code, 1) << d.err;
  EXPECT_EQ(d.out, theirs + "\n" + ours);
  EXPECT_NE(d.err.find("both sides written theirs first"), std::string::npos) << d.err;

  // A real merge stops on it.
  ::unsetenv("ZENK_MERGE_ORDER");
  testing::registerMergeDriver(repo_);
  repo_.write(".git/info/attributes", "* merge=zenk\n");
  auto merged = mergeFile("notes.txt", base, ours, theirs);
  EXPECT_NE(merged.exitCode, 0) << merged.out;
  EXPECT_NE(merged.err.find("rerev: notes.txt: git's merge could not run"), std::string::npos) << merged.err;
  EXPECT_EQ(repo_.read("notes.txt"), ours + "\n" + theirs);
  EXPECT_NE(repo_.git({"ls-files", "-u", "notes.txt"}), "");
}

}  // namespace
}  // namespace rerev::merge
