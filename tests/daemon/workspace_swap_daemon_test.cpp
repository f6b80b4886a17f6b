// Writes below a workspace whose folders another process swaps for links while the
// daemon writes: what a save answers, it wrote inside the workspace, and nothing is
// made outside it whichever moment the swap lands in.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon_session.h"
#include "support/dif_migrations.h"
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
// call writes inside or not at all. Then about half the blocks written inside were
// still answered "conflict file path escapes workspace", by a check of the path by
// name after the write: a call that wrote its block answers it as written, and one
// that fails wrote nothing.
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
    // A failed call wrote nothing; the next call takes the next block all the same, so
    // that each block is tried at a different moment of the swapping.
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
  // How many calls win the race depends on the machine's load, so the proof that the
  // writer works is a call made once the swapping has stopped: some block still open
  // resolves inside.
  bool settled = false;
  for (size_t next = 0; !settled && next < session["chunks"].size(); ++next) {
    const json::Value chunk = session["chunks"][next];
    json::Value answer = s.call("tasks.manualPullConflictResolveChunk",
                                {{"chunkId", chunk["chunkId"]},
                                 {"markerHash", chunk["markerHash"]},
                                 {"resolutionLines", json::Value::array({"resolved after"})}});
    if (answer.contains("result")) {
      settled = true;
      ++succeeded;
    }
  }
  EXPECT_TRUE(settled || session["chunks"].size() == 0u) << "no call succeeded once the folder stayed put";
  EXPECT_EQ(contentsBelow(out.path()), outside);
  // Each success is a block resolved inside, and nothing is left beside the file.
  const std::string text = s.repo().read("d/f.txt");
  size_t resolved = 0;
  for (size_t at = text.find("\nresolved "); at != std::string::npos; at = text.find("\nresolved ", at + 1)) ++resolved;
  EXPECT_EQ(resolved, static_cast<size_t>(succeeded)) << answered << " calls";
  std::set<std::string> names;
  for (const auto& e : sfs::directory_iterator(ws + "/d")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"f.txt"});
}

// Every confined writer and walking reader the daemon serves, each run while one folder
// of its way is swapped, again and again, for a link to a folder outside the workspace
// that holds files of the names it writes (and names only that folder holds). Whatever
// moment the swap lands in: nothing outside is made, changed or removed, no answer names
// what only the outside folder holds, and, unswapped, the call does its work inside.
//
// The task store has no row: it writes only in the host's `storageDir` itself, which is
// opened by name because the host chooses it, and makes no folder below it (a corrupt
// file is set aside beside the store), so no folder of its way belongs to a repository.
// The merge driver's writers (pending conflicts, learned patterns, the structured-sync
// database) run in the driver, not the daemon: DriverOutput.NothingLandsOutsideWhile
// TheStateFolderIsSwapped; the markers' state files in the git folder:
// StashMarkerStoreTest.NothingLandsOrGoesOutsideWhileTheStateFolderIsSwapped.

// Names and texts that only the outside folders hold.
constexpr const char* kForeign = "foreign";

struct SwapRow {
  const char* name;
  // The folder that is swapped, relative to the workspace.
  const char* flipped;
  // The outside folder's files (relative path, contents), "@dead" in a name standing
  // for the id of a process that has ended.
  std::vector<std::pair<std::string, std::string>> outside;
  // Before the swapping: what makes the flipped folder and the writer's first state.
  std::function<void(testing::DaemonSession&, const TempDir&)> prepare;
  // One round's call (more than one where a round needs it), answering the last answer.
  std::function<json::Value(testing::DaemonSession&, const TempDir&, int)> call;
  int rounds;
  // Unswapped again: the files the writer keeps inside (checked after a last round).
  std::vector<std::string> inside;
  // Whether the last round, unswapped, must succeed.
  bool settlesOk = true;
};

std::ostream& operator<<(std::ostream& out, const SwapRow& row) { return out << row.name; }

json::Value session() { return {{"clientId", "agent-a"}}; }

// A claim of a binary file's replace decision, then its resolution.
json::Value replaceDecisionRound(testing::DaemonSession& s, int i) {
  const std::string file = "assets/f" + std::to_string(i / 2) + ".png";
  if (i % 2 == 0) return s.call("git.claimBinaryReplace", {{"filePath", file}, {"holderClientId", "agent-a"}});
  return s.call("git.resolveBinaryReplaceDecision", {{"filePath", file}, {"winner", "theirs"}});
}

const SwapRow kSwapRows[] = {
    {
        // Saves and deletes of the managed workflows: nothing there is written, replaced
        // or removed, the dead writer's temporary file included.
        "WorkflowSavesAndDeletes",
        ".github/workflows",
        {{"ci-pr-main.yml", "name: foreign\n"}, {".ci-pr-main.yml.tmp-@dead-1", "left by a dead writer\n"}},
        [](testing::DaemonSession&, const TempDir& ws) {
          ws.write(".github/workflows/ci-pr-main.yml", "name: inside\n");
        },
        [](testing::DaemonSession& s, const TempDir& ws, int i) {
          if (i % 2 == 0) return s.call("ci.workflowSave", {{"config", {{"kind", "pr-main"}}}});
          return s.call("ci.workflowDelete", {{"path", ws.file(".github/workflows/ci-pr-main.yml")}});
        },
        600,
        {},
    },
    {
        // The listing of the workflows' folder: no name of the folder a link leads to.
        "WorkflowDiscover",
        ".github/workflows",
        {{"foreign.yml", "name: foreign\n"}, {"foreign-too.yaml", "name: foreign\n"}},
        [](testing::DaemonSession& s, const TempDir&) {
          s.result("ci.workflowSave", {{"config", {{"kind", "pr-main"}}}});
        },
        [](testing::DaemonSession& s, const TempDir&, int) {
          return s.call("ci.workflowDiscover", json::Value::object());
        },
        400,
        {".github/workflows/ci-pr-main.yml"},
    },
    {
        // The explorer's listing of a folder: its names, never the outside folder's.
        "ExplorerListing",
        "d",
        {{"foreign.txt", "foreign\n"}, {"foreign-folder/x", "foreign\n"}},
        [](testing::DaemonSession&, const TempDir& ws) { ws.write("d/f.txt", "inside\n"); },
        [](testing::DaemonSession& s, const TempDir&, int) {
          // The listing is cached for 15 s: forgotten first, so each round lists again.
          s.result("render.invalidateExplorerPath", {{"nodePath", "d"}});
          return s.call("render.listExplorerDirectory", {{"directoryPath", "d"}});
        },
        400,
        {"d/f.txt"},
    },
    {
        // The DIF database and its companions, written by each new run.
        "DifDatabase",
        ".zenk/db",
        {{"zenk_runtime.sqlite3", "foreign\n"},
         {"zenk_runtime.sqlite3-wal", "foreign\n"},
         {"zenk_runtime.sqlite3-journal", "foreign\n"},
         {"migrations/001_foreign.sql", "SELECT foreign_migration_ran();\n"}},
        [](testing::DaemonSession& s, const TempDir& ws) {
          testing::writeDifMigrations(ws.path());
          s.result("dif.open", {{"taskId", "first"}});
        },
        [](testing::DaemonSession& s, const TempDir&, int i) {
          return s.call("dif.open", {{"taskId", "T" + std::to_string(i)}});
        },
        300,
        {".zenk/db/zenk_runtime.sqlite3"},
    },
    {
        // The migrations' listing. A migration that always fails makes every call list
        // and run them again; the outside folder's script would name itself in its error.
        "DifMigrationsListing",
        ".zenk/db/migrations",
        {{"500_foreign.sql", "SELECT foreign_migration_ran();\n"}},
        [](testing::DaemonSession&, const TempDir& ws) {
          testing::writeDifMigrations(ws.path());
          ws.write(".zenk/db/migrations/999_fails.sql", "SELECT * FROM no_such_table;\n");
        },
        [](testing::DaemonSession& s, const TempDir&, int) { return s.call("dif.open", json::Value::object()); },
        300,
        {".zenk/db/zenk_runtime.sqlite3"},
        false,
    },
    {
        // The agent memory database, written by each claim.
        "AgentDatabase",
        ".zenk/db",
        {{"zenk_memory.sqlite3", "foreign\n"},
         {"zenk_memory.sqlite3-wal", "foreign\n"},
         {"zenk_memory.sqlite3-shm", "foreign\n"}},
        [](testing::DaemonSession& s, const TempDir&) {
          s.result("zenk.claimRegion", {{"room", {{"roomKey", "r:api:main"}}},
                                        {"filePath", "src/first.ts"},
                                        {"startLine", 1},
                                        {"endLine", 2},
                                        {"implementationSessionId", "s"},
                                        {"agentSession", session()}});
        },
        [](testing::DaemonSession& s, const TempDir&, int i) {
          return s.call("zenk.claimRegion", {{"room", {{"roomKey", "r:api:main"}}},
                                             {"filePath", "src/f" + std::to_string(i) + ".ts"},
                                             {"startLine", 1},
                                             {"endLine", 2},
                                             {"implementationSessionId", "s"},
                                             {"agentSession", session()}});
        },
        300,
        {".zenk/db/zenk_memory.sqlite3"},
    },
    {
        // The replace decisions of binary files, claimed and resolved in turn, in the
        // structured-sync database that the agent memory shares.
        "ReplaceDecisionsDatabase",
        ".zenk/db",
        {{"zenk_memory.sqlite3", "foreign\n"},
         {"zenk_memory.sqlite3-wal", "foreign\n"},
         {"zenk_memory.sqlite3-shm", "foreign\n"},
         {"zenk_memory.sqlite3-journal", "foreign\n"}},
        [](testing::DaemonSession& s, const TempDir&) {
          s.result("git.claimBinaryReplace", {{"filePath", "assets/first.png"}});
        },
        [](testing::DaemonSession& s, const TempDir&, int i) { return replaceDecisionRound(s, i); },
        300,
        {".zenk/db/zenk_memory.sqlite3"},
    },
    {
        // The same with the state folder itself swapped.
        "ReplaceDecisionsStateFolder",
        ".zenk",
        {{"db/zenk_memory.sqlite3", "foreign\n"},
         {"db/zenk_memory.sqlite3-wal", "foreign\n"},
         {"db/zenk_memory.sqlite3-shm", "foreign\n"},
         {"db/zenk_memory.sqlite3-journal", "foreign\n"}},
        [](testing::DaemonSession& s, const TempDir&) {
          s.result("git.claimBinaryReplace", {{"filePath", "assets/first.png"}});
        },
        [](testing::DaemonSession& s, const TempDir&, int i) { return replaceDecisionRound(s, i); },
        300,
        {".zenk/db/zenk_memory.sqlite3"},
    },
    {
        // The analysis run's reports in the cache folder.
        "SemanticReports",
        ".zenk/cache/semantic",
        {{"latest-report.json", "foreign\n"}, {"task-snapshots.json", "foreign\n"}},
        [](testing::DaemonSession& s, const TempDir& ws) {
          ws.write("src/a.ts", "export const a = 1\n");
          s.result("semantic.analyze", json::Value::object());
        },
        [](testing::DaemonSession& s, const TempDir&, int) {
          return s.call("semantic.analyze", json::Value::object());
        },
        300,
        {".zenk/cache/semantic/latest-report.json", ".zenk/cache/semantic/task-snapshots.json"},
    },
    {
        // The knowledge tree's export, with and without a task id.
        "KnowledgeTreeExport",
        ".zenk/knowledge-tree",
        {{"repository-map.md", "foreign\n"},
         {"repository-map.html", "foreign\n"},
         {"dependency-graph.json", "foreign\n"},
         {"task-impact-t1.md", "foreign\n"}},
        [](testing::DaemonSession& s, const TempDir& ws) {
          ws.write("src/a.ts", "export const a = 1\n");
          s.result("semantic.analyze", json::Value::object());
        },
        [](testing::DaemonSession& s, const TempDir&, int i) {
          json::Value params = json::Value::object();
          if (i % 2 == 1) params["taskId"] = "t1";
          return s.call("semantic.exportKnowledgeTree", params);
        },
        400,
        {".zenk/knowledge-tree/repository-map.md", ".zenk/knowledge-tree/task-impact-t1.html",
         ".zenk/knowledge-tree/dependency-graph.json"},
    },
};

class SwappedFolderDaemon : public ::testing::TestWithParam<SwapRow> {};

TEST_P(SwappedFolderDaemon, NothingOutsideIsTouchedOrShown) {
  const SwapRow& row = GetParam();
  TempDir ws("rerev-swap-ws-");
  TempDir out("rerev-swap-out-");
  const std::string dead = std::to_string(deadProcessId());
  for (auto [name, text] : row.outside) {
    if (size_t at = name.find("@dead"); at != std::string::npos) name.replace(at, 5, dead);
    out.write(name, text);
  }
  const auto outside = contentsBelow(out.path());
  testing::DaemonSession s;
  s.sendWithEveryCall("workspaceRoot", ws.path());
  s.sendWithEveryCall("repoRoot", ws.path());
  row.prepare(s, ws);
  ASSERT_TRUE(sfs::is_directory(ws.file(row.flipped))) << "the prepared writer made no " << row.flipped;
  const std::string link = (sfs::path(ws.file(row.flipped)).parent_path() / ".rerev-swap-link").string();
  sfs::create_symlink(out.path(), link);
  int succeeded = 0;
  {
    testing::FolderFlipper flipper(ws.file(row.flipped), link);
    for (int i = 0; i < row.rounds; ++i) {
      json::Value answer = row.call(s, ws, i);
      if (answer.contains("result")) ++succeeded;
      ASSERT_EQ(answer.dump().find(kForeign), std::string::npos)
          << "round " << i << " showed outside: " << answer.dump();
      ASSERT_EQ(contentsBelow(out.path()), outside) << "round " << i << " touched outside: " << answer.dump();
    }
    EXPECT_GT(flipper.stop(), 0);
  }
  EXPECT_EQ(contentsBelow(out.path()), outside);
  json::Value settled = row.call(s, ws, row.rounds);
  EXPECT_EQ(settled.contains("result"), row.settlesOk) << settled.dump();
  EXPECT_EQ(settled.dump().find(kForeign), std::string::npos) << settled.dump();
  if (row.settlesOk) {
    EXPECT_GT(succeeded, 0) << "no round succeeded while swapping";
  }
  for (const auto& file : row.inside) EXPECT_TRUE(sfs::is_regular_file(ws.file(file))) << file;
}

INSTANTIATE_TEST_SUITE_P(Writers, SwappedFolderDaemon, ::testing::ValuesIn(kSwapRows),
                         [](const ::testing::TestParamInfo<SwapRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rerev
