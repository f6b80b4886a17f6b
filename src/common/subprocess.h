#pragma once
// Child processes without a shell. A child never inherits the daemon's stdin or
// stdout: stdin is /dev/null or the given bytes, its output goes to pipes, and every
// other descriptor is closed. Error texts are listed at runProcess.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace rerev {

enum class OutputMode {
  kSeparate,  // stdout and stderr captured apart
  kCombined,  // stdout and stderr into one buffer, in write order
};

struct RunOptions {
  std::string dir;                                   // working directory; empty = inherit
  std::map<std::string, std::string> env;            // overlay on the daemon's environment
  std::vector<std::string> unsetEnv;                 // variables removed for the child
  std::optional<std::string> stdinData;              // bytes for stdin; nullopt = /dev/null
  OutputMode output = OutputMode::kSeparate;
};

struct RunResult {
  std::string out;  // stdout, or the combined output in kCombined
  std::string err;  // stderr in kSeparate; empty in kCombined
  int exitCode = 0; // -1 when killed by a signal
};

// Runs argv[0] (looked up on PATH when it holds no "/") with its arguments.
// The child runs in its own process group, which is killed (SIGKILL) when ctx ends; the
// child itself gets SIGKILL when the calling thread ends (the daemon ending included);
// such a run fails with the context's own error (kind kDeadlineExceeded or kCanceled,
// never kExit), and so does a context that has already ended, which starts nothing.
// When `dir` is set and the overlay has no PWD, PWD names that directory. On failure
// the error's text is one of:
//   "exit status 1", "ended by SIGKILL" (killed by someone else),
//   `cannot start "git": no executable of that name on PATH`,
//   "chdir DIR: no such file or directory";
// kind kExit for a started child that failed by itself, with exitCode set. Output printed before
// a failure is kept in `partial` when it is given.
Result<RunResult> runProcess(const Context& ctx, const std::vector<std::string>& argv,
                             const RunOptions& opts = {}, RunResult* partial = nullptr);

// PATH look-up: the full path of the first executable match, or the error above.
Result<std::string> lookPath(const std::string& file);

// Changes the daemon's own environment under the lock that runProcess and lookPath
// hold while they read it, so that a child never starts from a half-changed
// environment. Code that changes the environment uses these, never setenv.
void setProcessEnv(const std::string& key, const std::string& value);
void unsetProcessEnv(const std::string& key);

// A variable every child started from now on gets on top of the daemon's environment
// (a caller's RunOptions::env and unsetEnv still win), without changing the daemon's
// own environment; cleared, children see the daemon's value again.
void setChildEnvOverlay(const std::string& key, const std::string& value);
void clearChildEnvOverlay(const std::string& key);

}  // namespace rerev
