#pragma once
// The process entry: logger start-up, the command-line modes and daemon mode.

namespace rerev::daemon {

// Runs the mode the arguments select and returns the process exit code. The caller
// ends the process with it at once (see endProcess).
int runMain(int argc, char** argv);

// Flushes what is buffered and ends the process without running destructors, so that
// background threads are neither awaited nor torn down.
[[noreturn]] void endProcess(int code);

}  // namespace rerev::daemon
