// Saves of the task store that are killed part-way: the daemon is killed (SIGKILL)
// while it replaces a large task list, and the next load of the store removes the
// temporary files the killed saves left, while a save that may still be running in
// another process keeps its file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "support/harness.h"
#include "support/killed_writer.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

namespace sfs = std::filesystem;
using testing::Daemon;
using testing::TempDir;

std::set<std::string> tempFiles(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.insert(name);
  }
  return out;
}

json::Value largeTaskList(int round) {
  json::Value tasks = json::Value::array();
  for (int i = 0; i < 8000; ++i) {
    tasks.push_back({{"id", "t" + std::to_string(i)},
                     {"title", "round " + std::to_string(round) + " " + std::string(160, 'x')},
                     {"fileRanges", {{{"filePath", "src/f" + std::to_string(i) + ".ts"}}}}});
  }
  return tasks;
}

void touchHoursAgo(const std::string& file, int hours) {
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= hours * 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimes(file.c_str(), times), 0) << file;
}

TEST(TaskStoreLeftovers, KilledSavesAreClearedOnTheNextLoad) {
  TempDir dir("rerev-task-kill-");
  const std::string storage = dir.file("store");
  pid_t killedPid = 0;
  {
    Daemon first;
    auto saved = first.call(1, "tasks.replaceAll", json::Value{{"storageDir", storage}, {"tasks", largeTaskList(0)}});
    ASSERT_TRUE(saved && saved->contains("result")) << (saved ? saved->dump() : "no answer");
  }
  for (int round = 1; round <= 6; ++round) {
    Daemon daemon;
    std::string line = Daemon::requestLine(1, "tasks.replaceAll",
                                           json::Value{{"storageDir", storage}, {"tasks", largeTaskList(round)}});
    ASSERT_TRUE(daemon.writeLine(line));
    // The kill falls while a file of the save is being written, or, where the save was
    // too quick to be seen, once it has been answered.
    EXPECT_TRUE(testing::pollUntil([&] {
      return testing::hasTempFileOf(storage, daemon.pid()) || daemon.readLine(std::chrono::milliseconds(0)).has_value();
    }));
    ::kill(daemon.pid(), SIGKILL);
    daemon.wait();
    killedPid = daemon.pid();
  }
  // Leftovers of every kind beside the ones the kills made: one named for a process that
  // is gone, one of an older name form untouched for hours, and one of a save that may
  // still run (this process's id, fresh), which must stay.
  const std::string gone = ".zenk_tasks.json.tmp-" + std::to_string(killedPid) + "-12345";
  const std::string old = ".zenk_task_runtime.json.tmp-987654321";
  const std::string live = ".zenk_tasks.json.tmp-" + std::to_string(::getpid()) + "-777";
  const std::string unrelated = ".notes.txt.tmp-1-1";
  for (const auto& name : {gone, old, live, unrelated}) dir.write("store/" + name, "partial");
  touchHoursAgo(dir.file("store/" + old), 2);

  Daemon next;
  auto snapshot = next.call(1, "tasks.getSnapshot", json::Value{{"storageDir", storage}});
  ASSERT_TRUE(snapshot && snapshot->contains("result")) << (snapshot ? snapshot->dump() : "no answer");
  const auto& tasks = (*snapshot)["result"]["tasks"];
  ASSERT_EQ(tasks.size(), 8000u);
  EXPECT_EQ(tempFiles(storage), (std::set<std::string>{live, unrelated}));
  for (const auto& e : sfs::directory_iterator(storage)) {
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace rerev
