/*
 * Builds throwaway git repositories and runs the real git in them under a controlled environment.
 * The factories set up that environment first, then make a temporary directory and initialise or
 * clone into it. Git commands end in runGitIn, which reports any outcome; mustGit adds a test
 * failure when the run was not clean. Those failures are non-fatal, so helpers carry on and return
 * what they have.
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/context.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "common/subprocess.h"
#include "common/text.h"

namespace rerev::testing {
namespace {

// Automatic gc is off so that no background process touches a repository while a test inspects or
// removes it. The file protocol is allowed because newer git otherwise refuses submodule clones
// from local paths.
constexpr const char* kGlobalConfig =
    "[init]\n\tdefaultBranch = main\n"
    "[user]\n\tname = Rerev Test\n\temail = test@rerev.invalid\n"
    "[commit]\n\tgpgsign = false\n"
    "[tag]\n\tgpgsign = false\n"
    "[core]\n\tautocrlf = false\n"
    "[advice]\n\tdetachedHead = false\n"
    "[gc]\n\tauto = 0\n"
    "[protocol \"file\"]\n\tallow = always\n";

void removeTree(const std::string& root) {
  if (root.empty()) return;
  std::error_code ec;
  // Give back write and search rights that a test took away, so that removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are left out because chmod follows them and would change a directory outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0755);
    }
  }
  ::chmod(root.c_str(), 0755);
  // The error code overload keeps removal from throwing, since this runs inside a destructor.
  std::filesystem::remove_all(root, ec);
}

GitRun runGitIn(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.dir = dir;
  RunResult partial;
  // A failed run returns an error instead of a result, so partial is what keeps the output printed
  // before the failure.
  auto r = runProcess(Context::background(), argv, opts, &partial);
  GitRun run;
  if (r) {
    run.out = std::move(r->out);
    run.err = std::move(r->err);
    run.exitCode = 0;
  } else {
    run.out = std::move(partial.out);
    // The error text follows whatever git printed. With an empty stderr it stands alone, so a git
    // that could not start still explains itself.
    run.err = partial.err.empty() ? r.error().text() : partial.err + r.error().text();
    // Exit 128 is reported as 128; a failure of any other kind, such as a program that did not
    // start, becomes -1.
    run.exitCode = r.error().is(ErrorKind::kExit) ? r.error().exitCode() : -1;
    // Keeps ok() false for every failed run, even if the error carries code 0.
    if (run.exitCode == 0) run.exitCode = -1;
  }
  return run;
}

std::string mustGit(const std::string& dir, const std::vector<std::string>& args) {
  GitRun run = runGitIn(dir, args);
  if (!run.ok()) {
    ADD_FAILURE() << "git " << join(args, " ") << " in " << dir << " exited " << run.exitCode << "\n"
                  << run.out << run.err;
  }
  return run.out;
}

}  // namespace

void isolateGitEnvironment() {
  // The setup runs once per process, so changes a test makes to these variables later are not
  // undone by the next repository.
  static std::once_flag once;
  std::call_once(once, [] {
    // Taken before TMPDIR is replaced below, while it still names the machine's directory.
    const std::string systemTemp = fs::tempDir();
    // Lives until the process exits; its destructor removes it then.
    static TempDir home("rerev-git-home-");
    // A private temporary directory, so that a test can count what the code under test
    // leaves there while other test processes run beside it.
    const std::string tmp = home.file("tmp");
    // What is shared between test processes, or must be reached by another user (the
    // PostgreSQL clusters), stays in the machine's temporary directory.
    ::setenv("REREV_SYSTEM_TMPDIR", systemTemp.c_str(), 0);
    if (auto st = fs::mkdirAllByPath(tmp, 0700); !st) ADD_FAILURE() << st.error().text();
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // Every git in the process shares this file, so a `git config --global` in one test is seen by
    // later tests of the same process.
    std::string config = home.file(".gitconfig-rerev-test");
    if (auto st = fs::writeFileByPath(config, kGlobalConfig, 0644); !st) {
      ADD_FAILURE() << "cannot write test git config: " << st.error().text();
    }
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.file(".config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
    ::setenv("GIT_AUTHOR_NAME", "Rerev Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@rerev.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Rerev Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@rerev.invalid", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ::setenv("GIT_EDITOR", "true", 1);
    ::setenv("GIT_PAGER", "cat", 1);
    ::setenv("GIT_MERGE_AUTOEDIT", "no", 1);
    ::setenv("LC_ALL", "C", 1);
    ::setenv("LANG", "C", 1);
    ::setenv("GIT_CEILING_DIRECTORIES", systemTemp.c_str(), 1);
    // These would point git at another repository or configuration, for instance when the tests
    // are started from a git hook, which runs with GIT_DIR set.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                             "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_COMMON_DIR", "GIT_CONFIG",
                             "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_PREFIX", "GIT_EXEC_PATH_OVERRIDE",
                             "LANGUAGE", "GIT_SSH_COMMAND", "GIT_ASKPASS", "SSH_ASKPASS"}) {
      ::unsetenv(name);
    }
  });
}

TempDir::TempDir(std::string_view prefix) {
  auto dir = fs::makeTempDir(std::string(prefix) + "*");
  if (!dir) {
    ADD_FAILURE() << "cannot create temporary directory: " << dir.error().text();
    // path_ stays empty, which removeTree takes as nothing to remove.
    return;
  }
  path_ = *dir;
}

TempDir::~TempDir() { removeTree(path_); }


FakeGit::FakeGit(std::string_view script) : dir_("rerev-fake-git-") {
  const char* path = std::getenv("PATH");
  oldPath_ = path != nullptr ? path : "";
  std::string realGit = lookPath("git").value_or("/usr/bin/git");
  std::string body = "#!/bin/sh\nREAL_GIT=" + quote(realGit) + "\n" + std::string(script) + "\n";
  if (auto st = fs::writeFileByPath(dir_.file("git"), body, 0755); !st) ADD_FAILURE() << st.error().text();
  ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
}

// The body runs before dir_ is destroyed, so PATH stops naming the directory before it is removed.
FakeGit::~FakeGit() { ::setenv("PATH", oldPath_.c_str(), 1); }

GitRepo::GitRepo(std::unique_ptr<TempDir> dir, std::string root, bool bare)
    : dir_(std::move(dir)), root_(std::move(root)), bare_(bare) {}
GitRepo::GitRepo(GitRepo&&) noexcept = default;
// Assigning removes the directory the target held before; the moved-from object owns none.
GitRepo& GitRepo::operator=(GitRepo&&) noexcept = default;
GitRepo::~GitRepo() = default;

GitRepo GitRepo::create() {
  isolateGitEnvironment();
  auto dir = std::make_unique<TempDir>("rerev-git-repo-");
  std::string root = dir->path();
  mustGit(root, {"init", "-q", "-b", "main", root});
  return GitRepo(std::move(dir), root, false);
}

GitRepo GitRepo::createBare() {
  isolateGitEnvironment();
  auto dir = std::make_unique<TempDir>("rerev-git-origin-");
  std::string root = dir->path();
  mustGit(root, {"init", "-q", "--bare", "-b", "main", root});
  return GitRepo(std::move(dir), root, true);
}

GitRepo GitRepo::cloneOf(const GitRepo& origin) {
  isolateGitEnvironment();
  auto dir = std::make_unique<TempDir>("rerev-git-clone-");
  std::string root = dir->path();
  // Git accepts an existing directory as the target if it is empty. The remote is the origin's
  // path, so the origin object has to outlive later fetches and pushes.
  mustGit(root, {"clone", "-q", origin.root(), root});
  return GitRepo(std::move(dir), root, false);
}

std::string GitRepo::path(std::string_view relative) const { return path::join({root_, relative}); }

std::string GitRepo::git(const std::vector<std::string>& args) const { return mustGit(root_, args); }

GitRun GitRepo::tryGit(const std::vector<std::string>& args) const { return runGitIn(root_, args); }

void GitRepo::write(std::string_view relative, std::string_view content) const {
  std::string file = path(relative);
  if (auto st = fs::mkdirAllByPath(path::dir(file), 0755); !st) ADD_FAILURE() << st.error().text();
  if (auto st = fs::writeFileByPath(file, content, 0644); !st) ADD_FAILURE() << st.error().text();
}

std::string GitRepo::read(std::string_view relative) const {
  auto content = fs::readFile(path(relative));
  if (!content) {
    ADD_FAILURE() << content.error().text();
    // An unreadable file and an empty one both give "", but only the first fails the test.
    return "";
  }
  return *content;
}

bool GitRepo::exists(std::string_view relative) const {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path(relative).c_str(), &st) == 0;
}

void GitRepo::remove(std::string_view relative) const {
  std::error_code ec;
  // Removes folders with their contents; a path that does not exist is not an error.
  std::filesystem::remove_all(path(relative), ec);
  if (ec) ADD_FAILURE() << "remove " << relative << ": " << ec.message();
}

void GitRepo::symlink(std::string_view target, std::string_view relative) const {
  std::string link = path(relative);
  (void)fs::mkdirAllByPath(path::dir(link), 0755);
  // The target is stored as given, so a relative one resolves from the link's own folder. A
  // missing parent also shows up here, as a failed call.
  if (::symlink(std::string(target).c_str(), link.c_str()) != 0) ADD_FAILURE() << "symlink " << link;
}

std::string GitRepo::commitAll(std::string_view message) const {
  git({"add", "-A"});
  // --allow-empty gives a commit even when nothing changed.
  git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
  // After a failed commit this is the previous commit's id, or "" if there is none.
  return revParse("HEAD");
}

std::string GitRepo::commitFile(std::string_view relative, std::string_view content, std::string_view message) const {
  write(relative, content);
  git({"add", "--", std::string(relative)});
  // Commits the whole index, so anything staged earlier goes in too. Unchanged content with
  // nothing else staged fails the test.
  git({"commit", "-q", "-m", std::string(message)});
  return revParse("HEAD");
}

std::string GitRepo::revParse(std::string_view rev) const {
  // The ^{commit} suffix peels an annotated tag to its commit and rejects trees and blobs. tryGit
  // is used because an unknown revision is an ordinary answer here.
  GitRun run = tryGit({"rev-parse", "--verify", "--quiet", std::string(rev) + "^{commit}"});
  return run.ok() ? trimSpace(run.out) : "";
}

// Needs at least one commit: on an unborn branch git cannot resolve HEAD and the test fails.
std::string GitRepo::currentBranch() const { return trimSpace(git({"rev-parse", "--abbrev-ref", "HEAD"})); }

void GitRepo::branch(std::string_view name, std::string_view from) const {
  git({"branch", std::string(name), std::string(from)});
}

void GitRepo::checkout(std::string_view name) const { git({"checkout", "-q", std::string(name), "--"}); }

std::vector<std::string> GitRepo::stashList() const {
  std::vector<std::string> out;
  for (auto& line : split(trimSpace(git({"stash", "list"})), "\n")) {
    // Drops the blank entry that splitting empty output can give, so no stashes means an empty
    // list.
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> GitRepo::worktrees() const {
  std::vector<std::string> out;
  for (auto& line : split(git({"worktree", "list", "--porcelain"}), "\n")) {
    // The prefix is 9 characters long: "worktree /tmp/x" gives "/tmp/x". The HEAD, branch and
    // blank lines of each record are passed over.
    if (hasPrefix(line, "worktree ")) out.push_back(line.substr(9));
  }
  return out;
}

}  // namespace rerev::testing
