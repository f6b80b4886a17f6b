// The git layer's operations start git only through the runner they are handed: a fake
// git reaches every command an operation runs, and its failures come back as each
// operation reports git's failures.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/file_ops.h"
#include "common/path.h"
#include "common/text.h"
#include "git/branches.h"
#include "git/conflict_markers.h"
#include "git/dirty_files.h"
#include "git/merge_simulation.h"
#include "git/pull_analysis.h"
#include "git/ref_guard.h"
#include "git/runner.h"
#include "git/stashes.h"
#include "support/fake_git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::git {
namespace {

using testing::GitRepo;

// What an operation reports when the program cannot be started. Some return it bare, others put
// the command in front and a line end after it.
constexpr std::string_view kNotStarted = "cannot start \"rerev-no-such-git-program\": no executable of that name on PATH";

// An absolute path other than the repository root as "<name>", the random digits of a
// temporary name dropped ("/tmp/zenk-task-sync-123/" -> "<zenk-task-sync->").
std::string showPath(const std::string& p, const std::string& root) {
  // The root is matched by its exact text; any other absolute path is cut down to its last part.
  if (p == root) return "<root>";
  // Only digits at the end go, so a name with a random suffix becomes the same in each run. The
  // cast in the loop is needed because isdigit is undefined for negative char values, and the
  // empty check stops a name made of digits only.
  std::string name = path::base(p);
  while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
  return "<" + name + ">";
}

// One seen command as "<dir> args [env]".
std::string showCommand(const GitCommand& cmd, const std::string& root) {
  // An empty dir gets a mark of its own, so a command without a folder cannot be mistaken for one
  // run in the root.
  std::string line = cmd.dir.empty() ? "<cwd>" : showPath(cmd.dir, root);
  // Only an argument that is a path as a whole is shortened; "core.hooksPath=/dev/null" does not
  // begin with a slash and stays readable in full.
  for (const auto& a : cmd.args) line += " " + (path::isAbs(a) ? showPath(a, root) : a);
  for (const auto& [k, v] : cmd.env) line += " [" + k + "=" + v + "]";
  return line;
}

// The order of the commands is kept, so a comparison also catches commands that run in the wrong
// sequence.
std::vector<std::string> showCommands(const std::vector<GitCommand>& seen, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& cmd : seen) out.push_back(showCommand(cmd, root));
  return out;
}

// An error as its text, "[exit] " in front when git's exit status is in its chain;
// temporary worktree paths in the text are shown as showPath shows them.
std::string showError(const Error& e) {
  // The pattern stops at blanks, so it takes in just the path inside a longer message; the
  // replacement is spelled as showPath would spell it, which lets the texts below use one form for
  // both.
  static const std::regex worktree("/[^ ]*/zenk-task-sync-[0-9]+");
  // The exit mark tells a git that ran and failed from one that never started, even where the
  // texts look alike.
  return (e.is(ErrorKind::kExit) ? "[exit] " : "") + std::regex_replace(e.text(), worktree, "<zenk-task-sync->");
}
std::string show(const Status& st) { return st ? "ok" : showError(st.error()); }
// Callers have to name T, as in show<Divergence>, because it cannot be deduced from a lambda
// passed for a std::function.
template <class T>
std::string show(const Result<T>& r, const std::function<std::string(const T&)>& value) {
  return r ? value(*r) : showError(r.error());
}
std::string show(const std::vector<std::string>& list) { return "[" + join(list, ",") + "]"; }
// The word in front keeps a value that is present but empty ("some ") apart from no value
// ("none").
std::string show(const std::optional<std::string>& v) { return v ? "some " + *v : "none"; }
std::string show(const StashRestore& r) {
  return std::string(r.restored ? "restored" : "not restored") + " output=" + quote(r.output) +
         " conflicts=" + show(r.conflictFiles);
}

// Each operation fails in its own way when git fails: the answer (or error) it gives
// for a git that cannot start and for one that starts and fails, and the commands
// either fake saw on the way.
TEST(GitRunnerReach, EveryOperationRunsItsGitThroughTheGivenRunner) {
  // The repository is real, so that its paths exist and any git that slipped past the fakes would
  // leave a trace for the checks at the end.
  GitRepo repo = GitRepo::create();
  repo.commitFile("f.txt", "a\n", "base");
  repo.branch("other");
  const std::string root = repo.root();

  const std::string notStarted(kNotStarted);
  // A wrapped error carries the exit status and then what git printed; for a git that did not
  // start, the start error takes that place.
  const std::string boom = "exit status 128\nfatal: boom\n";
  const GitRunner cannotStart = testing::gitThatCannotStart();
  const GitRunner fails = testing::gitThatFails("", "fatal: boom\n");

  // Each run turns its answer into text, so operations with quite different return types fit into
  // one table.
  struct Case {
    const char* operation;
    std::function<std::string(const GitRunner&)> run;
    std::string whenNotStarted;
    std::vector<std::string> seenNotStarted;
    std::string whenFailed;
    // Because empty means "the same", a row cannot say that only the failing git sees no commands
    // at all.
    std::vector<std::string> seenFailed;  // empty: the same as seenNotStarted
  };
  // The rows hold lambdas that capture root by reference, so it must outlive the table. In the
  // first row both names fail to verify and "main" is still the answer; with a name given, no git
  // runs.
  const std::vector<Case> cases = {
      // Branches.
      {"resolveBaseBranch",
       [&](const GitRunner& g) { return resolveBaseBranch(Context::background(), root, "", g); },
       "main",
       {"<root> rev-parse --verify main", "<root> rev-parse --verify master"},
       "main",
       {}},
      {"resolveBaseBranch given", [&](const GitRunner& g) { return resolveBaseBranch(Context::background(), root, "dev", g); }, "dev", {},
       "dev", {}},
      {"currentBranchOrEmpty",
       [&](const GitRunner& g) { return currentBranchOrEmpty(Context::background(), root, g); },
       "",
       {"<root> rev-parse --abbrev-ref HEAD"},
       "",
       {}},
      {"ensureBranch",
       [&](const GitRunner& g) { return show(ensureBranch(Context::background(), root, "b", "main", g)); },
       "git checkout -b b main failed: " + notStarted + "\n",
       {"<root> rev-parse --verify b", "<root> checkout -b b main"},
       "[exit] git checkout -b b main failed: " + boom,
       {}},
      {"ensureTaskBranch",
       [&](const GitRunner& g) {
         // The branch name is filled in even when the status is an error: task "7" gives
         // "zenk/task-7". The failed rev-parse counts as "no such branch", so the failure surfaces
         // only at the checkout.
         EnsuredTaskBranch e = ensureTaskBranch(Context::background(), root, "7", "main", g);
         return e.branch + " " + show(e.status);
       },
       "zenk/task-7 git checkout -b zenk/task-7 main failed: " + notStarted + "\n",
       {"<root> rev-parse --verify zenk/task-7", "<root> checkout -b zenk/task-7 main"},
       "zenk/task-7 [exit] git checkout -b zenk/task-7 main failed: " + boom,
       {}},
      {"deleteLocalBranch",
       [&](const GitRunner& g) {
         // There is no result to show, so the command list is the whole check: after a failed
         // lookup no delete command follows.
         deleteLocalBranch(Context::background(), root, "b", g);
         return std::string();
       },
       "",
       {"<root> rev-parse --verify b"},
       "",
       {}},
      {"assessBranchHealth",
       [&](const GitRunner& g) {
         // A failed lookup is taken for a missing branch, so a git that cannot start also ends in
         // "quarantined remote_missing".
         TaskBranchHealth h = assessBranchHealth(Context::background(), root, "b", g);
         return h.status + " " + h.reasonCode;
       },
       "quarantined remote_missing",
       {"<root> rev-parse --verify b"},
       "quarantined remote_missing",
       {}},
      // A check that cannot run leaves the textual rules; git's refusal refuses.
      {"checkBranchName",
       [&](const GitRunner& g) { return show(checkBranchName(Context::background(), root, "feature", g)); },
       "ok",
       {"<root> check-ref-format --branch feature"},
       "invalid branch name \"feature\"",
       {}},

      // Pull analysis.
      {"getUnmergedFilesTaskRuntime",
       [&](const GitRunner& g) { return show(getUnmergedFilesTaskRuntime(Context::background(), root, g)); },
       "[]",
       {"<root> diff --name-only --diff-filter=U"},
       "[]",
       {}},
      {"resolveGitRefOrEmpty",
       [&](const GitRunner& g) { return resolveGitRefOrEmpty(Context::background(), root, "HEAD", g); },
       "",
       {"<root> rev-parse --verify HEAD"},
       "",
       {}},
      {"changedFilesSinceMergeBase",
       [&](const GitRunner& g) { return show(changedFilesSinceMergeBase(Context::background(), root, "main", "other", g)); },
       "[]",
       {"<root> diff --name-only main..other"},
       "[]",
       {}},
      {"branchDivergence",
       [&](const GitRunner& g) {
         // The divergence would read "1/2" for one ahead and two behind; with either fake the
         // error is shown instead and this lambda is not called.
         return show<Divergence>(branchDivergence(Context::background(), root, "main", "other", g), [](const Divergence& d) {
           return std::to_string(d.ahead) + "/" + std::to_string(d.behind);
         });
       },
       "git rev-list --left-right --count main...other failed: " + notStarted + "\n",
       {"<root> rev-list --left-right --count main...other"},
       "[exit] git rev-list --left-right --count main...other failed: " + boom,
       {}},
      {"resolveSyncTarget other branch",
       [&](const GitRunner& g) {
         // Source and target differ, so the target comes back unchanged and no command runs, even
         // with the fetch switched on.
         return show<std::string>(resolveSyncTarget(Context::background(), root, "main", "other", true, g),
                                  [](const std::string& s) { return s; });
       },
       "other", {}, "other", {}},
      {"resolveSyncTarget fetch",
       [&](const GitRunner& g) {
         // The two fakes part ways here. A git that cannot start gives no verdict on the name, so
         // the fetch is tried and fails; one that exits with an error counts as refusing the name,
         // and no fetch follows. The prompt setting makes git fail instead of asking for
         // credentials on the terminal.
         return show<std::string>(resolveSyncTarget(Context::background(), root, "main", "main", true, g),
                                  [](const std::string& s) { return s; });
       },
       "git fetch origin main failed: " + notStarted + "\n",
       {"<root> check-ref-format --branch main", "<root> fetch origin main [GIT_TERMINAL_PROMPT=0]"},
       "invalid branch name \"main\"",
       {"<root> check-ref-format --branch main"}},
      {"resolveSyncTarget no fetch",
       [&](const GitRunner& g) {
         // Without a fetch, each failed lookup leads on to the next, and only when FETCH_HEAD and
         // origin/main are both out does the error come, naming both.
         return show<std::string>(resolveSyncTarget(Context::background(), root, "main", "main", false, g),
                                  [](const std::string& s) { return s; });
       },
       "fetched main but no FETCH_HEAD or origin/main ref is available",
       {"<root> check-ref-format --branch main", "<root> rev-parse --git-path FETCH_HEAD",
        "<root> rev-parse --verify origin/main"},
       "invalid branch name \"main\"",
       {"<root> check-ref-format --branch main"}},

      // Stashes.
      {"createStash",
       [&](const GitRunner& g) {
         // A failed status is an error and not false, so "could not look" stays apart from a plain
         // answer.
         return show<bool>(createStash(Context::background(), root, "m", g), [](bool b) { return b ? "true" : "false"; });
       },
       "git status --porcelain failed: " + notStarted + "\n",
       {"<root> status --porcelain"},
       "[exit] git status --porcelain failed: " + boom,
       {}},
      {"createStashExcluding",
       [&](const GitRunner& g) {
         // The pathspec ":/" covers the tree from its top whatever the folder, and the exclude
         // entry takes x out; "literal" keeps wildcard characters in a name from matching other
         // files.
         return show<bool>(createStashExcluding(Context::background(), root, "m", {"x"}, g), [](bool b) { return b ? "true" : "false"; });
       },
       "git status --porcelain -- :/ :(exclude,literal)x failed: " + notStarted + "\n",
       {"<root> status --porcelain -- :/ :(exclude,literal)x"},
       "[exit] git status --porcelain -- :/ :(exclude,literal)x failed: " + boom,
       {}},
      {"createPathStash",
       [&](const GitRunner& g) {
         // The global option does the same for paths to include: f.txt is taken as a name, never
         // as a pattern.
         return show<bool>(createPathStash(Context::background(), root, "m", {"f.txt"}, g), [](bool b) { return b ? "true" : "false"; });
       },
       "git --literal-pathspecs status --porcelain -- f.txt failed: " + notStarted + "\n",
       {"<root> --literal-pathspecs status --porcelain -- f.txt"},
       "[exit] git --literal-pathspecs status --porcelain -- f.txt failed: " + boom,
       {}},
      {"dropOrphanedZenkStashes",
       [&](const GitRunner& g) {
         // A list that cannot be read means that nothing is dropped, and the caller is not told.
         dropOrphanedZenkStashes(Context::background(), root, "main", g);
         return std::string();
       },
       "",
       {"<root> stash list"},
       "",
       {}},
      {"zenkAutoStashCommits",
       [&](const GitRunner& g) { return show(zenkAutoStashCommits(Context::background(), root, "main", g)); },
       "[]",
       {"<root> stash list --format=%H %gs"},
       "[]",
       {}},
      {"dropLatestStashTaskRuntime",
       [&](const GitRunner& g) {
         // The drop depends on the list: when listing fails, no drop command is sent.
         dropLatestStashTaskRuntime(Context::background(), root, g);
         return std::string();
       },
       "",
       {"<root> stash list"},
       "",
       {}},
      // Whatever the list printed, complaints included, leads to the pop.
      {"restoreStashWithoutAutoResolution",
       [&](const GitRunner& g) { return show(restoreStashWithoutAutoResolution(Context::background(), root, g)); },
       "not restored output=\"\" conflicts=[]",
       {"<root> stash list"},
       "not restored output=\"fatal: boom\" conflicts=[]",
       {"<root> stash list", "<root> stash pop", "<root> diff --name-only --diff-filter=U"}},
      {"stashTipOrEmpty",
       [&](const GitRunner& g) { return stashTipOrEmpty(Context::background(), root, g); },
       "",
       {"<root> rev-parse --verify refs/stash"},
       "",
       {}},
      {"stashRefOf",
       [&](const GitRunner& g) { return show(stashRefOf(Context::background(), root, "abc", g)); },
       "none",
       {"<root> stash list --format=%H"},
       "none",
       {}},
      {"restoreStashCommitWithoutAutoResolution",
       [&](const GitRunner& g) { return show(restoreStashCommitWithoutAutoResolution(Context::background(), root, "abc", g)); },
       "not restored output=\"\" conflicts=[]",
       {"<root> stash list --format=%H"},
       "not restored output=\"\" conflicts=[]",
       {}},
      {"dropStashCommit",
       [&](const GitRunner& g) {
         // The commit is first looked up in the stash list, as git drops a stash by its position
         // there and not by its hash. With no position found nothing is dropped, so another entry
         // cannot go by mistake.
         dropStashCommit(Context::background(), root, "abc", g);
         return std::string();
       },
       "",
       {"<root> stash list --format=%H"},
       "",
       {}},

      // Conflict markers: a merge-file that did not run, or ended with a status of 128
      // or more, is git's failure and the process error comes back as it is.
      {"writeConflictMarkersFromIndex",
       [&](const GitRunner& g) { return show(writeConflictMarkersFromIndex(Context::background(), root, "f.txt", g)); },
       "missing unmerged index stages for f.txt",
       {"<root> show :1:f.txt", "<root> show :2:f.txt", "<root> show :3:f.txt"},
       "missing unmerged index stages for f.txt",
       {}},
      {"writeConflictMarkersFromBlobs",
       [&](const GitRunner& g) { return show(writeConflictMarkersFromBlobs(Context::background(), root, "f.txt", "a\n", "b\n", "c\n", g)); },
       notStarted,
       {"<root> merge-file -p -L Updated upstream -L base -L Stashed changes <ours> <base> <theirs>"},
       "[exit] exit status 128",
       {}},

      // Dirty files.
      {"dirtyTrackedFiles",
       [&](const GitRunner& g) { return show(dirtyTrackedFiles(Context::background(), root, g)); },
       "[]",
       {"<root> diff --name-only", "<root> diff --cached --name-only"},
       "[]",
       {}},
      {"fileBytesAtRef",
       [&](const GitRunner& g) { return show(fileBytesAtRef(Context::background(), root, "HEAD", "f.txt", g)); },
       "none",
       {"<root> show HEAD:f.txt"},
       "none",
       {}},
      {"dirtyFileMatchingTarget",
       [&](const GitRunner& g) { return show(dirtyFileMatchingTarget(Context::background(), root, "main", "other", "f.txt", g)); },
       "none",
       {"<root> show other:f.txt"},
       "none",
       {}},
      {"normalizeIdempotentDirtyFiles",
       [&](const GitRunner& g) {
         // Both diffs run even though the first one fails, and their failures read as no dirty
         // files: the count is 0 and err stays unset.
         NormalizedDirtyFiles n = normalizeIdempotentDirtyFiles(Context::background(), root, "main", "other", {}, g);
         return std::to_string(n.files.size()) + " " + (n.err ? showError(*n.err) : "ok");
       },
       "0 ok",
       {"<root> diff --name-only", "<root> diff --cached --name-only"},
       "0 ok",
       {}},

      // Merge simulation: set-up failures are the bare process error and the action
      // never runs; a failed worktree comes back wrapped.
      {"withPlainTextMergeDriver",
       [&](const GitRunner& g) {
         // The flag is local to one run, so a run with the first fake cannot affect the second.
         bool ran = false;
         auto r = withPlainTextMergeDriver(Context::background(), 
             root,
             [&]() -> Result<std::string> {
               ran = true;
               return std::string("done");
             },
             g);
         // The suffix would make the comparison fail if the action ran, so the expected texts also
         // state that it did not.
         return show<std::string>(r, [](const std::string& s) { return s; }) + (ran ? " (ran)" : "");
       },
       notStarted,
       {"<root> rev-parse --git-path info/attributes"},
       "[exit] exit status 128",
       {}},
      {"disposableMergeSimulation",
       [&](const GitRunner& g) {
         // The error leaves out the two -c settings that the recorded command has, so the message
         // and the command line are compared as separate texts.
         return show<MergeSimulation>(disposableMergeSimulation(Context::background(), root, "main", "other", g),
                                      [](const MergeSimulation& m) { return m.clean ? "clean" : "conflicts"; });
       },
       "git worktree add --detach <zenk-task-sync-> main failed: " + notStarted + "\n",
       // The simulation turns the repository's hooks and fsmonitor off.
       {"<root> -c core.hooksPath=/dev/null -c core.fsmonitor=false worktree add --detach <zenk-task-sync-> main"},
       "[exit] git worktree add --detach <zenk-task-sync-> main failed: " + boom,
       {}},
  };

  for (const Case& c : cases) {
    // The members are references to the runners, the row and seenFailed, all of which live longer
    // than the inner loop.
    struct Fake {
      const char* name;
      const GitRunner& git;
      const std::string& want;
      const std::vector<std::string>& wantSeen;
    };
    const std::vector<std::string>& seenFailed = c.seenFailed.empty() ? c.seenNotStarted : c.seenFailed;
    for (const Fake& f : {Fake{"cannot start", cannotStart, c.whenNotStarted, c.seenNotStarted},
                          Fake{"fails", fails, c.whenFailed, seenFailed}}) {
      // The list starts empty for each fake, so commands of one run do not count towards the
      // other.
      std::vector<GitCommand> seen;
      const std::string got = c.run(testing::recordingGit(seen, f.git));
      // These checks do not stop the test, so one pass reports each operation that differs.
      EXPECT_EQ(got, f.want) << c.operation << " with a git that " << f.name;
      EXPECT_EQ(showCommands(seen, root), f.wantSeen) << c.operation << " with a git that " << f.name;
    }
  }
  // Nothing of the above reached the repository.
  EXPECT_EQ(repo.git({"branch", "--format=%(refname:short)"}), "main\nother\n");
  // This also covers f.txt: writeConflictMarkersFromBlobs was called for it twice, and a failed
  // merge-file must not have changed it.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// The command lines of the git processes started while `action` runs, as a stand-in
// git first on PATH logs them ("args joined by blanks", one a line).
std::vector<std::string> gitProcessesDuring(const std::function<void()>& action) {
  // The log gets a folder of its own for each call, so lines from an earlier action cannot mix in.
  testing::TempDir dir("rerev-git-log-");
  const std::string log = dir.file("log");
  {
    testing::FakeGit logging("printf '%s\\n' \"$*\" >> " + quote(log) + "\nexec \"$REAL_GIT\" \"$@\"");
    action();
  }
  std::string text;
  // If no git was started there is no log to read; the text then stays empty and so does the
  // result.
  if (auto content = fs::readFile(log)) text = *content;
  std::vector<std::string> lines;
  for (const auto& line : split(text, "\n")) {
    // The last line end leaves an empty piece after the split, which is not a command.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// On real repositories, each git process an operation starts is one the runner it was
// handed ran: nothing goes around it to the git on PATH.
TEST(GitRunnerReach, NoGitProcessGoesAroundTheRunner) {
  GitRepo origin = GitRepo::createBare();
  GitRepo repo = GitRepo::cloneOf(origin);
  repo.commitFile("a.txt", "one\ntwo\nthree\n", "base");
  // The push gives origin a main branch, which the fetch in the sync case needs.
  repo.git({"push", "-q", "origin", "main"});
  repo.git({"checkout", "-q", "-b", "theirs"});
  repo.commitFile("a.txt", "one\ntheirs\nthree\n", "theirs");
  repo.checkout("main");
  repo.write("a.txt", "one\nstashed\nthree\n");
  // The stash is made while main is still at the base commit. Main then changes the same second
  // line to "upstream", so restoring "stashed" must conflict, just as merging "theirs" does.
  repo.git({"stash", "push", "-q", "-m", "Zenk: Auto-stash for main"});
  repo.commitFile("a.txt", "one\nupstream\nthree\n", "upstream");
  const std::string root = repo.root();

  // The cases share one repository and run in this order; what one leaves behind is the starting
  // point of the next.
  struct Case {
    const char* operation;
    std::function<void()> prepare;  // fixture steps, before git is watched
    std::function<void(const GitRunner&)> run;
    // Two empty lists would be equal as well, so the lower bound makes sure that the operation
    // really ran git.
    size_t atLeast;  // git runs the operation makes at the least
  };
  auto nothing = [] {};
  const std::vector<Case> cases = {
      {"ensureTaskBranch and assessBranchHealth", nothing,
       [&](const GitRunner& g) {
         // The branch is created, assessed and deleted again, so the later cases do not meet it.
         EXPECT_TRUE(ensureTaskBranch(Context::background(), root, "9", "main", g).status);
         EXPECT_EQ(assessBranchHealth(Context::background(), root, "zenk/task-9", g).status, "valid");
         deleteLocalBranch(Context::background(), root, "zenk/task-9", g);
       },
       6},
      {"resolveSyncTarget with a fetch", nothing,
       [&](const GitRunner& g) {
         auto target = resolveSyncTarget(Context::background(), root, "main", "main", true, g);
         EXPECT_TRUE(target) << target.error().text();
       },
       3},
      {"disposableMergeSimulation with a conflict", nothing,
       [&](const GitRunner& g) {
         auto sim = disposableMergeSimulation(Context::background(), root, "main", "theirs", g);
         // Inside a lambda this leaves only the lambda; the outer loop still compares the two
         // lists.
         ASSERT_TRUE(sim) << sim.error().text();
         EXPECT_EQ(sim->conflictFiles, std::vector<std::string>{"a.txt"});
       },
       6},
      {"restoreStashCommitWithoutAutoResolution with a conflict", nothing,
       [&](const GitRunner& g) {
         // The lookup of the stash tip gets the same runner, since its git process lands in the
         // log as well and would otherwise look like one that went around.
         StashRestore r = restoreStashCommitWithoutAutoResolution(Context::background(), root, stashTipOrEmpty(Context::background(), root, g), g);
         EXPECT_EQ(r.conflictFiles, std::vector<std::string>{"a.txt"});
         // The conflict stays in the working tree, with the markers in a.txt and the stash still
         // in the list, and the next case starts from there.
         EXPECT_TRUE(worktreeFileHasConflictMarkers(root, "a.txt"));
       },
       9},
      {"createStashExcluding and dropOrphanedZenkStashes",
       [&] {
         // The forced checkout throws away the conflicted a.txt of the case before; with unmerged
         // entries in the index, git could not make a stash.
         repo.git({"checkout", "-q", "-f", "main"});
         // The new file gives the stash something to hold; only c.txt is excluded.
         repo.write("b.txt", "new\n");
       },
       [&](const GitRunner& g) {
         auto made = createStashExcluding(Context::background(), root, autoStashMessage("main"), {"c.txt"}, g);
         ASSERT_TRUE(made) << made.error().text();
         EXPECT_TRUE(*made);
         // Two entries are expected: the one from the fixture, which the conflicted restore did
         // not drop, and the one just made.
         EXPECT_EQ(zenkAutoStashCommits(Context::background(), root, "main", g).size(), 2u);
         dropOrphanedZenkStashes(Context::background(), root, "main", g);
       },
       8},
  };
  for (const Case& c : cases) {
    c.prepare();
    std::vector<GitCommand> seen;
    const GitRunner recording = testing::recordingGit(seen);
    std::vector<std::string> started = gitProcessesDuring([&] { c.run(recording); });
    std::vector<std::string> ran;
    // The arguments are joined by blanks, just as the script logs them, so the two lists can be
    // compared line by line.
    for (const auto& cmd : seen) ran.push_back(join(cmd.args, " "));
    // An extra line on the left is a process that went around the runner. The order has to match
    // too.
    EXPECT_EQ(started, ran) << c.operation;
    EXPECT_GE(ran.size(), c.atLeast) << c.operation;
  }
  // The last case drops both auto-stashes, so an empty list confirms that the drops reached the
  // real repository through the recording runner.
  EXPECT_TRUE(repo.stashList().empty());
}

}  // namespace
}  // namespace rerev::git
