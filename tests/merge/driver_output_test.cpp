// How the "merge-driver" command hands its result over, run as git runs it: the output
// is replaced whole, keeps its mode, survives a full disk byte for byte, and nothing
// is left beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/subprocess.h"
#include "explosive_policy.h"
#include "merge/pending_conflicts.h"
#include "pending_conflicts_list.h"
#include "support/folder_flipper.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

namespace sfs = std::filesystem;
using rerev::testing::SmallDisk;
using rerev::testing::TempDir;

struct DriverRun {
  int code = -1;
  std::string err;
};

// The driver on base/ours/theirs in `sides`, merging into `output` (empty: ours), with
// `root` as the workspace.
DriverRun runDriver(const std::string& root, const std::string& base, const std::string& ours,
                    const std::string& theirs, const std::string& output = "") {
  std::vector<std::string> argv = {REREV_BINARY, "merge-driver", "--file-path", "notes.txt"};
  if (!output.empty()) argv.insert(argv.end(), {"--output", output});
  argv.insert(argv.end(), {base, ours, theirs});
  RunOptions opts;
  opts.env["ZENK_MERGE_WORKSPACE_ROOT"] = root;
  opts.unsetEnv = {"ZENK_DATABASE_URL", "ZENK_MERGE_LOCAL_FIRST", "ZENK_MERGE_ORDER"};
  RunResult partial;
  auto r = runProcess(Context::background(), argv, opts, &partial);
  return DriverRun{r ? 0 : r.error().exitCode(), r ? r->err : partial.err};
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t modeOf(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// A clean line merge: ours changes the first line, theirs appends `tail`.
struct Sides {
  std::string base = "one\ntwo\nthree\n";
  std::string ours = "ONE\ntwo\nthree\n";
  std::string theirs;
  std::string merged;
  explicit Sides(const std::string& tail = "four\n")
      : theirs("one\ntwo\nthree\n" + tail), merged("ONE\ntwo\nthree\n" + tail) {}
};

TEST(DriverOutput, AFullDiskLeavesTheOutputByteForByte) {
  TempDir sides("rerev-driver-sides-");
  TempDir disk("rerev-driver-disk-");
  SmallDisk small(disk.path());
  if (!small.mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root): " << small.why();
  // git's "%A" on a disk of 64 KiB, nearly full; the merged result is four times the disk.
  Sides s(std::string(256 * 1024, 'x') + "\n");
  std::string original = s.ours + std::string(16 * 1024, 'o') + "\n";
  s.ours = original;
  sides.write("base", s.base);
  sides.write("theirs", s.theirs);
  disk.write("ours", original);
  ASSERT_EQ(::chmod(disk.file("ours").c_str(), 0600), 0);
  disk.write("filler", std::string(40 * 1024, 'f'));

  DriverRun run = runDriver(sides.path(), sides.file("base"), disk.file("ours"), sides.file("theirs"));
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_NE(run.err.find("no space left on device"), std::string::npos) << run.err;
  EXPECT_EQ(disk.read("ours"), original);
  EXPECT_EQ(modeOf(disk.file("ours")), 0600u);
  EXPECT_EQ(names(disk.path()), (std::set<std::string>{"filler", "ours"}));

  // With room again the same merge goes through.
  sfs::remove(disk.file("filler"));
  Sides fits(std::string(8 * 1024, 'x') + "\n");
  disk.write("ours", fits.ours);
  sides.write("theirs", fits.theirs);
  run = runDriver(sides.path(), sides.file("base"), disk.file("ours"), sides.file("theirs"));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(disk.read("ours"), fits.merged);
  EXPECT_EQ(names(disk.path()), (std::set<std::string>{"ours"}));
}

TEST(DriverOutput, TheOutputKeepsItsModeAndNothingIsLeftBeside) {
  struct Case {
    const char* name;
    mode_t mode;
  } cases[] = {{"git's own output", 0600}, {"an executable file", 0755}, {"a read-only file", 0444}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("rerev-driver-mode-");
    Sides s;
    dir.write("base", s.base);
    dir.write("theirs", s.theirs);
    dir.write("ours", s.ours);
    ASSERT_EQ(::chmod(dir.file("ours").c_str(), c.mode), 0);
    DriverRun run = runDriver(dir.path(), dir.file("base"), dir.file("ours"), dir.file("theirs"));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(dir.read("ours"), s.merged);
    EXPECT_EQ(modeOf(dir.file("ours")), c.mode);
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"base", "ours", "theirs"}));
  }
}

TEST(DriverOutput, ALinkedOutputHasItsTargetReplaced) {
  TempDir dir("rerev-driver-link-");
  Sides s;
  dir.write("base", s.base);
  dir.write("theirs", s.theirs);
  dir.write("ours", s.ours);
  dir.write("real/result.txt", "old\n");
  ASSERT_EQ(::chmod(dir.file("real/result.txt").c_str(), 0640), 0);
  sfs::create_symlink("real/result.txt", dir.file("result-link"));
  DriverRun run = runDriver(dir.path(), dir.file("base"), dir.file("ours"), dir.file("theirs"), dir.file("result-link"));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(sfs::is_symlink(dir.file("result-link")));
  EXPECT_EQ(dir.read("real/result.txt"), s.merged);
  EXPECT_EQ(modeOf(dir.file("real/result.txt")), 0640u);
  EXPECT_EQ(names(dir.file("real")), (std::set<std::string>{"result.txt"}));
}

TEST(DriverOutput, AnOutputWithOtherHardLinksIsWrittenInPlace) {
  TempDir dir("rerev-driver-hard-");
  Sides s;
  dir.write("base", s.base);
  dir.write("theirs", s.theirs);
  dir.write("ours", s.ours);
  sfs::create_hard_link(dir.file("ours"), dir.file("other-name"));
  DriverRun run = runDriver(dir.path(), dir.file("base"), dir.file("ours"), dir.file("theirs"));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(dir.read("ours"), s.merged);
  EXPECT_EQ(dir.read("other-name"), s.merged);
}

TEST(DriverOutput, APendingConflictIsNotWrittenThroughALink) {
  TempDir ws("rerev-driver-ws-");
  TempDir out("rerev-driver-out-");
  out.write("victim.json", "mine\n");
  sfs::create_directories(ws.file(".zenk"));
  sfs::create_symlink(out.file("victim.json"), ws.file(".zenk/pending-conflicts.json"));
  ws.write("base", "a\nb\nc\nd\n");
  ws.write("ours", "a\nours\nc\nd\n");
  ws.write("theirs", "a\nt1\nt2\nd\n");
  DriverRun run = runDriver(ws.path(), ws.file("base"), ws.file("ours"), ws.file("theirs"));
  EXPECT_EQ(run.code, 1) << run.err;  // a conflict, reported as one
  EXPECT_NE(ws.read("ours").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(out.read("victim.json"), "mine\n");
  EXPECT_TRUE(sfs::is_symlink(ws.file(".zenk/pending-conflicts.json")));
  EXPECT_EQ(names(out.path()), (std::set<std::string>{"victim.json"}));
}

// The id of a process that has ended, as a killed writer's temporary file names it.
pid_t deadProcessId() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Conflicted merges while another process swaps ".zenk" for a link to a folder
// elsewhere, again and again: the pending conflict, its temporary file and the
// structured-sync database with its companions are made inside the workspace or not
// at all, and the sweeps of killed writers' leftovers remove nothing there (files
// named as a dead writer's temporary files of the pending list and the learned
// patterns were removed from the outside folder).
TEST(DriverOutput, NothingLandsOutsideWhileTheStateFolderIsSwapped) {
  TempDir ws("rerev-driver-ws-");
  TempDir out("rerev-driver-out-");
  const std::string dead = std::to_string(deadProcessId());
  const std::set<std::string> planted = {".pending-conflicts.json.tmp-" + dead + "-1",
                                         ".merge-patterns.json.tmp-" + dead + "-1"};
  for (const auto& name : planted) out.write(name, "not rerev's\n");
  sfs::create_directories(ws.file(".zenk/db"));
  sfs::create_symlink(out.path(), ws.file(".zenk-elsewhere"));
  ws.write("base", "a\nb\nc\nd\n");
  ws.write("theirs", "a\nt1\nt2\nd\n");
  {
    rerev::testing::FolderFlipper flipper(ws.file(".zenk"), ws.file(".zenk-elsewhere"));
    for (int i = 0; i < 40; ++i) {
      ws.write("ours", "a\nours " + std::to_string(i) + "\nc\nd\n");
      DriverRun run = runDriver(ws.path(), ws.file("base"), ws.file("ours"), ws.file("theirs"));
      EXPECT_NE(run.code, 0) << run.err;  // a conflict, or a refusal
      ASSERT_EQ(names(out.path()), planted) << "run " << i;
    }
    EXPECT_GT(flipper.stop(), 0);
  }
  EXPECT_EQ(names(out.path()), planted);
  // Unswapped, the same merge leaves its state in the workspace.
  DriverRun run = runDriver(ws.path(), ws.file("base"), ws.file("ours"), ws.file("theirs"));
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(sfs::is_regular_file(ws.file(".zenk/pending-conflicts.json")));
}

// Globs that a regular-expression engine takes seconds to compile, and reports on its
// own standard error as it does, cost the driver nothing it prints: git shows what the
// driver writes there.
TEST(DriverOutput, AnExplosivePolicyFileLeavesTheDriversOutputQuiet) {
  TempDir ws("rerev-driver-ws-");
  ws.write(".zenk/merge-policy.json", testing::explosivePolicy(2000));
  Sides s;
  ws.write("base", s.base);
  ws.write("ours", s.ours);
  ws.write("theirs", s.theirs);
  DriverRun run = runDriver(ws.path(), ws.file("base"), ws.file("ours"), ws.file("theirs"));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(ws.read("ours"), s.merged);
  EXPECT_EQ(run.err, "");
}

// Sides that conflict on their second line.
void writeConflictingSides(const TempDir& ws) {
  ws.write("base", "a\nb\nc\nd\n");
  ws.write("ours", "a\nours\nc\nd\n");
  ws.write("theirs", "a\nt1\nt2\nd\n");
}

struct PlantedList {
  const char* name;
  int64_t size;  // a file of this many NUL bytes, when text is null
  const char* text;
};

// A pending-conflicts file the driver cannot read (past the size of a list it writes, or
// no list at all) is renamed beside it, with a warning, and a list of the new conflict
// takes its place: the next merge does not read it again.
TEST(DriverOutput, AnUnreadablePendingConflictsFileIsSetAside) {
  const PlantedList cases[] = {
      {"past the limit", (int64_t{64} << 20) + 1, nullptr},
      {"not a list", 0, "{\"filePath\": \"x\"}"},
  };
  for (const auto& c : cases) {
    TempDir ws("rerev-driver-ws-");
    const std::string file = ws.file(".zenk/pending-conflicts.json");
    sfs::create_directories(ws.file(".zenk"));
    if (c.text) {
      ws.write(".zenk/pending-conflicts.json", c.text);
    } else {
      ws.write(".zenk/pending-conflicts.json", "");
      sfs::resize_file(file, static_cast<uintmax_t>(c.size));  // sparse: nothing is written
    }
    const uintmax_t planted = sfs::file_size(file);
    writeConflictingSides(ws);
    DriverRun run = runDriver(ws.path(), ws.file("base"), ws.file("ours"), ws.file("theirs"));
    EXPECT_EQ(run.code, 1) << c.name << ": " << run.err;
    EXPECT_NE(ws.read("ours").find("<<<<<<<"), std::string::npos) << c.name;
    const std::string aside = file + ".set-aside";
    ASSERT_TRUE(sfs::exists(aside)) << c.name << ": " << run.err;
    EXPECT_EQ(sfs::file_size(aside), planted) << c.name;
    EXPECT_NE(run.err.find("set aside"), std::string::npos) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(file), std::string::npos) << c.name << ": " << run.err;
    auto list = readPendingConflicts(ws.path());
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].filePath, "notes.txt") << c.name;
  }
}

// A list the writer made near its limit is read whole by the next conflicted merge, and
// nothing is set aside.
TEST(DriverOutput, ALargeValidPendingConflictsListIsKept) {
  TempDir ws("rerev-driver-ws-");
  const std::vector<std::string> lines(60, std::string(size_t{1} << 20, 'x') + "\n");
  ASSERT_TRUE(writePendingConflicts(ws.path(), {PendingConflict{"big.js", lines, {}, {}, "overlap", 1}}));
  writeConflictingSides(ws);
  DriverRun run = runDriver(ws.path(), ws.file("base"), ws.file("ours"), ws.file("theirs"));
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(run.err.find("set aside"), std::string::npos) << run.err;
  EXPECT_FALSE(sfs::exists(ws.file(".zenk/pending-conflicts.json.set-aside")));
  auto list = readPendingConflicts(ws.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].filePath, "big.js");
  EXPECT_EQ(list[0].baseLines, lines);
  EXPECT_EQ(list[1].filePath, "notes.txt");
}

}  // namespace
}  // namespace rerev::merge
