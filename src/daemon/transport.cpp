#include "daemon/transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "common/cancel_on_exit.h"
#include "common/context.h"
#include "common/env.h"
#include "common/text.h"
#include "common/logger.h"
#include "common/stderr_writer.h"
#include "common/stdout_writer.h"
#include "daemon/line_reader.h"
#include "daemon/stop_signals.h"
#include "rpc/core/response.h"
#include "daemon/room_runtime_service.h"
#include "hub/hub.h"

namespace rerev::daemon {
namespace {

// Requests and answers of megabytes (whole task lists) cross a pipe of the default 64 KiB
// in dozens of steps, each waking the other side; a pipe of 1 MiB (the usual ceiling for
// an unprivileged process) takes them in a few. Anything but a pipe, or a refusal, keeps
// what it has.
void widenPipe(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  constexpr int kPipeBytes = 1 << 20;
  if (::fcntl(fd, F_GETPIPE_SZ) < kPipeBytes) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

const json::Value kNullId;

// How long past a call's deadline the signal thread waits for the reading loop to begin
// the ending itself before it writes the held updates on its own, once the reading
// thread is in a write to standard output.
constexpr auto kStuckCallSlack = std::chrono::seconds(5);

// The reading thread's part once the signal thread has claimed the ending: it waits
// for that thread to end the process.
[[noreturn]] void waitForTheOtherEnding() {
  for (;;) ::pause();
}

void writeExitSummary(int sig, const HeldUpdatesAtExit& written) {
  writeStderr(fmt::format("exiting after {}: {} of {} held region updates written\n", stopSignalName(sig),
                          written.held - written.unwritten, written.held));
}

json::RawJson quotedText(std::string_view text) {
  json::RawJson raw;
  json::appendQuoted(raw.text, text);
  return raw;
}

}  // namespace

Transport::Transport(Server& server, LineWriter out) : server_(server), out_(std::move(out)) {}

bool Transport::handleLine(std::string_view line) {
  if (line.empty()) return false;
  if (log::enabled(log::Level::kDebug)) log::debug("request", {{"payload_size", static_cast<int64_t>(line.size())}});
  auto req = rpc::decodeRoutedRequest(line, [this](std::string_view method) { return server_.resolve(method); });
  if (!req) {
    sendError(kNullId, rpc::kParseError, "Parse error", quotedText(req.error().text()));
    return false;
  }
  if (req->jsonrpc != rpc::kJsonRpcVersion) {
    sendError(req->id, rpc::kInvalidRequest, "Invalid Request", quotedText("jsonrpc must be '2.0'"));
    return false;
  }
  if (!req->protocolVersion.empty() && req->protocolVersion != rpc::kProtocolVersion) {
    sendError(req->id, rpc::kInvalidRequest, "Invalid Request", quotedText("unsupported protocolVersion"));
    return false;
  }
  safeHandleRequest(*req);
  return server_.shouldShutdown();
}

void Transport::safeHandleRequest(const rpc::Request& req) {
  try {
    const Context ctx = Context::withTimeout(Context::background(), kCallTimeout);  // every call's root
    // The call's context ends once the call has been answered, however it ended.
    CancelOnExit cancel(ctx);
    auto result = server_.handleRequest(ctx, req);
    if (result) {
      sendResponse(req.id, *result);
    } else {
      server_.emitRequestError(req.method, result.error());
      sendCallError(req.id, result.error());
    }
  } catch (const std::exception& e) {
    recoverPanic(req, e.what());
  } catch (...) {
    recoverPanic(req, "unknown exception");
  }
}

void Transport::recoverPanic(const rpc::Request& req, std::string_view what) {
  try {
    writeStderr(fmt::format("PANIC recovered in {}: {}\n", req.method, what));
    sendError(req.id, rpc::kInternalError, "Internal error", quotedText(fmt::format("panic: {}", what)));
  } catch (...) {
    // Nothing more can be answered; the loop goes on with the next line.
  }
}

void Transport::sendResponse(const json::Value& id, const rpc::Reply& result) {
  auto st = rpc::buildResponseInto(buf_, id, result ? &*result : nullptr, nullptr);
  if (!st) {
    // A result that cannot be written is answered as a failure, never as an empty line.
    sendError(id, rpc::kInternalError, "Internal error", quotedText(st.error().text()));
    return;
  }
  if (log::enabled(log::Level::kDebug)) log::debug("response", {{"size", static_cast<int64_t>(buf_.size())}});
  out_(buf_);
}

void Transport::sendError(const json::Value& id, int code, std::string_view message, json::RawJson data) {
  if (log::enabled(log::Level::kDebug)) {
    log::debug("response error", {{"code", code}, {"message", message}});
  }
  rpc::JsonRpcError err{code, std::string(message), std::move(data)};
  auto st = rpc::buildResponseInto(buf_, id, nullptr, &err);
  if (!st) {
    // Only the id could fail to encode, and a decoded id always can be written.
    err.data = quotedText(st.error().text());
    if (!rpc::buildResponseInto(buf_, kNullId, nullptr, &err)) return;
  }
  out_(buf_);
}

void Transport::sendCallError(const json::Value& id, const Error& err) {
  if (const Error* manual = err.find(ErrorKind::kManualPullNoTextualConflictMarkers)) {
    json::Value data = {{"code", "manual_pull_no_textual_conflict_markers"}, {"message", manual->text()}};
    auto text = json::encode(data);
    sendError(id, rpc::kManualPullNoTextualConflictMarkers, manual->text(),
              text ? json::RawJson{std::move(*text)} : quotedText(manual->text()));
    return;
  }
  sendError(id, rpc::kInternalError, "Internal error", quotedText(err.text()));
}

int runDaemon() {
  // First, before any thread exists, so that every thread inherits the blocked signals
  // and none of them is ended where it stands by a stop signal.
  auto stops = StopSignals::start();
  if (!stops) writeStderr(fmt::format("stop signals end the daemon at once: {}\n", stops.error().text()));
  ignoreSigpipe();
  widenPipe(STDIN_FILENO);
  widenPipe(STDOUT_FILENO);
  // The hub and the server live until the process ends: they are never destroyed,
  // so that ending the process neither waits for nor tears down background threads.
  hub::HubOptions hubOptions;
  hubOptions.defaultDatabaseUrl = trimSpace(envValue("ZENK_DATABASE_URL"));
  auto* hub = new hub::Hub(std::move(hubOptions));
  ServerOptions options;
  options.roomRuntime = roomRuntimeServiceFactory();
  // Whether the reading thread is in a write to standard output: one that blocks for
  // good there is what the signal thread's fallback ends. A call still running (a cut
  // call undoing its git work, say) is let finish. Never destroyed, as the server.
  auto* readerWriting = new std::atomic<bool>(false);
  const std::thread::id readingThread = std::this_thread::get_id();
  auto writeLine = [readerWriting, readingThread](std::string_view line) {
    if (std::this_thread::get_id() != readingThread) return writeStdoutLine(line);
    readerWriting->store(true, std::memory_order_release);
    const bool written = writeStdoutLine(line);
    readerWriting->store(false, std::memory_order_release);
    return written;
  };
  auto* server = new Server(*hub, writeLine, std::move(options));
  Transport transport(*server, writeLine);
  StopSignals* const signals = stops ? *stops : nullptr;
  // However the loop ends, the process ends next: what the debounce buffer holds is
  // written first, and nothing joins the background threads, so they are let go rather
  // than left joinable. The ending is claimed first: once the signal thread has it, this
  // thread leaves the writes and the exit to that one.
  struct FinishOnExit {
    Server& server;
    StopSignals* signals;
    bool claimed = false;
    void claim() {
      if (claimed) return;
      if (signals != nullptr && !signals->claimEnding()) waitForTheOtherEnding();
      claimed = true;
    }
    ~FinishOnExit() {
      claim();
      server.finishAtExit();
    }
  } finishOnExit{*server, signals};
  if (signals != nullptr) {
    // The call being served may never end: its answer blocks on a host that no longer
    // reads the daemon's output. The held updates are then written all the same.
    signals->setFallback(
        kCallTimeout + kStuckCallSlack, [readerWriting] { return readerWriting->load(std::memory_order_acquire); },
        [server](int sig) {
          writeStderr(fmt::format("{} received and the call being served has not ended {} s later (is the daemon's "
                                  "output read?): writing the held region updates now\n",
                                  stopSignalName(sig),
                                  std::chrono::duration_cast<std::chrono::seconds>(kCallTimeout + kStuckCallSlack)
                                      .count()));
          writeExitSummary(sig, server->finishAtExit());
          ::_exit(0);
        });
  }
  const int wakeFd = signals != nullptr ? signals->wakeFd() : -1;
  LineReader reader(STDIN_FILENO, LineReader::kBufferSize, LineReader::kSpinBound, wakeFd);
  std::string_view line;
  for (;;) {
    // A stop signal ends serving as the end of input does; lines not yet served get no
    // answer, as after "daemon.shutdown".
    if (const int sig = signals != nullptr ? signals->received() : 0; sig != 0) {
      finishOnExit.claim();
      writeExitSummary(sig, server->finishAtExit());
      return 0;
    }
    auto more = reader.next(line);
    if (!more) {
      writeStderr(fmt::format("Error reading stdin: {}\n", more.error().text()));
      return 1;
    }
    if (*more == LineReader::Next::kEnd) return 0;
    if (*more == LineReader::Next::kWoken) continue;
    if (transport.handleLine(line)) return 0;
  }
}

}  // namespace rerev::daemon
