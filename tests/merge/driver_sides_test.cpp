// git's three sides ("%O %A %B", temporary files in the top of the work tree) put in
// place by another process as links to a file elsewhere: the driver reads no side
// through a link, writes nothing through one, and leaves a regular "%A" for git to read
// back, so the file the link names is neither changed nor carried into the merge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/subprocess.h"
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

// A FIFO in the place of "%A" when the driver starts: the run refuses it at once, and
// leaves a regular (empty) file there, since git reads "%A" back whatever the driver
// answers and a FIFO nobody writes would hold that read for good.
TEST_F(DriverSidesTest, AFifoAtTheOursSideIsReplacedByARegularFile) {
  auto d = drive("notes.txt", "a\nb\nc\nd\n", "a\nours\nc\nd\n", "a\nt1\nt2\nd\n", [&] {
    sfs::remove(repo_.path(".merge_file_o"));
    ASSERT_EQ(::mkfifo(repo_.path(".merge_file_o").c_str(), 0600), 0);
  });
  EXPECT_EQ(d.code, 2);
  EXPECT_EQ(d.err, "[ZENK MERGE] open .merge_file_o: not a regular file\n");
  EXPECT_TRUE(isRegular(repo_.path(".merge_file_o")));
  EXPECT_EQ(d.out, "");
}

// A side larger than the driver reads (sparse, so it costs the disk nothing) is refused
// before a byte of it is read; "%A" keeps the ours side git gave.
TEST_F(DriverSidesTest, ASidePastTheReadLimitIsRefusedUnread) {
  constexpr off_t kPastLimit = (off_t{1023} << 20) + 1;
  auto d = drive("notes.txt", "a\nb\nc\nd\n", "a\nours\nc\nd\n", "a\nt1\nt2\nd\n",
                 [&] { ASSERT_EQ(::truncate(repo_.path(".merge_file_t").c_str(), kPastLimit), 0); });
  EXPECT_EQ(d.code, 2);
  EXPECT_EQ(d.err, "[ZENK MERGE] read .merge_file_t: file is larger than the read limit of 1023 MiB\n");
  EXPECT_EQ(d.out, "a\nours\nc\nd\n");
}

// A real `git merge` whose driver command first puts a FIFO in the place of "%A": git
// reads the result back after the driver and gets a regular file, so the merge ends (a
// conflict) instead of waiting on the FIFO. The wait only catches a hang: it is far past
// anything the merge itself takes.
TEST_F(DriverSidesTest, ARealMergeWithAFifoAtTheOursSideDoesNotHang) {
  TempDir scripts;
  scripts.write("fifo.sh", std::string("rm -f \"$3\" && mkfifo \"$3\"\nexec '") + REREV_BINARY +
                               "' merge-driver --file-path \"$1\" \"$2\" \"$3\" \"$4\"\n");
  repo_.git({"config", "merge.zenk.name", "zenk"});
  repo_.git({"config", "merge.zenk.driver", "sh '" + scripts.file("fifo.sh") + "' %P %O %A %B"});
  repo_.write(".git/info/attributes", "*.txt merge=zenk\n");
  repo_.commitFile("notes.txt", "a\nb\nc\nd\n", "base");
  repo_.git({"checkout", "-q", "-b", "feat"});
  repo_.commitFile("notes.txt", "a\nt1\nt2\nd\n", "theirs");
  repo_.checkout("main");
  repo_.commitFile("notes.txt", "a\nours\nc\nd\n", "ours");
  RunOptions opts;
  opts.dir = repo_.root();
  RunResult partial;
  auto r = runProcess(Context::withTimeout(Context::background(), std::chrono::seconds(180)),
                      {"git", "merge", "--no-edit", "feat"}, opts, &partial);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kExit)) << r.error().text();
  EXPECT_NE(partial.err.find("not a regular file"), std::string::npos) << partial.err;
  EXPECT_TRUE(isRegular(repo_.path("notes.txt")));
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
