/*
 * Finds executables and builds the environment a child starts with, while the launch itself is
 * handed to a ProcessGroup. One mutex covers both the process environment and the child overlay,
 * so readers copy what they need under the lock and work on the copy. Precedence for a child rises
 * from the daemon's variables through the overlay to the caller's options.
 */
#include "common/subprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "common/child_environment.h"
#include "common/mutex.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/process_env.h"
#include "common/process_group.h"
#include "common/text.h"

extern char** environ;

namespace rerev {
namespace {

// Guards the daemon's environment between the threads that copy it for children
// and the code that changes it.
Mutex& environmentLock() {
  static Mutex m;
  return m;
}

// The overlay every child gets.
std::map<std::string, std::string>& childOverlay() REQUIRES(environmentLock()) {
  static std::map<std::string, std::string> overlay;
  return overlay;
}

// Whether a PATH entry names a file (not a directory) that may be executed.
int findExecutable(const std::string& file, struct stat& st) {
  // The result is 0 for a usable file, otherwise an errno value that lookPath turns into its
  // message.
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int err = errno;
  // ENOSYS and EPERM are taken to mean that the check itself could not be made, so the mode bits
  // decide: 0644 gives EACCES, while 0755 passes, as one execute bit for anyone is enough.
  if (err != ENOSYS && err != EPERM) return err;
  return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}


std::string envKey(const char* kv) {
  const char* eq = std::strchr(kv, '=');
  return eq == nullptr ? std::string(kv) : std::string(kv, eq - kv);
}

// Returns an empty string when the current directory cannot be read; childEnvironment then adds no
// PWD of its own.
std::string absolute(const std::string& dir) {
  if (path::isAbs(dir)) return path::clean(dir);
  char buf[4096];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return std::string();
  return path::join({buf, dir});
}

}  // namespace

namespace child_env {

// Returns a copy, since the pointer from getenv may go stale once the lock is released and another
// thread calls setenv.
std::string pathVariable() {
  MutexLock lock(environmentLock());
  const char* env = std::getenv("PATH");
  return env != nullptr ? env : "";
}

Error execError(const std::string& name, const std::string& what) {
  return Error("cannot start " + quote(name) + ": " + what);
}

// The child's environment: the daemon's, less the removed and overlaid keys, then
// the overlay. PWD follows a changed working directory unless the caller sets it.
std::vector<std::string> childEnvironment(const RunOptions& opts) {
  std::set<std::string> drop(opts.unsetEnv.begin(), opts.unsetEnv.end());
  // Keys from opts.env are held back from the lower layers so that they do not appear twice. With
  // overlay A=2 and opts.env A=1 the child sees only A=1; a key also listed in unsetEnv is still
  // set from opts.env.
  for (const auto& [k, v] : opts.env) drop.insert(k);
  std::string pwd;
  if (!opts.dir.empty() && !opts.env.contains("PWD")) {
    pwd = absolute(opts.dir);
    if (!pwd.empty()) drop.insert("PWD");
  }
  std::vector<std::string> out;
  MutexLock lock(environmentLock());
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

}  // namespace child_env

Result<std::string> lookPath(const std::string& file) {
  struct stat st;
  if (file.find('/') != std::string::npos) {
    int err = findExecutable(file, st);
    if (err == 0) return file;
    if (err == EISDIR || err == EACCES) return fail(child_env::execError(file, errnoText(err)));
    return fail(child_env::execError(file, pathError("stat", file, err).text()));
  }
  std::string pathList;
  {
    // PATH is copied so that the lock is not held during the file checks below.
    MutexLock lock(environmentLock());
    const char* env = std::getenv("PATH");
    if (env != nullptr) pathList = env;
  }
  if (!pathList.empty()) {
    for (std::string dir : split(pathList, ":")) {
      if (dir.empty()) dir = ".";  // an empty element means the current directory
      std::string candidate = path::join({dir, file});
      if (findExecutable(candidate, st) == 0) {
        // A relative match ends the search with an error instead of being skipped, so a later
        // absolute entry holding the same name is not tried.
        if (!path::isAbs(candidate)) {
          return fail(child_env::execError(file, "the match found on PATH is relative to the current directory"));
        }
        return candidate;
      }
    }
  }
  return fail(child_env::execError(file, "no executable of that name on PATH"));
}

Result<RunResult> runProcess(const Context& ctx, const std::vector<std::string>& argv, const RunOptions& opts,
                             RunResult* partial) {
  ProcessGroup group(ctx);
  return group.wait(group.start(argv, opts), partial);
}

void setProcessEnv(const std::string& key, const std::string& value) {
  MutexLock lock(environmentLock());
  ::setenv(key.c_str(), value.c_str(), 1);
}

std::vector<std::string> processEnvNames() {
  std::vector<std::string> names;
  MutexLock lock(environmentLock());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) names.push_back(envKey(*e));
  return names;
}

void unsetProcessEnv(const std::string& key) {
  MutexLock lock(environmentLock());
  ::unsetenv(key.c_str());
}

void setChildEnvOverlay(const std::string& key, const std::string& value) {
  MutexLock lock(environmentLock());
  childOverlay()[key] = value;
}

void clearChildEnvOverlay(const std::string& key) {
  MutexLock lock(environmentLock());
  childOverlay().erase(key);
}

}  // namespace rerev
