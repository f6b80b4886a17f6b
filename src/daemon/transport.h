#pragma once
// The stdio transport: one request per line in, one answer per request out. Each line
// is checked (decoding, "jsonrpc", "protocolVersion"), run under a 15 s deadline and a
// failure guard, and answered as one line through the standard-output lock.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "daemon/server.h"
#include "rpc/core/handler.h"
#include "rpc/core/request.h"

namespace rerev::daemon {

// Writes one whole line (a line feed is added); false when the write failed.
using LineWriter = std::function<bool(std::string_view line)>;

class Transport {
 public:
  Transport(Server& server, LineWriter out);

  // Handles one input line (without its line feed). Returns true when serving must end
  // because a shutdown was accepted.
  bool handleLine(std::string_view line);

  // Runs one call that passed the envelope tests and answers it. A C++ exception that
  // escapes the handling code is written to stderr and answered with "panic: ...".
  void safeHandleRequest(const rpc::Request& req);

  void sendResponse(const json::Value& id, const rpc::Reply& result);
  // `data` is an encoded JSON value.
  void sendError(const json::Value& id, int code, std::string_view message, json::RawJson data);
  // The answer of a call that failed: -32040 for the manual-pull error anywhere in the
  // chain of causes, else -32603 with the error's full text.
  void sendCallError(const json::Value& id, const Error& err);

 private:
  void recoverPanic(const rpc::Request& req, std::string_view what);

  Server& server_;
  LineWriter out_;
  std::string buf_;  // the answer being written, reused for every line
};

// Serves standard input until its end, an accepted shutdown, a stop signal (SIGTERM,
// SIGINT, SIGHUP; see stop_signals.h) or a read error; returns the process exit code
// (0, 0, 0 or 1). The caller ends the process without tearing anything down.
int runDaemon();

// The deadline of every call.
inline constexpr auto kCallTimeout = std::chrono::seconds(15);

}  // namespace rerev::daemon
