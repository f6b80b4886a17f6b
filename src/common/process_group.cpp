#include "common/process_group.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>

#include "common/child_environment.h"
#include "common/huge_pages.h"
#include "common/mutex.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace rerev {
namespace {

using Fd = fs::UniqueFd;

// Longest wait in one poll, so that a cancelled context (which has no wake-up of
// its own) is seen promptly.
constexpr int kPollSliceMs = 20;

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

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A signal's name as the kernel's headers spell it ("SIGKILL"), or its number.
std::string signalName(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

// The error of a child that ended unsuccessfully: "exit status N" or "ended by NAME".
Error exitError(int status) {
  std::string text;
  int code = -1;
  if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
    text = "exit status " + std::to_string(code);
  } else if (WIFSIGNALED(status)) {
    text = "ended by " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
  } else {
    text = "exit status -1";
  }
  Error e(std::move(text), ErrorKind::kExit);
  e.setExitCode(code);
  return e;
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
      appendLarge(into, std::string_view(buf, static_cast<size_t>(n)));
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

// What the child does between vfork and exec, prepared by the parent: the child may
// only make system calls (it shares the parent's memory until it execs).
struct ChildSetup {
  const char* prog = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr: the daemon's own
  int stdinFd = -1;           // -1: /dev/null
  int stdoutFd = -1;
  int stderrFd = -1;
  pid_t parent = -1;
  volatile int error = 0;  // set by a child that could not exec
};

// In the child: its own process group, so that a kill reaches what it starts; SIGKILL
// when the thread that started it ends, which is also when the daemon ends, however it
// ends (the thread that starts a child waits for it, so it never ends first otherwise);
// default signal handlers and an empty mask; the standard streams; every other
// descriptor closed.
[[noreturn]] __attribute__((noinline)) void execChild(ChildSetup& s) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The daemon may have ended before the request took hold.
  if (::getppid() != s.parent) ::_exit(127);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    // An ignored signal stays ignored across exec, as it would from a shell, except
    // SIGPIPE, which a child writing to a closed pipe must die of.
    if (old.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
    if (old.sa_handler == SIG_DFL) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  int in = s.stdinFd >= 0 ? s.stdinFd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(s.stdoutFd, STDOUT_FILENO) < 0 ||
      ::dup2(s.stderrFd, STDERR_FILENO) < 0) {
    s.error = errno;
    ::_exit(127);
  }
  if (s.dir != nullptr && ::chdir(s.dir) != 0) {
    s.error = errno;
    ::_exit(127);
  }
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < 65536; ++fd) ::close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s.prog, s.argv, s.envp);
  s.error = errno;
  ::_exit(127);
}

// Starts the child (vfork: nothing of the daemon's memory is copied, and the parent
// goes on once the child has exec'd or failed). 0 and the pid, or the errno of the
// step that failed. Every signal is blocked meanwhile, so that no handler of the daemon
// runs in the child.
int spawnChild(ChildSetup& s, pid_t& pid) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  s.error = 0;
  pid = ::vfork();
  if (pid == 0) execChild(s);
  int err = pid < 0 ? errno : s.error;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return err;
  if (err != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return err;
  }
  return 0;
}

// The process groups of the children that run, known to a watcher process that kills
// them all once the daemon has ended, however it ended. A child's own SIGKILL on the
// daemon's end (execChild) does not reach what the child started: a git fetch's remote
// helper, waiting on a remote that never answers, would live on. The watcher reads the
// groups from a pipe whose only writer is the daemon, so end of file there is the
// daemon's end. One per process, started with the first child.
class GroupWatcher {
 public:
  static GroupWatcher& instance() {
    static GroupWatcher watcher;  // the one watcher of this process
    return watcher;
  }
  void add(pid_t group) { send(group); }
  void remove(pid_t group) { send(-group); }

 private:
  static constexpr int kMaxGroups = 4096;

  GroupWatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const int readFd = fds[0];
    const int writeFd = aboveStandard(fds[1]);
    pid_t pid = ::fork();
    if (pid == 0) watch(readFd);
    ::close(readFd);
    if (pid < 0) {
      ::close(writeFd);
      return;
    }
    fd_ = writeFd;
  }

  // In the watcher: nothing but system calls on its own stack. It leaves the daemon's
  // process group (a Ctrl-C meant for the daemon must not end it first) and every
  // descriptor but the pipe.
  [[noreturn]] static void watch(int readFd) {
    ::setpgid(0, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    if (::dup2(readFd, STDIN_FILENO) < 0) ::_exit(1);
    if (::syscall(SYS_close_range, STDIN_FILENO + 1, ~0U, 0) != 0) {
      for (int fd = STDIN_FILENO + 1; fd < 65536; ++fd) ::close(fd);
    }
    pid_t groups[kMaxGroups] = {};
    for (;;) {
      int32_t v = 0;
      ssize_t n = ::read(STDIN_FILENO, &v, sizeof(v));
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof(v))) break;
      if (v > 0) {
        for (pid_t& g : groups) {
          if (g == 0) {
            g = v;
            break;
          }
        }
      } else {
        for (pid_t& g : groups) {
          if (g == -v) g = 0;
        }
      }
    }
    for (pid_t g : groups) {
      if (g > 0) ::kill(-g, SIGKILL);
    }
    ::_exit(0);
  }

  // Writes of a few bytes to a pipe are whole, from any thread.
  void send(int32_t v) {
    if (fd_ < 0) return;
    while (::write(fd_, &v, sizeof(v)) < 0 && errno == EINTR) {
    }
  }

  int fd_ = -1;
};

}  // namespace

// One child of a ProcessGroup: its pipe ends, its state while it runs, and once it
// is finished, its result.
struct ProcessGroup::Child {
  using Fd = fs::UniqueFd;
  Result<RunResult> startFailure = RunResult{};  // an error when it never started
  bool started = false;
  pid_t pid = -1;
  Fd in, out, err, pidfd;
  std::string stdinData;
  std::string_view pendingIn;
  RunResult result;
  bool reaped = false;
  int status = 0;
  bool killed = false;
  int idleMs = 1;  // back-off for waiting on the child without a pidfd
  bool finished = false;
  Result<RunResult> outcome = RunResult{};
  RunResult partial;

  bool running() const { return started && !finished && (out.open() || err.open() || !reaped); }
  void kill() {
    if (reaped || killed) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  }
};

ProcessGroup::ProcessGroup(const Context& ctx) : ctx_(ctx) {}

ProcessGroup::~ProcessGroup() {
  // Children nobody waited for are not needed: stop them and everything they started.
  for (auto& c : children_) {
    if (!c->started || c->finished) continue;
    c->kill();
    if (!c->reaped) reap(c->pid, c->status, true);
    GroupWatcher::instance().remove(c->pid);
  }
}

size_t ProcessGroup::start(const std::vector<std::string>& argv, const RunOptions& opts) {
  children_.push_back(std::make_unique<Child>());
  Child& c = *children_.back();
  auto failStart = [&](Error e) {
    c.startFailure = fail(std::move(e));
    return children_.size() - 1;
  };
  if (argv.empty() || argv[0].empty()) return failStart(Error("cannot start a process: no command given"));
  // A C string ends at its first NUL: an argument, directory or variable holding one
  // would reach the child cut short, naming another file or revision than the caller's.
  bool nul =
      holdsNul(opts.dir) || std::any_of(argv.begin(), argv.end(), [](const std::string& a) { return holdsNul(a); });
  for (const auto& [key, value] : opts.env) nul = nul || holdsNul(key) || holdsNul(value);
  if (nul) return failStart(child_env::execError(argv[0], "an argument, its directory or its environment holds a NUL byte"));
  std::string prog = argv[0];
  if (prog.find('/') == std::string::npos) {
    std::string searchPath = child_env::pathVariable();
    if (lastFound_.empty() || prog != lastName_ || searchPath != lastSearchPath_) {
      auto found = lookPath(prog);
      if (!found) return failStart(found.error());
      lastName_ = prog;
      lastSearchPath_ = std::move(searchPath);
      lastFound_ = *found;
    }
    prog = lastFound_;
  }
  if (auto e = ctx_.err()) return failStart(*e);
  if (!opts.dir.empty()) {
    // Checked here, for a clearer error than the child's chdir gives.
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) != 0) return failStart(pathError("chdir", opts.dir, errno));
  }

  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<char*> cargv = cStrings(args);
  std::vector<std::string> envs = child_env::childEnvironment(opts);
  std::vector<char*> cenv = cStrings(envs);

  Pipe in, out, err;
  const bool combined = opts.output == OutputMode::kCombined;
  if ((opts.stdinData && !makePipe(in)) || !makePipe(out) || (!combined && !makePipe(err))) {
    return failStart(Error("pipe2: " + errnoText(errno)));
  }

  ChildSetup setup;
  setup.prog = prog.c_str();
  setup.argv = cargv.data();
  setup.envp = cenv.data();
  setup.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  setup.stdinFd = opts.stdinData ? in.read.get() : -1;
  setup.stdoutFd = out.write.get();
  setup.stderrFd = combined ? out.write.get() : err.write.get();
  setup.parent = ::getpid();
  pid_t pid = -1;
  int rc = spawnChild(setup, pid);
  if (rc != 0) return failStart(pathError("cannot start", prog, rc));

  GroupWatcher::instance().add(pid);
  // The child holds its ends now; closing ours lets end of file arrive.
  c.started = true;
  c.pid = pid;
  in.read.reset();
  out.write.reset();
  err.write.reset();
  c.out.reset(out.read.release());
  c.err.reset(err.read.release());
  setNonBlocking(c.out.get());
  if (!combined) setNonBlocking(c.err.get());
  if (opts.stdinData) {
    c.stdinData = *opts.stdinData;
    c.pendingIn = c.stdinData;
    c.in.reset(in.write.release());
    setNonBlocking(c.in.get());
    if (c.pendingIn.empty()) c.in.reset();
  }
  c.pidfd.reset(pidfdOpen(pid));
  return children_.size() - 1;
}

// Reads and writes every running child's pipes until child `target` has ended (or the
// context has), so that no child stalls on a full pipe while another is waited for.
void ProcessGroup::pump(Child& target) {
  std::optional<SigpipeGuard> sigpipe;
  for (const auto& c : children_) {
    if (c->running() && c->in.open()) sigpipe.emplace();
    if (sigpipe) break;
  }
  while (target.running()) {
    if (ctx_.done()) {
      // The context ends every child still running, not only the one waited for.
      for (auto& c : children_) {
        if (c->running()) c->kill();
      }
      return;
    }
    int timeout = kPollSliceMs;
    if (auto left = ctx_.remaining()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      timeout = static_cast<int>(std::min<int64_t>(timeout, ms));
    }
    struct Slot {
      Child* child;
      enum { kOut, kErr, kIn, kPid } what;
    };
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    bool reapedOne = false;
    for (auto& cp : children_) {
      Child& c = *cp;
      if (!c.running()) continue;
      if (c.out.open()) { fds.push_back({c.out.get(), POLLIN, 0}); slots.push_back({&c, Slot::kOut}); }
      if (c.err.open()) { fds.push_back({c.err.get(), POLLIN, 0}); slots.push_back({&c, Slot::kErr}); }
      if (c.in.open()) { fds.push_back({c.in.get(), POLLOUT, 0}); slots.push_back({&c, Slot::kIn}); }
      if (!c.reaped && c.pidfd.open()) { fds.push_back({c.pidfd.get(), POLLIN, 0}); slots.push_back({&c, Slot::kPid}); }
      if (!c.reaped && !c.pidfd.open() && !c.out.open() && !c.err.open()) {
        // No pidfd: output is closed, so wait for the exit in short naps.
        if (reap(c.pid, c.status, false)) {
          c.reaped = true;
          reapedOne = true;
          continue;
        }
        timeout = std::min(timeout, c.idleMs);
        c.idleMs = std::min(c.idleMs * 2, kPollSliceMs);
      }
    }
    if (reapedOne) continue;
    int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;  // cannot wait any longer; the child is killed when it is finished
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Child& c = *slots[i].child;
      switch (slots[i].what) {
        case Slot::kOut:
          drain(c.out, c.result.out);
          break;
        case Slot::kErr:
          drain(c.err, c.result.err);
          break;
        case Slot::kIn:
          while (!c.pendingIn.empty()) {
            ssize_t w = ::write(c.in.get(), c.pendingIn.data(), c.pendingIn.size());
            if (w > 0) {
              c.pendingIn.remove_prefix(static_cast<size_t>(w));
            } else if (w < 0 && errno == EINTR) {
              continue;
            } else {
              if (w < 0 && errno == EPIPE) sigpipe->sawEpipe();
              if (w < 0 && errno == EAGAIN) break;
              c.pendingIn = {};  // the child does not read any more
            }
          }
          if (c.pendingIn.empty()) c.in.reset();
          break;
        case Slot::kPid:
          if (reap(c.pid, c.status, false)) c.reaped = true;
          break;
      }
    }
    for (auto& c : children_) {
      if (c->reaped && c->in.open()) c->in.reset();  // nobody is left to read it
    }
  }
}

void ProcessGroup::finish(Child& c) {
  if (c.finished) return;
  c.finished = true;
  if (!c.reaped) {
    c.kill();
    reap(c.pid, c.status, true);
    c.reaped = true;
  }
  GroupWatcher::instance().remove(c.pid);
  c.in.reset();
  // Output is whole only when every pipe reached end of file; a descendant may
  // still hold one open when the context ends.
  const bool outputWhole = !c.out.open() && !c.err.open();
  // Keep whatever reached the pipes before the end.
  drain(c.out, c.result.out);
  drain(c.err, c.result.err);
  c.out.reset();
  c.err.reset();
  c.pidfd.reset();

  const int status = c.status;
  const bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (success && !c.killed && outputWhole) {
    c.outcome = std::move(c.result);
    return;
  }
  c.partial = c.result;
  if (success) {
    // The context ended before the run was complete, though the child itself
    // finished cleanly.
    if (auto e = ctx_.err()) {
      c.outcome = fail(*e);
    } else {
      c.outcome = std::move(c.result);
    }
    return;
  }
  if (c.killed) {
    // Killed because the context ended: the child's status says nothing about what it
    // was asked, so its failure is the context's, never an exit a caller could read as
    // an answer ("no such revision", "no changes").
    if (auto e = ctx_.err()) {
      c.partial.exitCode = -1;
      c.outcome = fail(*e);
      return;
    }
  }
  Error e = exitError(status);
  c.partial.exitCode = e.exitCode();
  c.outcome = fail(std::move(e));
}

Result<RunResult> ProcessGroup::wait(size_t id, RunResult* partial) {
  if (id >= children_.size()) return fail("no such child");
  Child& c = *children_[id];
  if (!c.started) return c.startFailure;
  if (!c.finished) {
    pump(c);
    finish(c);
  }
  if (partial != nullptr && !c.outcome) *partial = c.partial;
  return c.outcome;
}

}  // namespace rerev
