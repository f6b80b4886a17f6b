#pragma once
// Several child processes at once on the calling thread, for a caller that needs them
// all and would otherwise start and wait for each in turn. Each child starts when it
// is added and runs beside the others; waiting for one reads and writes the pipes of
// every child still running (with poll), so that none stalls on a full pipe meanwhile.
// A child's result and errors are what runProcess (common/subprocess.h, a group of
// one) gives for it, and the group's context ends them all. Children that were never
// waited for are killed with their process groups when the group ends: a child started
// on speculation costs nothing more once it is not needed.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/subprocess.h"

namespace rerev {

class ProcessGroup {
 public:
  explicit ProcessGroup(const Context& ctx);
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup();

  // Starts a child and gives its id; a child that cannot start reports why when it is
  // waited for.
  size_t start(const std::vector<std::string>& argv, const RunOptions& opts = {});
  // The child's result, once it has ended; waiting again gives the same result.
  Result<RunResult> wait(size_t id, RunResult* partial = nullptr);

 private:
  struct Child;
  void pump(Child& target);
  void finish(Child& c);

  Context ctx_;
  std::vector<std::unique_ptr<Child>> children_;
  // The program of the last child started by name, and the PATH it was found on: the
  // children of one group are mostly the same program, looked up once.
  std::string lastName_, lastSearchPath_, lastFound_;
};

}  // namespace rerev
