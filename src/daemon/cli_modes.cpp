#include "daemon/cli_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common/error.h"
#include "common/flag_set.h"
#include "common/os_error.h"
#include "common/stderr_writer.h"
#include "common/stdout_writer.h"
#include "common/text.h"
#include "merge/merge_driver.h"
#include "merge/path_policy.h"
#include "merge/tree_conflict_command.h"

namespace rerev::daemon {
namespace {

// Exit code of a flag or argument failure, and of a mode whose merge engine is not
// built into this binary.
constexpr int kUsageExit = 2;
constexpr int kErrorExit = 2;
// git takes any conflict-marker-size that an int holds, and gives it as %L.
constexpr int64_t kMaxMarkerSize = INT_MAX;

// The current directory: "." must be reachable first, so that a directory removed
// under the process is reported as such rather than by a path that no longer exists.
Result<std::string> currentDirectory() {
  struct stat st {};
  if (::stat(".", &st) != 0) return fail("the current directory cannot be reached: " + errnoText(errno));
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return fail("the current directory cannot be named: " + errnoText(errno));
  return std::string(buf);
}

}  // namespace

int runMergeDriverMode(const std::vector<std::string>& args) {
  FlagSet flags("merge-driver");
  std::string output;
  std::string filePath;
  flags.stringVar(&output, "output", "", "output file");
  flags.stringVar(&filePath, "file-path", "", "repo-relative file path");
  // git's %L: the conflict markers of a file left to git's merge are as long as git's own.
  std::string markerSize;
  flags.stringVar(&markerSize, "marker-size", "", "conflict marker length (git's %L)");
  std::string diagnostics;
  if (!flags.parse(args, diagnostics)) {
    writeStderr(diagnostics);
    return kUsageExit;
  }
  int markerLength = 0;
  if (!markerSize.empty()) {
    auto n = parseInt(markerSize);
    if (!n || *n < 1 || *n > kMaxMarkerSize) {
      writeStderr("invalid value \"" + markerSize + "\" for --marker-size: not a length from 1 to " +
                  std::to_string(kMaxMarkerSize) + "\n" + flags.usage());
      return kUsageExit;
    }
    markerLength = static_cast<int>(*n);
  }
  if (flags.args().size() != 3) {
    writeStderr("usage: rerev merge-driver [--output path] [--file-path repo/path] <base> <ours> <theirs>\n");
    return kUsageExit;
  }
  const auto& positional = flags.args();
  return merge::runMergeDriverCli(positional[0], positional[1], positional[2], output.empty() ? positional[1] : output,
                                  filePath, markerLength);
}

int runResolveTreeConflictsMode(const std::vector<std::string>& args) {
  FlagSet flags("resolve-tree-conflicts");
  std::string workspace;
  std::string ours;
  std::string theirs;
  double threshold = 0;
  bool dryRun = false;
  flags.stringVar(&workspace, "workspace", "", "workspace root directory");
  flags.stringVar(&ours, "ours", "HEAD", "ours branch");
  flags.stringVar(&theirs, "theirs", "origin/main", "theirs branch");
  flags.floatVar(&threshold, "threshold", 0.75, "confidence threshold for auto-resolution (0.0-1.0)");
  flags.boolVar(&dryRun, "dry-run", false, "only analyze, do not apply resolutions");
  std::string diagnostics;
  if (!flags.parse(args, diagnostics)) {
    writeStderr(diagnostics);
    return kUsageExit;
  }
  if (workspace.empty()) {
    auto cwd = currentDirectory();
    if (!cwd) {
      writeStderr("[ZENK TREE] cannot determine workspace root: " + cwd.error().text() + "\n");
      return kErrorExit;
    }
    workspace = *cwd;
  }
  merge::PathPolicies policies;
  auto outcome = merge::runTreeConflictCommand(
      Context::background(),  // a command-line run: no call above it
      {.workspaceRoot = workspace, .ours = ours, .theirs = theirs, .threshold = threshold, .dryRun = dryRun}, policies);
  writeStderr(outcome.err);
  if (!outcome.out.empty() && !writeStdoutLine(outcome.out)) return kErrorExit;
  return outcome.exitCode;
}

}  // namespace rerev::daemon
