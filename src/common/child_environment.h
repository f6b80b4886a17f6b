#pragma once
// What the subprocess runner and the process group share about starting a child: the
// daemon's PATH and the environment a child is given, both read under the lock that
// guards the daemon's environment, and the error of a child that cannot start. Only
// the common library's process code includes this.
#include <string>
#include <vector>

#include "common/error.h"
#include "common/subprocess.h"

namespace rerev::child_env {

// PATH as the daemon holds it now; empty when it is unset.
std::string pathVariable();
// The child's environment: the daemon's, less the removed and overlaid keys, then the
// overlay and the options' own variables.
std::vector<std::string> childEnvironment(const RunOptions& opts);
// "cannot start %q: <what>".
Error execError(const std::string& name, const std::string& what);

}  // namespace rerev::child_env
