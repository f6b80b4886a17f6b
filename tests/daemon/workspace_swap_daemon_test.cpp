// Writes below a workspace whose folders another process swaps for links while the
// daemon writes: what a save answers, it wrote inside the workspace, and nothing is
// made outside it whichever moment the swap lands in.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/daemon_session.h"
#include "support/folder_flipper.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using testing::Daemon;
using testing::TempDir;

// Longer than any deadline the daemon honours.
constexpr auto kAnswerWait = 60s;

size_t entriesBelow(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : sfs::recursive_directory_iterator(dir)) ++n;
  return n;
}

TEST(WorkspaceSwapDaemon, AWorkflowSaveNeverLandsOutsideWhileItsFolderIsSwapped) {
  TempDir ws("rerev-swap-ws-");
  TempDir out("rerev-swap-out-");
  sfs::create_directories(ws.file(".github/workflows"));
  sfs::create_symlink(out.path(), ws.file(".github/elsewhere"));
  Daemon daemon;
  int saved = 0;
  {
    testing::FolderFlipper flipper(ws.file(".github/workflows"), ws.file(".github/elsewhere"));
    for (int i = 0; i < 1500; ++i) {
      json::Value params = {{"workspaceRoot", ws.path()},
                            {"config", {{"kind", "pr-main"}, {"workflowName", "CI " + std::to_string(i)}}}};
      ASSERT_TRUE(daemon.writeLine(Daemon::requestLine(i, "ci.workflowSave", params)));
      auto answer = daemon.readAnswer(kAnswerWait);
      ASSERT_TRUE(answer.has_value()) << "no answer";
      if (answer->contains("result")) ++saved;
      ASSERT_EQ(entriesBelow(out.path()), 0u) << "save " << i << " wrote outside: " << answer->dump();
    }
    EXPECT_GT(flipper.stop(), 0);
  }
  EXPECT_GT(saved, 0);
  EXPECT_EQ(entriesBelow(out.path()), 0u);
  EXPECT_TRUE(sfs::is_regular_file(ws.file(".github/workflows/ci-pr-main.yml")));
}

// The names below `dir` with the contents of each regular file.
std::map<std::string, std::string> contentsBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    std::string text;
    if (e.is_regular_file() && !e.is_symlink()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream buf;
      buf << in.rdbuf();
      text = buf.str();
    }
    out[sfs::relative(e.path(), dir).string()] = text;
  }
  return out;
}

// The id of a process that has ended: what a killed writer's temporary file names.
pid_t deadProcessId() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A file of `blocks` conflict blocks, each its own (so a block is found by its hash
// once the ones before it are resolved), of `filler` lines each side.
std::string conflictedText(int blocks, int filler) {
  std::string out;
  for (int b = 0; b < blocks; ++b) {
    out += "context " + std::to_string(b) + "\n<<<<<<< ours\n";
    for (int i = 0; i < filler; ++i) out += "ours " + std::to_string(b) + " " + std::to_string(i) + "\n";
    out += "=======\n";
    for (int i = 0; i < filler; ++i) out += "theirs " + std::to_string(b) + " " + std::to_string(i) + "\n";
    out += ">>>>>>> theirs\n";
  }
  return out;
}

// The manual pull session checked a chunk's path and then wrote by name: with the
// file's folder swapped for a link to an outside folder, the resolved text replaced
// the outside file, the call answered success or "escapes workspace" after the write,
// and temporary files were left on both sides. Written in the folder held open, each
// call writes inside or not at all.
TEST(WorkspaceSwapDaemon, AResolvedChunkNeverLandsOutsideWhileItsFolderIsSwapped) {
  testing::DaemonSession s(testing::DaemonSession::kWithRepository);
  const std::string ws = s.repo().root();
  TempDir out("rerev-swap-out-");
  constexpr int kBlocks = 40;
  s.repo().write("d/f.txt", conflictedText(kBlocks, 300));
  std::ofstream(out.file("f.txt")) << "outside\n";
  const auto outside = contentsBelow(out.path());
  sfs::create_symlink(out.path(), ws + "/elsewhere");
  s.sendWithEveryCall("workspaceRoot", ws);
  json::Value session = s.result("tasks.manualPullConflictStart", {{"conflictFiles", json::Value::array({"d/f.txt"})}});
  ASSERT_EQ(session["chunks"].size(), static_cast<size_t>(kBlocks)) << session.dump();
  int answered = 0;
  int succeeded = 0;
  {
    testing::FolderFlipper flipper(ws + "/d", ws + "/elsewhere");
    // A failed call may still have resolved its block (the write landed inside, the
    // swapped folder failed the reread), so the next call takes the next block.
    size_t next = 0;
    for (int i = 0; i < 100 && next < session["chunks"].size(); ++i) {
      const json::Value chunk = session["chunks"][next];
      json::Value answer = s.call("tasks.manualPullConflictResolveChunk",
                                  {{"chunkId", chunk["chunkId"]},
                                   {"markerHash", chunk["markerHash"]},
                                   {"resolutionLines", json::Value::array({"resolved " + std::to_string(i)})}});
      ++answered;
      if (answer.contains("result")) {
        ++succeeded;
        session = answer["result"];
        next = 0;
      } else {
        ++next;
      }
      ASSERT_EQ(contentsBelow(out.path()), outside) << "call " << i << " wrote outside: " << answer.dump();
    }
    EXPECT_GT(flipper.stop(), 0);
  }
  EXPECT_EQ(contentsBelow(out.path()), outside);
  EXPECT_GT(succeeded, 0);
  // Each success is a block resolved inside, and nothing is left beside the file.
  const std::string text = s.repo().read("d/f.txt");
  size_t resolved = 0;
  for (size_t at = text.find("\nresolved "); at != std::string::npos; at = text.find("\nresolved ", at + 1)) ++resolved;
  EXPECT_GE(resolved, static_cast<size_t>(succeeded)) << answered << " calls";
  std::set<std::string> names;
  for (const auto& e : sfs::directory_iterator(ws + "/d")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"f.txt"});
}

// Saves and deletes of the managed workflows, with ".github/workflows" swapped for a
// link to an outside folder that holds a workflow of the same name and a file named as
// a dead writer's temporary file: nothing there is written, replaced or removed.
TEST(WorkspaceSwapDaemon, WorkflowSavesAndDeletesNeverTouchAnOutsideFolder) {
  TempDir ws("rerev-swap-ws-");
  TempDir out("rerev-swap-out-");
  sfs::create_directories(ws.file(".github/workflows"));
  ws.write(".github/workflows/ci-pr-main.yml", "name: inside\n");
  out.write("ci-pr-main.yml", "name: outside\n");
  out.write(".ci-pr-main.yml.tmp-" + std::to_string(deadProcessId()) + "-1", "left by a dead writer\n");
  const auto outside = contentsBelow(out.path());
  sfs::create_symlink(out.path(), ws.file(".github/elsewhere"));
  testing::DaemonSession s;
  {
    testing::FolderFlipper flipper(ws.file(".github/workflows"), ws.file(".github/elsewhere"));
    for (int i = 0; i < 600; ++i) {
      if (i % 2 == 0) {
        s.call("ci.workflowSave", {{"workspaceRoot", ws.path()}, {"config", {{"kind", "pr-main"}}}});
      } else {
        s.call("ci.workflowDelete", {{"path", ws.file(".github/workflows/ci-pr-main.yml")}});
      }
      ASSERT_EQ(contentsBelow(out.path()), outside) << "call " << i;
    }
    EXPECT_GT(flipper.stop(), 0);
  }
  EXPECT_EQ(contentsBelow(out.path()), outside);
}

}  // namespace
}  // namespace rerev
