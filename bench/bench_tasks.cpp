// The task store through the real daemon: "tasks.replaceAll" with 10,000 tasks of
// about 300 bytes each (a request of about 3 MiB, under the 4 MiB line limit), then
// "tasks.getSnapshot" of that store. Each figure is one request's round trip, from
// the first byte written to the answer's line feed read; "daemon_cpu_ms" is the CPU
// time the daemon spent on it, which a busy machine inflates less than the wall time.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <string>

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

// The CPU time (user and system) the process has used so far, in milliseconds.
double cpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // fields 14 and 15: utime and stime in clock ticks
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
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

}  // namespace

BENCHMARK_MAIN();
