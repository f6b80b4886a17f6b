#pragma once
// The command-line modes "merge-driver" and "resolve-tree-conflicts": each parses its
// flags, checks its arguments and runs to an exit code. Neither reads standard input
// nor builds the hub or the server.
#include <string>
#include <vector>

namespace rerev::daemon {

// `args` are the arguments after the mode word. Return the process exit code.
int runMergeDriverMode(const std::vector<std::string>& args);
int runResolveTreeConflictsMode(const std::vector<std::string>& args);

}  // namespace rerev::daemon
