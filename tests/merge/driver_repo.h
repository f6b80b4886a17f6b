#pragma once
// What the merge driver's end-to-end tests share: the fixture files, the driver registered
// with git the way a user registers it, git's own merge of the same three sides, and a
// repository with a structured-sync database of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/file_ops.h"
#include "common/subprocess.h"
#include "db/handle.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::merge::testing {

// A file below tests/merge/fixtures/, named relative to it ("" and a test failure when it
// cannot be read).
inline std::string fixtureFile(const std::string& relative) {
  auto text = fs::readFile(std::string(REREV_SOURCE_DIR) + "/tests/merge/fixtures/" + relative);
  EXPECT_TRUE(text) << relative;
  return text ? *text : std::string();
}

// The driver as git's merge.NAME driver of `repo`; which paths use it is the caller's to say.
inline void registerMergeDriver(const rerev::testing::GitRepo& repo, const std::string& name = "zenk") {
  repo.git({"config", "merge." + name + ".name", name});
  repo.git(
      {"config", "merge." + name + ".driver", std::string(REREV_BINARY) + " merge-driver --file-path %P %O %A %B"});
}

// What `git merge-file -p` makes of the three sides: the merged text, and in the exit code
// how many conflicts it left.
inline rerev::testing::GitRun gitMergeFile(const rerev::testing::GitRepo& repo, const std::string& base,
                                           const std::string& ours, const std::string& theirs) {
  rerev::testing::TempDir dir;
  dir.write("base", base);
  dir.write("ours", ours);
  dir.write("theirs", theirs);
  return repo.tryGit({"merge-file", "-p", dir.file("ours"), dir.file("base"), dir.file("theirs")});
}

// git merge-file's text with the labels the driver gives in a merge of no named branch
// (ours "HEAD", theirs "theirs"), for comparing with what the driver left.
inline std::string withDriverLabels(std::string text) {
  for (const auto& [marker, label] : {std::pair<std::string, const char*>{"<<<<<<< ", "HEAD"},
                                      std::pair<std::string, const char*>{">>>>>>> ", "theirs"}}) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      if (at > 0 && text[at - 1] != '\n') continue;
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      text.replace(at + marker.size(), end - at - marker.size(), label);
    }
  }
  return text;
}

// A repository whose .zenk/ folder git ignores, with ZENK_DATABASE_URL naming a SQLite file
// of the test's own and the merge-order variables unset.
class DriverRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
    ::unsetenv("ZENK_MERGE_ORDER");
    dbUrl_ = db_.file("sync.sqlite3");
    ::setenv("ZENK_DATABASE_URL", dbUrl_.c_str(), 1);
    repo_.write(".git/info/exclude", ".zenk/\n");
  }
  void TearDown() override {
    ::unsetenv("ZENK_DATABASE_URL");
    ::unsetenv("GIT_AUTHOR_DATE");
    ::unsetenv("GIT_COMMITTER_DATE");
  }

  // Commits `content` at `seconds` since the epoch, for the driver's "more recent" rule.
  void commitAt(const std::string& path, const std::string& content, const std::string& message, int64_t seconds) {
    const std::string date = std::to_string(seconds) + " +0000";
    ::setenv("GIT_AUTHOR_DATE", date.c_str(), 1);
    ::setenv("GIT_COMMITTER_DATE", date.c_str(), 1);
    repo_.commitFile(path, content, message);
  }

  // base on main, `theirs` on branch feat, `ours` on main; then merges feat.
  rerev::testing::GitRun mergeFile(const std::string& path, const std::string& base, const std::string& ours,
                                   const std::string& theirs) {
    repo_.commitFile(path, base, "base");
    repo_.git({"checkout", "-q", "-b", "feat"});
    repo_.commitFile(path, theirs, "theirs");
    repo_.checkout("main");
    repo_.commitFile(path, ours, "ours");
    return repo_.tryGit({"merge", "--no-edit", "feat"});
  }

  rerev::testing::GitRun gitMergeFile(const std::string& base, const std::string& ours, const std::string& theirs) {
    return testing::gitMergeFile(repo_, base, ours, theirs);
  }

  struct Driven {
    int code = 0;
    std::string out;  // the ours file afterwards
    std::string err;
  };

  // The driver run the way git runs it: three temporary files in the worktree top, the
  // result left in the ours file (`out` is empty when that is no regular file). `beforeRun`, when given, runs once the files are
  // written (to put something else in their place).
  Driven drive(const std::string& path, const std::string& base, const std::string& ours, const std::string& theirs,
               const std::function<void()>& beforeRun = {}) {
    repo_.write(".merge_file_b", base);
    repo_.write(".merge_file_o", ours);
    repo_.write(".merge_file_t", theirs);
    if (beforeRun) beforeRun();
    std::vector<std::string> argv = {REREV_BINARY,    "merge-driver",  "--file-path",  path,
                                     ".merge_file_b", ".merge_file_o", ".merge_file_t"};
    RunOptions opts;
    opts.dir = repo_.root();
    RunResult partial;
    auto r = runProcess(Context::background(), argv, opts, &partial);
    Driven d;
    d.code = r ? 0 : r.error().exitCode();
    d.err = r ? r->err : partial.err;
    // Read only when it is a regular file: a FIFO left there would block the read.
    struct stat st {};
    if (::lstat(repo_.path(".merge_file_o").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      d.out = repo_.read(".merge_file_o");
    }
    return d;
  }

  // The first column of the first row of a query on the test's database ("" without one).
  std::string scalar(const std::string& sql) {
    auto h = db::open(Context::background(), dbUrl_);
    if (!h) return "";
    auto rows = (*h)->db().query(Context::background(), sql);
    if (!rows || rows->empty()) return "";
    return (*rows)[0][0].textOr();
  }

  rerev::testing::TempDir db_;
  std::string dbUrl_;
  rerev::testing::GitRepo repo_ = rerev::testing::GitRepo::create();
};

}  // namespace rerev::merge::testing
