// git's three sides ("%O %A %B", temporary files in the top of the work tree) put in
// place by another process as links to a file elsewhere: the driver reads no side
// through a link, writes nothing through one, and leaves a regular "%A" for git to read
// back, so the file the link names is neither changed nor carried into the merge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver_repo.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

namespace sfs = std::filesystem;
using rerev::testing::TempDir;

constexpr const char* kOutside = "outside line one\noutside line two\n";

bool isRegular(const std::string& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class DriverSidesTest : public testing::DriverRepoTest {
 protected:
  TempDir elsewhere_;
  std::string outside_ = elsewhere_.file("secret.txt");

  void SetUp() override {
    DriverRepoTest::SetUp();
    elsewhere_.write("secret.txt", kOutside);
  }

  void expectOutsideUntouched(const std::string& merged) {
    EXPECT_EQ(elsewhere_.read("secret.txt"), kOutside);
    EXPECT_EQ(merged.find("outside line"), std::string::npos) << merged;
  }
};

// Each side in turn is a link when the driver starts: the run fails naming it, and "%A"
// is a regular file that holds the ours side git gave, or nothing when it was the link.
TEST_F(DriverSidesTest, ASideThatIsALinkIsRefusedAndNothingGoesThroughIt) {
  struct Case {
    const char* side;
    std::string left;  // what "%A" holds after the run
  } cases[] = {
      {".merge_file_o", ""},
      {".merge_file_t", "a\nours\nc\nd\n"},
      {".merge_file_b", "a\nours\nc\nd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    for (const char* side : {".merge_file_b", ".merge_file_o", ".merge_file_t"}) sfs::remove(repo_.path(side));
    auto d = drive("notes.txt", "a\nb\nc\nd\n", "a\nours\nc\nd\n", "a\nt1\nt2\nd\n", [&] {
      sfs::remove(repo_.path(c.side));
      sfs::create_symlink(outside_, repo_.path(c.side));
    });
    EXPECT_EQ(d.code, 2);
    EXPECT_EQ(d.err, "[ZENK MERGE] open " + std::string(c.side) + ": is a symbolic link, not a regular file\n");
    EXPECT_TRUE(isRegular(repo_.path(".merge_file_o")));
    EXPECT_EQ(d.out, c.left);
    expectOutsideUntouched(d.out);
  }
}

// A real `git merge` whose driver command first puts a link in the place of "%A" or
// "%B" (as a process watching the work tree would, before the driver reads them): the
// merge is a conflict, the outside file stays as it was, and none of its lines reach
// the merged file.
TEST_F(DriverSidesTest, ARealMergeWithASideSwappedForALinkKeepsTheOutsideFileOut) {
  struct Case {
    const char* name;
    const char* arg;  // the wrapper's argument that is replaced: $3 is %A, $4 is %B
    std::string merged;
  } cases[] = {
      {"ours", "$3", ""},
      {"theirs", "$4", "a\nours\nc\nd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scripts;
    scripts.write("swap.sh", std::string("ln -sf '") + outside_ + "' \"" + c.arg + "\"\nexec '" + REREV_BINARY +
                                 "' merge-driver --file-path \"$1\" \"$2\" \"$3\" \"$4\"\n");
    repo_.git({"config", "merge.zenk.name", "zenk"});
    repo_.git({"config", "merge.zenk.driver", "sh '" + scripts.file("swap.sh") + "' %P %O %A %B"});
    repo_.write(".git/info/attributes", "*.txt merge=zenk\n");
    auto run = mergeFile(std::string("notes-") + c.name + ".txt", "a\nb\nc\nd\n", "a\nours\nc\nd\n", "a\nt1\nt2\nd\n");
    EXPECT_FALSE(run.ok()) << run.out << run.err;
    EXPECT_NE(run.err.find("is a symbolic link"), std::string::npos) << run.err;
    const std::string merged = repo_.path(std::string("notes-") + c.name + ".txt");
    EXPECT_TRUE(isRegular(merged));
    EXPECT_EQ(repo_.read(std::string("notes-") + c.name + ".txt"), c.merged);
    expectOutsideUntouched(repo_.read(std::string("notes-") + c.name + ".txt"));
    repo_.git({"merge", "--abort"});
    repo_.git({"branch", "-D", "feat"});
  }
}

}  // namespace
}  // namespace rerev::merge
