/*
 * Runs a program as a child process with its standard streams on pipes and lets a test talk to it
 * line by line. The constructor forks and execs. Standard output is then read on demand into
 * outBuf_ by fillStdout, which feeds readLine and quietFor, while a thread drains standard error
 * into stderrBuf_ under a mutex. The JSON calls are stacked on readLine: call writes a request,
 * then readAnswer sets notifications aside until an answer comes. The child is reaped once, either
 * in wait or in the destructor.
 */
#include "support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/git_repo.h"

extern char** environ;

namespace rerev::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline that has passed gives 0 and not a negative number, because poll takes a negative
// time-out as a wait without end.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::vector<std::string> childEnvironment(const DaemonOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // A daemon under test logs at its default level unless the test says otherwise.
  env.erase("ZENK_LOG_LEVEL");
  env.erase("LOG_LEVEL");
  env.erase("ZENK_DATABASE_URL");
  // The order decides who wins: inherited values first, then removals, then settings, so a name in
  // both unsetEnv and env ends up set.
  for (const auto& k : o.unsetEnv) env.erase(k);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The built rerev: from the build definition when this file has it, else from the
// environment, else beside the test executable's build tree (build/tests/<area>/x ->
// build/src/rerev).
std::string builtBinary() {
#ifdef REREV_BINARY
  return REREV_BINARY;
#else
  if (const char* env = std::getenv("REREV_BINARY"); env != nullptr && *env != '\0') return env;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "rerev";
  std::string path(self, static_cast<size_t>(n));
  // Each round cuts one component: build/tests/area/x becomes build/tests/area, then build/tests,
  // then build.
  for (int i = 0; i < 3; ++i) path = path.substr(0, path.rfind('/'));
  return path + "/src/rerev";
#endif
}

}  // namespace

Daemon::Daemon(DaemonOptions options) {
  // The daemon inherits this process's environment: isolate it before the first start,
  // so that a daemon never sees the machine's HOME, identity or git configuration, even
  // when the fixture starts it before any repository is made.
  isolateGitEnvironment();
  // A daemon that exits while input is still being written must not end the test run.
  ::signal(SIGPIPE, SIG_IGN);
  std::string binary = options.binary.empty() ? builtBinary() : options.binary;
  // Resolved against our own working directory, because the child changes into options.dir before
  // execve and would look a relative path up from there.
  if (!options.dir.empty()) binary = std::filesystem::absolute(binary).string();
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envs = childEnvironment(options);
  // execve wants arrays of pointers ended by a null. They point into argv and envs, which must not
  // change from here on, and are built before the fork so that the child allocates nothing.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of programs executed later: a stray copy of a write
  // end would keep its reader from ever seeing the end of the stream. The copies dup2 makes on 0,
  // 1 and 2 lack the flag and survive execve.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Must follow the dup2 calls, which would open the streams again.
    for (int fd : options.closedStreams) ::close(fd);
    if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ::_exit(127);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  ::fcntl(stdout_, F_SETFL, ::fcntl(stdout_, F_GETFL) | O_NONBLOCK);
  // Drains standard error all the while, so that a daemon that logs a lot does not block on a full
  // pipe while the test waits for standard output.
  stderrReader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(stderr_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Taken after the blocking read, so stderrText can answer while the thread waits for more.
      std::lock_guard lock(stderrMu_);
      stderrBuf_.append(buf, static_cast<size_t>(n));
    }
  });
}

Daemon::~Daemon() {
  closeStdin();
  // A set exitCode_ means wait has reaped the child, and its pid may by now belong to another
  // process.
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Joined after the kill, which lets the read reach its end, and before stderr_ is closed under
  // the thread.
  if (stderrReader_.joinable()) stderrReader_.join();
  if (stdout_ >= 0) ::close(stdout_);
  if (stderr_ >= 0) ::close(stderr_);
}

bool Daemon::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stdin_ < 0) return false;
    ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The pipe may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Daemon::requestLine(const json::Value& id, std::string_view method,
                                const std::optional<json::Value>& params) {
  json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) req["params"] = *params;
  return *json::encode(req);
}

void Daemon::closeStdin() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    // Makes a second call, such as the destructor's, do nothing, and makes write answer false.
    stdin_ = -1;
  }
}

// Moves at most one read into outBuf_. True means "look again", not that bytes came: EAGAIN and
// EINTR from read count too. False covers end of output, time-out and an interrupted poll alike,
// so callers check stdoutEof_ and the clock themselves.
bool Daemon::fillStdout(Clock::time_point deadline) {
  if (stdoutEof_) return false;
  pollfd p{stdout_, POLLIN, 0};
  int r = ::poll(&p, 1, remainingMs(deadline));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(stdout_, buf, sizeof buf);
  if (n == 0) {
    stdoutEof_ = true;
    return false;
  }
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  outBuf_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Daemon::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t scanned = 0;  // bytes known to hold no line feed: long lines are scanned once
  for (;;) {
    auto lf = outBuf_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = outBuf_.substr(0, lf);
      outBuf_.erase(0, lf + 1);
      return line;
    }
    scanned = outBuf_.size();
    // An interrupted poll goes round again. Bytes without a closing line feed stay in outBuf_ and
    // are not returned.
    if (!fillStdout(deadline) && (stdoutEof_ || Clock::now() >= deadline)) return std::nullopt;
  }
}

std::optional<json::Value> Daemon::readJson(std::chrono::milliseconds timeout) {
  auto line = readLine(timeout);
  if (!line) return std::nullopt;
  auto v = json::parse(*line);
  if (!v) {
    ADD_FAILURE() << "output line is no JSON: " << *line;
    return std::nullopt;
  }
  return std::move(*v);
}

std::optional<json::Value> Daemon::readAnswer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One deadline spans all the lines: after a notification that took 20 s of 60 s, the next read
    // gets about 40 s.
    auto v = readJson(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!v) return std::nullopt;
    if (v->is_object() && v->contains("method")) {
      notifications_.push_back(std::move(*v));
      continue;
    }
    return v;
  }
}

std::optional<json::Value> Daemon::call(const json::Value& id, std::string_view method,
                                        const std::optional<json::Value>& params) {
  // The answer's id is not compared, so answers to earlier requests must have been read before.
  if (!writeLine(requestLine(id, method, params))) return std::nullopt;
  return readAnswer();
}

bool Daemon::quietFor(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (outBuf_.find('\n') != std::string::npos) return false;
    if (!fillStdout(deadline) && stdoutEof_) break;
  }
  // An unfinished line counts as output too; it stays buffered for the next readLine.
  return outBuf_.empty();
}

std::optional<int> Daemon::wait(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3, a death by SIGKILL gives -9.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so even a time-out of 0 collects a process that has ended.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  if (stderrReader_.joinable()) stderrReader_.join();
  return exitCode_;
}

std::string Daemon::stderrText() const {
  std::lock_guard lock(stderrMu_);
  return stderrBuf_;
}

RunOutcome runDaemonWith(const std::string& input, DaemonOptions options, std::chrono::milliseconds timeout) {
  RunOutcome outcome;
  Daemon d(std::move(options));
  const auto deadline = Clock::now() + timeout;
  // Feed the input while draining the output, so that neither pipe fills up.
  std::thread writer([&d, &input] {
    d.write(input);
    // Ends the input, for a program that reads until there is no more.
    d.closeStdin();
  });
  while (auto line = d.readLine(std::chrono::milliseconds(remainingMs(deadline)))) {
    outcome.out += *line;
    outcome.out += '\n';
  }
  writer.join();
  auto code = d.wait(std::chrono::milliseconds(remainingMs(deadline)));
  outcome.exitCode = code ? *code : -1;
  outcome.err = d.stderrText();
  return outcome;
}

// "a\n\nb" gives "a", "" and "b"; a closing line feed adds no empty line, and empty output gives
// no lines.
std::vector<std::string> splitLines(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    auto lf = out.find('\n');
    if (lf == std::string_view::npos) {
      lines.emplace_back(out);
      break;
    }
    lines.emplace_back(out.substr(0, lf));
    out.remove_prefix(lf + 1);
  }
  return lines;
}

std::string errorData(const json::Value& answer) {
  if (!answer.contains("error")) return "";
  return answer["error"]["data"].is_string() ? answer["error"]["data"].get<std::string>() : answer["error"]["data"].dump();
}

}  // namespace rerev::testing
