#pragma once
// Real temporary git repositories for tests.
//
//   rerev::testing::GitRepo repo = rerev::testing::GitRepo::create();   // on "main"
//   repo.write("src/a.ts", "one\n");
//   repo.commitAll("first");
//   repo.git({"checkout", "-b", "feature"});
//
//   auto origin = rerev::testing::GitRepo::createBare();
//   auto alice = rerev::testing::GitRepo::cloneOf(origin);
//   alice.write("a.txt", "x\n"); alice.commitAll("seed"); alice.git({"push", "origin", "main"});
//   auto bob = rerev::testing::GitRepo::cloneOf(origin);
//
// Isolation: the first repository made in a test process calls isolateGitEnvironment(),
// which sets the process environment for every git the process starts (the fixture's
// own and the code under test's): HOME is a private temporary directory, TMPDIR a
// private directory inside it (so temporary files of one test process can be counted
// while others run), the system
// configuration is off (GIT_CONFIG_NOSYSTEM=1), the global configuration is a private
// file (GIT_CONFIG_GLOBAL) with init.defaultBranch=main, a test identity, no signing
// and no auto-CRLF; author and committer come from GIT_AUTHOR_* / GIT_COMMITTER_*;
// GIT_TERMINAL_PROMPT=0; LC_ALL=C for stable messages; and the repository-selecting
// variables (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, ...) are removed.
//
// Every repository lives in its own temporary directory, removed with the object.
// Helpers fail the running test (ADD_FAILURE) when git fails, and return what it
// printed so that a test can go on or assert.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace rerev::testing {

// Sets the isolated git environment described above; idempotent and thread-safe.
void isolateGitEnvironment();



// The outcome of a git run made by the fixture.
struct GitRun {
  int exitCode = 0;  // -1 when git could not start or was killed
  std::string out;   // standard output
  std::string err;   // standard error (or the start failure)
  bool ok() const { return exitCode == 0; }
};

// Puts a stand-in "git" first on PATH for the life of the object, for tests of how
// code copes with what git prints or how it exits. `script` is a /bin/sh body; the
// variable REAL_GIT holds the path of the real git, so a wrapper can end with
// `exec "$REAL_GIT" "$@"`. Not for use from several threads at once.
class FakeGit {
 public:
  explicit FakeGit(std::string_view script);
  ~FakeGit();
  FakeGit(const FakeGit&) = delete;
  FakeGit& operator=(const FakeGit&) = delete;

 private:
  TempDir dir_;
  std::string oldPath_;
};

class GitRepo {
 public:
  // A non-bare repository on branch "main" without commits.
  static GitRepo create();
  // A bare repository (HEAD on "main"), for use as an origin.
  static GitRepo createBare();
  // A clone of `origin` (remote name "origin"); works for an empty origin too.
  static GitRepo cloneOf(const GitRepo& origin);

  GitRepo(GitRepo&&) noexcept;
  GitRepo& operator=(GitRepo&&) noexcept;
  ~GitRepo();

  // The working tree root (the repository directory for a bare one).
  const std::string& root() const { return root_; }
  bool bare() const { return bare_; }
  // root() + "/" + relative.
  std::string path(std::string_view relative) const;

  // Runs git in root(); fails the test when git exits non-zero. Returns stdout.
  std::string git(const std::vector<std::string>& args) const;
  // Runs git in root() and reports everything, without failing the test.
  GitRun tryGit(const std::vector<std::string>& args) const;

  // Files in the working tree (parents created; bytes written exactly).
  void write(std::string_view relative, std::string_view content) const;
  std::string read(std::string_view relative) const;
  bool exists(std::string_view relative) const;
  void remove(std::string_view relative) const;
  void symlink(std::string_view target, std::string_view relative) const;

  // `add -A` and a commit with `message`; returns the new commit id.
  std::string commitAll(std::string_view message) const;
  // write() + add + commit of one file; returns the new commit id.
  std::string commitFile(std::string_view relative, std::string_view content, std::string_view message) const;
  // The commit id a revision resolves to ("" when it does not).
  std::string revParse(std::string_view rev) const;
  // The checked-out branch ("HEAD" when detached).
  std::string currentBranch() const;
  // Creates `name` at `from` without switching.
  void branch(std::string_view name, std::string_view from = "HEAD") const;
  // Switches to an existing branch (with "--", so files named like it do not matter).
  void checkout(std::string_view name) const;
  // The lines of `git stash list`.
  std::vector<std::string> stashList() const;
  // The paths of `git worktree list --porcelain` ("worktree <path>" lines).
  std::vector<std::string> worktrees() const;

 private:
  GitRepo(std::unique_ptr<TempDir> dir, std::string root, bool bare);

  std::unique_ptr<TempDir> dir_;
  std::string root_;
  bool bare_ = false;
};

}  // namespace rerev::testing
