// What the programs a repository configures for git (a clean filter, an fsmonitor, a
// merge driver) find in their environment when the daemon runs git: the daemon's
// database credentials stay out of it, except for the merge driver of a merge the
// daemon runs, which reads the structured-sync database the daemon names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/daemon_session.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

using testing::DaemonOptions;
using testing::DaemonSession;
using testing::GitRepo;
using testing::TempDir;

constexpr const char* kUrl = "postgres://rerev:s3cret-pw@127.0.0.1:1/collab";
constexpr const char* kPassword = "s3cret-pg";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GitChildEnvironment : public ::testing::Test {
 protected:
  // A program that writes its environment to <dumps>/<first argument>.env, then does
  // what git asks of it: a clean filter passes its input through, a merge driver keeps
  // ours (%A as it is), an fsmonitor answers that it knows nothing.
  void installPrograms(const GitRepo& repo) {
    std::string script = dumps_.path() + "/dump.sh";
    {
      std::ofstream out(script);
      // The masks are read by the shell itself: a grep it started would race the shell,
      // which blocks every signal around each vfork and reads as fully blocked until it
      // clears its mask again.
      out << "#!/bin/sh\nenv > \"" << dumps_.path() << "/$1.env\"\n"
          << "while IFS= read -r line; do case $line in Sig*) echo \"$line\";; esac; done < /proc/$$/status > \""
          << dumps_.path() << "/$1.sig\"\n[ \"$1\" = clean ] && cat\nexit 0\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    std::string fsmonitor = dumps_.path() + "/fsmonitor.sh";
    {
      std::ofstream out(fsmonitor);
      out << "#!/bin/sh\nexec \"" << script << "\" fsmonitor\n";
    }
    ASSERT_EQ(::chmod(fsmonitor.c_str(), 0755), 0);
    repo.git({"config", "filter.dump.clean", script + " clean"});
    repo.git({"config", "merge.dump.driver", script + " driver %O %A %B"});
    repo.git({"config", "core.fsmonitor", fsmonitor});
    repo.write(".git/info/attributes", "*.txt filter=dump merge=dump\n");
  }

  // bob's main and the remote's (alice's push) changed different lines of notes.txt.
  struct Diverged {
    GitRepo origin, alice, bob;
  };
  static Diverged divergedAtTheRemote() {
    GitRepo origin = GitRepo::createBare();
    GitRepo alice = GitRepo::cloneOf(origin);
    alice.commitFile("notes.txt", "a\nb\nc\n", "first");
    alice.git({"push", "-q", "origin", "main"});
    GitRepo bob = GitRepo::cloneOf(origin);
    alice.commitFile("notes.txt", "A\nb\nc\n", "alice");
    alice.git({"push", "-q", "origin", "main"});
    bob.commitFile("notes.txt", "a\nb\nC\n", "bob");
    return Diverged{std::move(origin), std::move(alice), std::move(bob)};
  }

  std::string dumped(const std::string& program) { return readAll(dumps_.path() + "/" + program + ".env"); }

  static DaemonOptions withCredentials() {
    DaemonOptions o;
    o.env = {{"ZENK_DATABASE_URL", kUrl}, {"PGPASSWORD", kPassword}};
    return o;
  }

  TempDir dumps_;
};

// A diff of a changed file runs the clean filter (it makes the file's bytes what git
// compares), which sees neither the database URL nor the password; the fsmonitor, which
// adds nothing to a read, does not run. Nor does it for a merge analysis.
TEST_F(GitChildEnvironment, AReadRunsTheCleanFilterWithoutCredentialsAndNoFsmonitor) {
  DaemonSession s(DaemonSession::kWithRepository, withCredentials());
  GitRepo& repo = s.repo();
  repo.commitFile("f.txt", "one\n", "first");
  repo.git({"branch", "topic"});
  repo.commitFile("g.txt", "g\n", "second");
  installPrograms(repo);
  repo.write("f.txt", "two\n");
  std::string base = repo.revParse("HEAD~1");
  s.result("render.getDiffHunks", {{"workspaceRoot", repo.root()}, {"baselineCommit", base}, {"filePath", "f.txt"}});
  std::string env = dumped("clean");
  ASSERT_NE(env.find("PATH="), std::string::npos) << "the clean filter did not run";
  EXPECT_EQ(env.find("ZENK_DATABASE_URL"), std::string::npos);
  EXPECT_EQ(env.find("PGPASSWORD"), std::string::npos);
  EXPECT_EQ(env.find("s3cret"), std::string::npos);
  s.result("git.analyzeMerge", {{"workspaceRoot", repo.root()}, {"oursBranch", "main"}, {"theirsBranch", "topic"}});
  EXPECT_EQ(dumped("fsmonitor"), "") << "the fsmonitor ran for a read";
}

// The preflight of a pull merges in a throw-away worktree, with git's text merge alone:
// none of the repository's hooks runs there, and no filter or other program it starts
// gets the database URL or the password. Every program appends its name and its
// environment to one log.
TEST_F(GitChildEnvironment, APreflightsSimulationRunsNoHookAndHandsNoCredential) {
  DaemonSession s(withCredentials());
  Diverged repos = divergedAtTheRemote();
  GitRepo& bob = repos.bob;
  bob.git({"fetch", "-q", "origin"});

  const std::string log = dumps_.path() + "/all.log";
  const std::string script = dumps_.path() + "/log.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n{ echo \"== $1\"; env; } >> \"" << log << "\"\n"
        << "case \"$1\" in clean|smudge) cat ;; esac\nexit 0\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const std::string hooks = dumps_.path() + "/hooks";
  ASSERT_EQ(::mkdir(hooks.c_str(), 0755), 0);
  for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change", "post-merge",
                           "pre-merge-commit", "prepare-commit-msg"}) {
    const std::string file = hooks + "/" + hook;
    std::ofstream(file) << "#!/bin/sh\nexec \"" << script << "\" hook-" << hook << "\n";
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  }
  bob.git({"config", "core.hooksPath", hooks});
  bob.git({"config", "filter.log.clean", script + " clean"});
  bob.git({"config", "filter.log.smudge", script + " smudge"});
  bob.write(".git/info/attributes", "*.txt filter=log\n");

  json::Value answer = s.result("tasks.syncPreflight",
                                {{"workspaceRoot", bob.root()}, {"oursBranch", "main"}, {"theirsBranch", "origin/main"}});
  const std::string disposition = answer["disposition"].get<std::string>();
  EXPECT_TRUE(disposition == "auto_mergeable" || disposition == "blocked_overlap") << answer.dump();
  const std::string logged = readAll(log);
  EXPECT_NE(logged.find("== smudge"), std::string::npos) << "the simulation ran no filter:\n" << logged;
  EXPECT_EQ(logged.find("== hook-"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("ZENK_DATABASE_URL"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("PGPASSWORD"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
}

// The daemon blocks the stop signals in all its threads and takes them on one of its
// own; the programs git runs for it start as any program would: nothing blocked, and
// SIGTERM, SIGINT and SIGHUP neither blocked nor ignored.
TEST_F(GitChildEnvironment, ARepositorysProgramsGetTheStopSignalsAsUsual) {
  DaemonSession s(DaemonSession::kWithRepository);
  GitRepo& repo = s.repo();
  repo.commitFile("f.txt", "one\n", "first");
  installPrograms(repo);
  repo.write("f.txt", "two\n");
  std::string base = repo.revParse("HEAD");
  s.result("render.getDiffHunks", {{"workspaceRoot", repo.root()}, {"baselineCommit", base}, {"filePath", "f.txt"}});
  const std::string status = readAll(dumps_.path() + "/clean.sig");
  auto mask = [&](const std::string& name) -> unsigned long long {
    const size_t at = status.find(name + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  ASSERT_NE(status.find("SigBlk:"), std::string::npos) << "the clean filter did not run";
  EXPECT_EQ(mask("SigBlk"), 0u) << status;
  constexpr unsigned long long kStopSignals = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  EXPECT_EQ(mask("SigIgn") & kStopSignals, 0u) << status;
}

// A pull the daemon runs merges with the repository's driver: the driver gets the
// database URL (it must write the same structured-sync database as the daemon reads).
TEST_F(GitChildEnvironment, TheMergeDriverOfADaemonsMergeKeepsTheDatabaseUrl) {
  DaemonSession s(withCredentials());
  Diverged repos = divergedAtTheRemote();
  GitRepo& bob = repos.bob;
  installPrograms(bob);
  std::string line =
      s.rawLine("tasks.syncExecute",
                {{"workspaceRoot", bob.root()}, {"oursBranch", "main"}, {"theirsBranch", "main"}, {"fetch", true}});
  EXPECT_NE(line.find(R"("success":true)"), std::string::npos) << line;
  std::string driver = dumped("driver");
  ASSERT_NE(driver.find("PATH="), std::string::npos) << "the driver did not run: " << line;
  EXPECT_NE(driver.find(std::string("ZENK_DATABASE_URL=") + kUrl + "\n"), std::string::npos) << driver;
  EXPECT_NE(driver.find(std::string("PGPASSWORD=") + kPassword + "\n"), std::string::npos) << driver;
}

}  // namespace
}  // namespace rerev
