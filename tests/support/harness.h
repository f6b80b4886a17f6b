#pragma once
// Black-box harness: starts the built rerev binary with pipes on its standard streams,
// writes request lines, reads answer and notification lines with time-outs, and
// captures standard error and the exit code.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace rerev::testing {

using namespace std::chrono_literals;

// How long a test waits for the daemon to answer or to end. The bound only catches a
// hang, so it lies well beyond the longest deadline the daemon honours itself (a call's
// 15 s), which a loaded machine may spend in full before the answer comes.
inline constexpr std::chrono::milliseconds kDaemonAnswerLimit = 60s;

struct DaemonOptions {
  std::vector<std::string> args;                 // arguments after the program name
  std::map<std::string, std::string> env;        // set for the child
  std::vector<std::string> unsetEnv;             // removed for the child
  std::string binary;                            // empty: the built rerev
  std::string dir;                               // the child's working directory; empty: ours
  std::vector<int> closedStreams;                // standard streams (0, 1, 2) the child starts without
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {});
  ~Daemon();  // kills the process when it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Raw bytes to standard input (blocking until written); false when the pipe is closed.
  bool write(std::string_view bytes);
  bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }
  // Encodes a request {"jsonrpc":"2.0","id":id,"method":method[,"params":params]}.
  static std::string requestLine(const json::Value& id, std::string_view method,
                                 const std::optional<json::Value>& params = std::nullopt);
  void closeStdin();

  // The next line of standard output (without its line feed); nullopt on time-out or
  // at the end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kDaemonAnswerLimit);
  // The next line parsed as JSON; nullopt on time-out, end of output or a line that
  // does not parse (recorded as a test failure).
  std::optional<json::Value> readJson(std::chrono::milliseconds timeout = kDaemonAnswerLimit);
  // Reads until a line without "method" arrives (an answer); the notifications read on
  // the way are appended to notifications().
  std::optional<json::Value> readAnswer(std::chrono::milliseconds timeout = kDaemonAnswerLimit);
  // Sends a request and returns its answer.
  std::optional<json::Value> call(const json::Value& id, std::string_view method,
                                  const std::optional<json::Value>& params = std::nullopt);
  std::vector<json::Value>& notifications() { return notifications_; }

  // True when nothing more arrives on standard output within `timeout`.
  bool quietFor(std::chrono::milliseconds timeout);

  // Waits for the process to end and returns its exit code (-signal when killed);
  // nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = kDaemonAnswerLimit);
  // Everything written to standard error so far (all of it once wait() returned).
  std::string stderrText() const;

  pid_t pid() const { return pid_; }
  // The test's end of the daemon's standard output, for a test that looks at the pipe
  // itself (how full it is) rather than at the lines.
  int stdoutFd() const { return stdout_; }

 private:
  bool fillStdout(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool stdoutEof_ = false;
  std::string outBuf_;
  std::vector<json::Value> notifications_;
  std::optional<int> exitCode_;

  int stderr_ = -1;
  std::thread stderrReader_;
  mutable std::mutex stderrMu_;
  std::string stderrBuf_;
};

// Runs the binary to its end with `input` on standard input.
struct RunOutcome {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 on time-out
};
RunOutcome runDaemonWith(const std::string& input, DaemonOptions options = {},
                         std::chrono::milliseconds timeout = 60s);

// Splits output into lines (without line feeds).
std::vector<std::string> splitLines(std::string_view out);

// The `data` of an answer's error as text (a JSON text when it is not a string); "" for
// an answer without an error.
std::string errorData(const json::Value& answer);

}  // namespace rerev::testing
