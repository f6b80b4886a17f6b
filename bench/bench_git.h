#pragma once
// Helpers of the benchmarks that build real repositories: git runs that must succeed,
// and a scratch directory with an isolated git configuration.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_ops.h"
#include "common/subprocess.h"

namespace rerev::bench {

inline void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

inline std::string git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  RunOptions opts;
  opts.dir = dir;
  auto r = runProcess(Context::background(), args, opts);
  must(r.has_value(), "git " + args[1] + " failed");
  return r->out;
}

// A temporary directory (removed with the object) that is also HOME, with git's global
// and system configuration out of the way and a fixed identity.
struct ScratchHome {
  std::string dir;
  explicit ScratchHome(const char* pattern) {
    auto tmp = fs::makeTempDir(pattern);
    must(tmp.has_value(), "temp dir");
    dir = *tmp;
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", (dir + "/.gitconfig-none").c_str(), 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "bench@example.com", 1);
  }
  ~ScratchHome() { (void)fs::removeAllByPath(dir); }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
};

}  // namespace rerev::bench
