#pragma once
// Saves killed part-way: a writer process is killed (SIGKILL) while a save of its own
// is under way, for tests that what a killed save leaves behind is whole.
#include <sys/types.h>

#include <functional>
#include <string>

namespace rerev::testing {

// Whether `dir` holds a temporary file of an atomic replacement by process `pid` (the
// ".NAME.tmp-PID-..." files of fs::writeFileAtomic): a save of that process is under way,
// or was cut short.
bool hasTempFileOf(const std::string& dir, pid_t pid);

// Forks a writer that calls `save(n)` for n = 0, 1, 2, ... until it is killed. Once
// `completed` saves have returned and a temporary file of the writer's stands in `dir`,
// the writer is killed with SIGKILL and reaped. Answers false, with a test failure
// recorded, when the writer ended by itself or no save of its was seen under way within
// the poll limit (it is killed all the same).
bool killWriterMidSave(const std::string& dir, int completed, const std::function<void(int n)>& save);

}  // namespace rerev::testing
