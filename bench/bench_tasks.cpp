// The task store through the real daemon: "tasks.replaceAll" with 10,000 tasks of
// about 300 bytes each (a request of about 3 MiB, under the 4 MiB line limit), then
// "tasks.getSnapshot" of that store. Each figure is one request's round trip, from
// the first byte written to the answer's line feed read; "daemon_cpu_ms" is the CPU
// time the daemon spent on it, which a busy machine inflates less than the wall time.
//
// "tasks.syncPreflight" of two branches that both changed the same 3,000 JSON files
// (each a whole-file structured file, so each is read at the merge base and fenced):
// the first preflight of a workspace seeds a row a file, a later one only reads them.
// Both must answer within the call's 15 s deadline.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <string>

#include "bench_git.h"
#include "common/file_ops.h"
#include "common/json.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using rerev::testing::Daemon;
using rerev::testing::TempDir;

constexpr int kTasks = 10000;

// One task of about 300 bytes as the editor extension keeps it.
rerev::json::Value taskRecord(int i) {
  std::string n = std::to_string(i);
  return rerev::json::Value{
      {"id", "task-" + std::string(8 - n.size(), '0') + n + "-4c1f-9a2e-6d0b7e5f3a21"},
      {"title", "Bring the importer up to date, part " + n},
      {"description", "Move the parser onto the new token stream and drop the old reader."},
      {"status", i % 3 == 0 ? "done" : "ready"},
      {"priority", "medium"},
      {"createdBy", "alice"},
      {"teamId", "team-7"},
      {"tags", {"importer", "parser"}},
      {"subtasks", rerev::json::Value::array()},
      {"activeUsers", rerev::json::Value::array()},
      {"blockedBy", rerev::json::Value::array()},
      {"createdAt", 1765800000000 + i},
      {"updatedAt", 1765800000000 + i},
  };
}

std::string replaceAllLine(const std::string& storageDir) {
  rerev::json::Value tasks = rerev::json::Value::array();
  for (int i = 0; i < kTasks; ++i) tasks.push_back(taskRecord(i));
  return Daemon::requestLine(1, "tasks.replaceAll", rerev::json::Value{{"storageDir", storageDir}, {"tasks", tasks}}) +
         "\n";
}

// The CPU time (user and system) the process has used so far, in milliseconds; with
// `children`, that of its children it has waited for (git, for the preflight).
double cpuMillis(pid_t pid, bool children = false) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields 14 and 15: utime and stime in clock ticks; 16 and 17 the same of the children.
  const int user = children ? 16 : 14;
  for (int i = 3; fields >> field; ++i) {
    if (i == user) utime = std::stod(field);
    if (i == user + 1) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The round trip of one request line, in seconds; fails the benchmark on an error answer.
double roundTrip(benchmark::State& state, Daemon& daemon, const std::string& line, size_t* answerBytes,
                 double* cpuMs = nullptr) {
  double cpuBefore = cpuMillis(daemon.pid());
  auto start = Clock::now();
  if (!daemon.write(line)) {
    state.SkipWithError("daemon closed its input");
    return 0;
  }
  auto answer = daemon.readLine(std::chrono::seconds(30));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!answer || answer->find("\"error\"") != std::string::npos) {
    state.SkipWithError(answer ? answer->substr(0, 300).c_str() : "no answer");
    return 0;
  }
  if (answerBytes != nullptr) *answerBytes = answer->size();
  if (cpuMs != nullptr) *cpuMs += cpuMillis(daemon.pid()) - cpuBefore;
  return secs;
}

void BM_ReplaceAllTasks(benchmark::State& state) {
  TempDir dir;
  Daemon daemon;
  const std::string line = replaceAllLine(dir.file("store"));
  size_t answerBytes = 0;
  double cpuMs = 0;
  for (auto _ : state) {
    state.SetIterationTime(roundTrip(state, daemon, line, &answerBytes, &cpuMs));
  }
  state.counters["daemon_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
  state.counters["request_bytes"] = static_cast<double>(line.size());
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}
BENCHMARK(BM_ReplaceAllTasks)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_GetTaskSnapshot(benchmark::State& state) {
  TempDir dir;
  Daemon daemon;
  if (roundTrip(state, daemon, replaceAllLine(dir.file("store")), nullptr) == 0) return;
  const std::string line =
      Daemon::requestLine(2, "tasks.getSnapshot", rerev::json::Value{{"storageDir", dir.file("store")}}) + "\n";
  size_t answerBytes = 0;
  double cpuMs = 0;
  for (auto _ : state) {
    state.SetIterationTime(roundTrip(state, daemon, line, &answerBytes, &cpuMs));
  }
  state.counters["daemon_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}
BENCHMARK(BM_GetTaskSnapshot)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

constexpr int kPreflightFiles = 3000;

// Two values lines apart, so that git merges the branches' edits of the two.
std::string jsonDocument(int file, int a, int b) {
  return "{\n  \"file\": " + std::to_string(file) + ",\n  \"a\": " + std::to_string(a) +
         ",\n  \"k1\": 0,\n  \"k2\": 0,\n  \"k3\": 0,\n  \"b\": " + std::to_string(b) + "\n}\n";
}

// A repository whose branches "main" and "feature" each changed every one of the files
// since their merge base, in lines of their own.
struct PreflightRepo {
  rerev::bench::ScratchHome home{"rerev-bench-preflight-*"};
  std::string root = home.dir + "/repo";

  PreflightRepo() {
    rerev::bench::git(home.dir, {"init", "-q", "-b", "main", root});
    auto writeAll = [&](int a, int b) {
      for (int i = 0; i < kPreflightFiles; ++i) {
        std::string file = root + "/config/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".json";
        rerev::bench::must(rerev::fs::mkdirAllByPath(file.substr(0, file.rfind('/')), 0755).has_value(), "mkdir");
        rerev::bench::must(rerev::fs::writeFileByPath(file, jsonDocument(i, a, b), 0644).has_value(), "write");
      }
      rerev::bench::git(root, {"add", "-A"});
    };
    writeAll(1, 1);
    rerev::bench::git(root, {"commit", "-q", "-m", "base"});
    rerev::bench::git(root, {"checkout", "-q", "-b", "feature"});
    writeAll(1, 2);
    rerev::bench::git(root, {"commit", "-q", "-m", "theirs"});
    rerev::bench::git(root, {"checkout", "-q", "main"});
    writeAll(2, 1);
    rerev::bench::git(root, {"commit", "-q", "-m", "ours"});
  }

  std::string line() const {
    return Daemon::requestLine(
               1, "tasks.syncPreflight",
               rerev::json::Value{
                   {"workspaceRoot", root}, {"oursBranch", "main"}, {"theirsBranch", "feature"}, {"fetch", false}}) +
           "\n";
  }
};

// `seeded`: the structured-sync rows are there from an earlier preflight; else each
// round starts without the workspace's database.
void runPreflight(benchmark::State& state, bool seeded) {
  PreflightRepo repo;
  ::unsetenv("ZENK_DATABASE_URL");
  Daemon daemon;
  const std::string line = repo.line();
  if (seeded && roundTrip(state, daemon, line, nullptr) == 0) return;
  size_t answerBytes = 0;
  double cpuMs = 0;
  const double gitBefore = cpuMillis(daemon.pid(), true);
  for (auto _ : state) {
    if (!seeded) rerev::bench::must(rerev::fs::removeAllByPath(repo.root + "/.zenk").has_value(), "remove .zenk");
    state.SetIterationTime(roundTrip(state, daemon, line, &answerBytes, &cpuMs));
  }
  state.counters["daemon_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
  state.counters["git_cpu_ms"] = (cpuMillis(daemon.pid(), true) - gitBefore) / static_cast<double>(state.iterations());
  state.counters["files"] = kPreflightFiles;
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}

void BM_SyncPreflight3000JsonFilesFirst(benchmark::State& state) { runPreflight(state, false); }
void BM_SyncPreflight3000JsonFilesAgain(benchmark::State& state) { runPreflight(state, true); }
BENCHMARK(BM_SyncPreflight3000JsonFilesFirst)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncPreflight3000JsonFilesAgain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
