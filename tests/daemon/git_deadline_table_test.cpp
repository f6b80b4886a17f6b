// Every method that runs git ends by the call's deadline, whatever git is waiting for: a
// remote that accepts the connection and never answers, or a git that sleeps far past
// the deadline in one of its commands. Each answers the deadline's error, the daemon
// answers the next call at once, and no git it started lives on: not after the cut, and
// not after the daemon itself is killed. A cut manual pull start leaves the work tree as
// it found it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <vector>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "common/text.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace rerev::testing {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that never accepts: the kernel completes the connection, and
// git's HTTP request then waits for an answer that never comes.
class StalledRemote {
 public:
  StalledRemote() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~StalledRemote() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r.git"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A git first on PATH that, in every command with `word` among its arguments, writes its
// pid to a file and sleeps two minutes (`after`: once the real git has run); every other
// command is the real git.
class SlowGit {
 public:
  SlowGit(const std::string& word, bool after)
      : git_("for a in \"$@\"; do if [ \"$a\" = " + quote(word) + " ]; then echo $$ > " + quote(pidFile()) + "; " +
             (after ? std::string("\"$REAL_GIT\" \"$@\"; ") : std::string()) +
             "exec sleep 120; fi; done\nexec \"$REAL_GIT\" \"$@\"") {}
  // The pid of the sleeping git, once one has started.
  std::optional<pid_t> pid() const {
    std::ifstream in(pidFile());
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

 private:
  std::string pidFile() const { return dir_.file("pid"); }
  TempDir dir_{"rerev-slow-git-"};
  FakeGit git_;
};

// Gone, or a zombie nobody has reaped yet.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::string tableLines(int from, int to, std::string_view tag) {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::string(tag) + std::to_string(i) + "\n";
  return text;
}

// main and feature both changed line 3 of a.txt since their base; feature also added
// b.txt. With `origin`, main's remote is that URL.
GitRepo divergedRepo(const std::string& origin = "") {
  GitRepo repo = GitRepo::create();
  repo.commitFile("a.txt", tableLines(1, 20, "line"), "base");
  repo.git({"branch", "feature"});
  repo.commitFile("a.txt", tableLines(1, 2, "line") + "ours3\n" + tableLines(4, 20, "line"), "ours");
  repo.git({"checkout", "-q", "feature"});
  repo.commitFile("a.txt", tableLines(1, 2, "line") + "theirs3\n" + tableLines(4, 20, "line"), "theirs");
  repo.commitFile("b.txt", "new\n", "theirs adds b");
  repo.git({"checkout", "-q", "main"});
  if (!origin.empty()) repo.git({"remote", "add", "origin", origin});
  return repo;
}

enum class Fault { kStalledRemote, kSlowGit };

struct GitCase {
  const char* name;
  const char* method;
  Fault fault;
  const char* word;  // the slow git's command word
  // The params of the call, for the repository and a tasks folder; a case may make a
  // task first (through the daemon) and name it.
  std::function<json::Value(Daemon&, const GitRepo&, const std::string& storage)> params;
};

json::Value pull(const GitRepo& repo, const char* ours, const char* theirs) {
  return {{"workspaceRoot", repo.root()}, {"oursBranch", ours}, {"theirsBranch", theirs}};
}

json::Value pullFrom(const GitRepo& repo, const char* ours, const char* theirs, bool fetch) {
  json::Value p = pull(repo, ours, theirs);
  p["fetch"] = fetch;
  return p;
}

// A task with its branch "zenk/task-t1" made from main.
void makeTask(Daemon& d, const GitRepo& repo, const std::string& storage) {
  auto made = d.call(100, "tasks.create",
                     json::Value{{"storageDir", storage},
                                 {"workspaceRoot", repo.root()},
                                 {"baseBranch", "main"},
                                 {"task", json::Value{{"id", "t1"}, {"title", "one"}}}});
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->contains("result")) << made->dump();
}

json::Value agentSession(const GitRepo& repo) {
  return {{"repoRoot", repo.root()},
          {"room", json::Value{{"roomKey", "A:R:main"}}},
          {"implementationSessionId", "s1"}};
}

const GitCase kCases[] = {
    {"PreflightFetch", "tasks.syncPreflight", Fault::kStalledRemote, "",
     [](Daemon&, const GitRepo& r, const std::string&) { return pull(r, "main", "main"); }},
    {"PreflightMergeBase", "tasks.syncPreflight", Fault::kSlowGit, "merge-base",
     [](Daemon&, const GitRepo& r, const std::string&) { return pullFrom(r, "main", "feature", false); }},
    {"PreflightSimulation", "tasks.syncPreflight", Fault::kSlowGit, "worktree",
     [](Daemon&, const GitRepo& r, const std::string&) { return pullFrom(r, "main", "feature", false); }},
    {"PullFetch", "tasks.syncExecute", Fault::kStalledRemote, "",
     [](Daemon&, const GitRepo& r, const std::string&) { return pull(r, "main", "main"); }},
    {"PullDivergence", "tasks.syncExecute", Fault::kSlowGit, "--left-right",
     [](Daemon&, const GitRepo& r, const std::string&) { return pullFrom(r, "main", "feature", false); }},
    {"ManualPullFetch", "tasks.manualPullConflictStart", Fault::kStalledRemote, "",
     [](Daemon&, const GitRepo& r, const std::string&) { return pull(r, "main", "main"); }},
    {"ManualPullMerge", "tasks.manualPullConflictStart", Fault::kSlowGit, "--no-ff",
     [](Daemon&, const GitRepo& r, const std::string&) { return pull(r, "main", "feature"); }},
    {"ManualPullGet", "tasks.manualPullConflictGet", Fault::kSlowGit, "--diff-filter=U",
     [](Daemon&, const GitRepo& r, const std::string&) { return json::Value{{"workspaceRoot", r.root()}}; }},
    {"TaskCreate", "tasks.create", Fault::kSlowGit, "--show-toplevel",
     [](Daemon&, const GitRepo& r, const std::string& storage) {
       return json::Value{{"storageDir", storage}, {"workspaceRoot", r.root()}, {"task", json::Value::object()}};
     }},
    {"TaskBranchInfo", "taskBranchInfo", Fault::kSlowGit, "--abbrev-ref",
     [](Daemon&, const GitRepo& r, const std::string& storage) {
       return json::Value{{"storageDir", storage}, {"workspaceRoot", r.root()}, {"branch", "feature"}};
     }},
    {"TaskIntegrate", "tasks.integrate", Fault::kSlowGit, "--no-edit",
     [](Daemon& d, const GitRepo& r, const std::string& storage) {
       makeTask(d, r, storage);
       return json::Value{{"storageDir", storage}, {"workspaceRoot", r.root()}, {"taskId", "t1"},
                          {"baseBranch", "main"}};
     }},
    {"TaskSnatch", "tasks.snatch", Fault::kSlowGit, "--no-edit",
     [](Daemon& d, const GitRepo& r, const std::string& storage) {
       makeTask(d, r, storage);
       return json::Value{{"storageDir", storage}, {"workspaceRoot", r.root()}, {"taskId", "t1"},
                          {"sourceBranch", "feature"}, {"method", "merge"}};
     }},
    // The workspace's memory database is opened only once git has said the file did not
    // come with the repository.
    {"StructuredSyncPause", "git.setStructuredSyncPause", Fault::kSlowGit, "ls-files",
     [](Daemon&, const GitRepo& r, const std::string&) {
       return json::Value{{"workspaceRoot", r.root()}, {"filePath", "a.txt"}, {"paused", true}};
     }},
    {"BinaryReplaceClaim", "git.claimBinaryReplace", Fault::kSlowGit, "ls-files",
     [](Daemon&, const GitRepo& r, const std::string&) {
       return json::Value{{"workspaceRoot", r.root()}, {"filePath", "a.txt"}, {"holderClientId", "c1"}};
     }},
    {"AgentSession", "zenk.registerSession", Fault::kSlowGit, "ls-files",
     [](Daemon&, const GitRepo& r, const std::string&) { return agentSession(r); }},
};

void PrintTo(const GitCase& c, std::ostream* os) { *os << c.name; }

class GitDeadline : public ::testing::TestWithParam<GitCase> {};

TEST_P(GitDeadline, AnswersTheDeadlineErrorAndLeavesNoGitBehind) {
  const GitCase& c = GetParam();
  StalledRemote remote;
  GitRepo repo = divergedRepo(remote.url());
  TempDir storage("rerev-git-deadline-");
  std::optional<SlowGit> slow;
  if (c.fault == Fault::kSlowGit) slow.emplace(c.word, false);
  Daemon d(DaemonOptions{.dir = repo.root()});
  const json::Value params = c.params(d, repo, storage.path());

  auto answer = d.call(1, c.method, params);
  ASSERT_TRUE(answer.has_value()) << c.method << " gave no answer";
  ASSERT_TRUE(answer->contains("error")) << answer->dump();
  EXPECT_NE(errorData(*answer).find("deadline"), std::string::npos) << answer->dump();

  auto health = d.call(2, "daemon.health");
  ASSERT_TRUE(health.has_value());
  EXPECT_TRUE(health->contains("result")) << health->dump();
  if (slow) {
    auto pid = slow->pid();
    ASSERT_TRUE(pid.has_value()) << "the slow git never ran";
    EXPECT_TRUE(pollUntil([&] { return processGone(*pid); }, 30s)) << "the cut git still runs";
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, GitDeadline, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GitCase>& info) { return std::string(info.param.name); });

// git asked whether the memory database came with the repository is cut by the deadline:
// that is no answer, so the user's file is neither set aside nor replaced.
TEST(GitDeadlineMemoryDatabase, ACutRepositoryCheckSetsNothingAside) {
  GitRepo repo = divergedRepo();
  {
    Daemon made(DaemonOptions{.dir = repo.root()});
    auto first = made.call(1, "zenk.registerSession", agentSession(repo));
    ASSERT_TRUE(first.has_value() && first->contains("result")) << (first ? first->dump() : "no answer");
  }
  const std::string file = repo.path(".zenk/db/zenk_memory.sqlite3");
  ASSERT_TRUE(std::filesystem::exists(file));
  SlowGit slow("ls-files", false);
  Daemon d(DaemonOptions{.dir = repo.root()});
  auto answer = d.call(1, "zenk.registerSession", agentSession(repo));
  ASSERT_TRUE(answer.has_value()) << "no answer";
  ASSERT_TRUE(answer->contains("error")) << answer->dump();
  EXPECT_NE(errorData(*answer).find("deadline"), std::string::npos) << answer->dump();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".set-aside")) << "the user's memory database was set aside";
}

// The merge has run (MERGE_HEAD, conflicts in the tree) when the git making it is cut:
// the start undoes it, puts the stashed work back, and fails with the deadline's error.
TEST(GitDeadlineManualPull, ACutStartLeavesTheWorkTreeAsItWas) {
  GitRepo repo = divergedRepo();
  repo.write("a.txt", tableLines(1, 19, "line") + "mine\n");
  repo.write("notes.txt", "untracked work\n");
  SlowGit slow("--no-ff", true);
  Daemon d(DaemonOptions{.dir = repo.root()});

  auto answer = d.call(1, "tasks.manualPullConflictStart", pull(repo, "main", "feature"));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->contains("error")) << answer->dump();
  EXPECT_NE(errorData(*answer).find("deadline"), std::string::npos) << answer->dump();
  auto health = d.call(2, "daemon.health");
  ASSERT_TRUE(health.has_value());
  EXPECT_TRUE(health->contains("result")) << health->dump();

  EXPECT_FALSE(repo.tryGit({"rev-parse", "--verify", "-q", "MERGE_HEAD"}).ok()) << "the merge was left in progress";
  EXPECT_EQ(repo.read("a.txt"), tableLines(1, 19, "line") + "mine\n");
  EXPECT_EQ(repo.read("notes.txt"), "untracked work\n");
  EXPECT_FALSE(repo.exists("b.txt")) << "the merge's new file was left";
  EXPECT_EQ(trimSpace(repo.git({"stash", "list"})), "") << "the auto-stash was not put back";
  EXPECT_EQ(trimSpace(repo.git({"status", "--porcelain"})), "M a.txt\n?? notes.txt");
}

// Killed while its git sleeps, the daemon leaves no git behind.
TEST(GitDeadlineKilledDaemon, LeavesNoGitChild) {
  GitRepo repo = divergedRepo();
  SlowGit slow("merge-base", false);
  Daemon d(DaemonOptions{.dir = repo.root()});
  ASSERT_TRUE(d.writeLine(Daemon::requestLine(1, "tasks.syncPreflight", pullFrom(repo, "main", "feature", false))));
  ASSERT_TRUE(pollUntil([&] { return slow.pid().has_value(); }, 30s)) << "the slow git never ran";
  const pid_t git = *slow.pid();
  ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
  d.wait();
  EXPECT_TRUE(pollUntil([&] { return processGone(git); }, 30s)) << "git " << git << " outlived the daemon";
}

// The processes whose command line mentions `text` (git's remote helpers name the URL).
std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (cmdline.find(text) != std::string::npos && !processGone(pid)) found.push_back(pid);
  }
  return found;
}

// Killed while git fetches from a remote that never answers, the daemon leaves neither
// the fetch nor the remote helper it started behind.
TEST(GitDeadlineKilledDaemon, LeavesNoRemoteHelper) {
  StalledRemote remote;
  GitRepo repo = divergedRepo(remote.url());
  Daemon d(DaemonOptions{.dir = repo.root()});
  ASSERT_TRUE(d.writeLine(Daemon::requestLine(1, "tasks.syncPreflight", pull(repo, "main", "main"))));
  ASSERT_TRUE(pollUntil([&] { return !processesNaming(remote.url()).empty(); }, 30s)) << "no remote helper ran";
  ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
  d.wait();
  EXPECT_TRUE(pollUntil([&] { return processesNaming(remote.url()).empty(); }, 30s))
      << "a remote helper outlived the daemon";
}

}  // namespace
}  // namespace rerev::testing
