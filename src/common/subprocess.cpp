#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "common/os_error.h"
#include "common/path.h"
#include "common/text.h"

extern char** environ;

namespace rerev {
namespace {

// Longest wait in one poll, so that a cancelled context (which has no wake-up of
// its own) is seen promptly.
constexpr int kPollSliceMs = 20;

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A descriptor moved above the standard three, so that a daemon started with one of
// them closed cannot have a pipe end collide with the child's 0, 1 or 2.
int aboveStandard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

bool makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(aboveStandard(fds[0]));
  p.write.reset(aboveStandard(fds[1]));
  return p.read.open() && p.write.open();
}

// Guards the daemon's environment between the threads that copy it for children
// and the code that changes it.
std::mutex& environmentLock() {
  static std::mutex m;
  return m;
}

// The overlay every child gets, guarded by environmentLock.
std::map<std::string, std::string>& childOverlay() {
  static std::map<std::string, std::string> overlay;
  return overlay;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Go's names of the Linux signals (syscall.Signal.String).
std::string signalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

// The error of a child that ended unsuccessfully, as Go's *exec.ExitError prints.
Error exitError(int status) {
  std::string text;
  int code = -1;
  if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
    text = "exit status " + std::to_string(code);
  } else if (WIFSIGNALED(status)) {
    text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
  } else {
    text = "exit status -1";
  }
  Error e(std::move(text), ErrorKind::kExit);
  e.setExitCode(code);
  return e;
}

// Go's findExecutable: a file (not a directory) that may be executed.
int findExecutable(const std::string& file, struct stat& st) {
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int err = errno;
  if (err != ENOSYS && err != EPERM) return err;
  return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

Error execError(const std::string& name, const std::string& what) {
  return Error("exec: " + quote(name) + ": " + what);
}

std::string envKey(const char* kv) {
  const char* eq = std::strchr(kv, '=');
  return eq == nullptr ? std::string(kv) : std::string(kv, eq - kv);
}

std::string absolute(const std::string& dir) {
  if (path::isAbs(dir)) return path::clean(dir);
  char buf[4096];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return std::string();
  return path::join({buf, dir});
}

// The child's environment: the daemon's, less the removed and overlaid keys, then
// the overlay. PWD follows a changed working directory unless the caller sets it.
std::vector<std::string> childEnvironment(const RunOptions& opts) {
  std::set<std::string> drop(opts.unsetEnv.begin(), opts.unsetEnv.end());
  for (const auto& [k, v] : opts.env) drop.insert(k);
  std::string pwd;
  if (!opts.dir.empty() && !opts.env.contains("PWD")) {
    pwd = absolute(opts.dir);
    if (!pwd.empty()) drop.insert("PWD");
  }
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(environmentLock());
  const auto& overlay = childOverlay();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string key = envKey(*e);
    if (!drop.contains(key) && !overlay.contains(key)) out.emplace_back(*e);
  }
  for (const auto& [k, v] : overlay) {
    if (!drop.contains(k)) out.push_back(k + "=" + v);
  }
  for (const auto& [k, v] : opts.env) out.push_back(k + "=" + v);
  if (!pwd.empty()) out.push_back("PWD=" + pwd);
  return out;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// Reads what is available; closes the descriptor at end of file or on error.
void drain(Fd& fd, std::string& into) {
  char buf[65536];
  while (fd.open()) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();
  }
}

bool reap(pid_t pid, int& status, bool block) {
  while (true) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Someone else reaped it (a SIGCHLD handler set to ignore); count it as gone.
      status = 0;
      return true;
    }
    return false;
  }
}

// Blocks SIGPIPE in this thread while the child's stdin is written, so that a child
// that closes its stdin gives EPIPE instead of ending the daemon, and swallows the
// signal such a write leaves pending.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (sawEpipe_ && !wasPending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void sawEpipe() { sawEpipe_ = true; }

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
  bool sawEpipe_ = false;
};

}  // namespace

Result<std::string> lookPath(const std::string& file) {
  struct stat st;
  if (file.find('/') != std::string::npos) {
    int err = findExecutable(file, st);
    if (err == 0) return file;
    if (err == EISDIR || err == EACCES) return fail(execError(file, errnoText(err)));
    return fail(execError(file, pathError("stat", file, err).text()));
  }
  std::string pathList;
  {
    std::lock_guard<std::mutex> lock(environmentLock());
    const char* env = std::getenv("PATH");
    if (env != nullptr) pathList = env;
  }
  if (!pathList.empty()) {
    for (std::string dir : split(pathList, ":")) {
      if (dir.empty()) dir = ".";  // an empty element means the current directory
      std::string candidate = path::join({dir, file});
      if (findExecutable(candidate, st) == 0) {
        if (!path::isAbs(candidate)) {
          return fail(execError(file, "cannot run executable found relative to current directory"));
        }
        return candidate;
      }
    }
  }
  return fail(execError(file, "executable file not found in $PATH"));
}

Result<RunResult> runProcess(const Context& ctx, const std::vector<std::string>& argv, const RunOptions& opts,
                             RunResult* partial) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  std::string prog = argv[0];
  if (prog.find('/') == std::string::npos) {
    auto found = lookPath(prog);
    if (!found) return fail(found.error());
    prog = *found;
  }
  if (auto e = ctx.err()) return fail(*e);
  if (!opts.dir.empty()) {
    // Checked here, as Go does, for a clearer error than the child's chdir gives.
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) != 0) return fail(pathError("chdir", opts.dir, errno));
  }

  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<char*> cargv = cStrings(args);
  std::vector<std::string> envs = childEnvironment(opts);
  std::vector<char*> cenv = cStrings(envs);

  Pipe in, out, err;
  const bool combined = opts.output == OutputMode::kCombined;
  if ((opts.stdinData && !makePipe(in)) || !makePipe(out) || (!combined && !makePipe(err))) {
    return fail(Error("pipe2: " + errnoText(errno)));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdinData) {
    posix_spawn_file_actions_adddup2(&fa, in.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, combined ? out.write.get() : err.write.get(), STDERR_FILENO);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);

  // Its own process group, so that a kill reaches what the child started; an empty
  // signal mask; SIGPIPE back to its default even when the daemon ignores it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(pathError("fork/exec", prog, rc));

  // The child holds its ends now; closing ours lets end of file arrive.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  setNonBlocking(out.read.get());
  if (!combined) setNonBlocking(err.read.get());
  std::optional<SigpipeGuard> sigpipe;
  std::string_view pendingIn;
  if (opts.stdinData) {
    sigpipe.emplace();
    pendingIn = *opts.stdinData;
    setNonBlocking(in.write.get());
    if (pendingIn.empty()) in.write.reset();
  }

  Fd pidfd(pidfdOpen(pid));
  RunResult result;
  std::string& outBuf = result.out;
  std::string& errBuf = result.err;
  bool reaped = false;
  int status = 0;
  bool killed = false;
  int idleMs = 1;  // back-off for waiting on the child without a pidfd

  while (out.read.open() || err.read.open() || !reaped) {
    if (ctx.done()) {
      if (!reaped) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
      }
      break;
    }
    int timeout = kPollSliceMs;
    if (auto left = ctx.remaining()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      timeout = static_cast<int>(std::min<int64_t>(timeout, ms));
    }
    pollfd fds[4];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iPid = -1;
    if (out.read.open()) { iOut = n; fds[n++] = {out.read.get(), POLLIN, 0}; }
    if (err.read.open()) { iErr = n; fds[n++] = {err.read.get(), POLLIN, 0}; }
    if (in.write.open()) { iIn = n; fds[n++] = {in.write.get(), POLLOUT, 0}; }
    if (!reaped && pidfd.open()) { iPid = n; fds[n++] = {pidfd.get(), POLLIN, 0}; }
    if (!reaped && !pidfd.open() && iOut < 0 && iErr < 0) {
      // No pidfd: output is closed, so wait for the exit in short naps.
      if (reap(pid, status, false)) {
        reaped = true;
        continue;
      }
      timeout = std::min(timeout, idleMs);
      idleMs = std::min(idleMs * 2, kPollSliceMs);
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any longer; the child is killed below
    }
    if (iOut >= 0 && fds[iOut].revents != 0) drain(out.read, outBuf);
    if (iErr >= 0 && fds[iErr].revents != 0) drain(err.read, errBuf);
    if (iIn >= 0 && fds[iIn].revents != 0) {
      while (!pendingIn.empty()) {
        ssize_t w = ::write(in.write.get(), pendingIn.data(), pendingIn.size());
        if (w > 0) {
          pendingIn.remove_prefix(static_cast<size_t>(w));
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else {
          if (w < 0 && errno == EPIPE) sigpipe->sawEpipe();
          if (w < 0 && errno == EAGAIN) break;
          pendingIn = {};  // the child does not read any more
        }
      }
      if (pendingIn.empty()) in.write.reset();
    }
    if (iPid >= 0 && fds[iPid].revents != 0) {
      if (reap(pid, status, false)) reaped = true;
    }
    if (reaped && in.write.open()) in.write.reset();  // nobody is left to read it
  }

  if (!reaped) {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    reap(pid, status, true);
  }
  // Output is whole only when every pipe reached end of file; a descendant may
  // still hold one open when the context ends.
  const bool outputWhole = !out.read.open() && !err.read.open();
  // Keep whatever reached the pipes before the end.
  drain(out.read, outBuf);
  drain(err.read, errBuf);

  const bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (success && !killed && outputWhole) return result;
  if (partial != nullptr) *partial = result;
  if (success) {
    // The context ended before the run was complete, though the child itself
    // finished cleanly.
    if (auto e = ctx.err()) return fail(*e);
    return result;
  }
  Error e = exitError(status);
  result.exitCode = e.exitCode();
  if (partial != nullptr) partial->exitCode = result.exitCode;
  return fail(std::move(e));
}

void setProcessEnv(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(environmentLock());
  ::setenv(key.c_str(), value.c_str(), 1);
}

void unsetProcessEnv(const std::string& key) {
  std::lock_guard<std::mutex> lock(environmentLock());
  ::unsetenv(key.c_str());
}

void setChildEnvOverlay(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(environmentLock());
  childOverlay()[key] = value;
}

void clearChildEnvOverlay(const std::string& key) {
  std::lock_guard<std::mutex> lock(environmentLock());
  childOverlay().erase(key);
}

}  // namespace rerev
