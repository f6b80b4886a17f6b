#include "daemon/entry.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "common/logger.h"
#include "common/stdout_writer.h"
#include "daemon/transport.h"

namespace rerev::daemon {
namespace {

// Exit code of a command-line mode that cannot run.
constexpr int kModeUnavailable = 2;

int unavailableMode(std::string_view tag, std::string_view mode) {
  std::string line;
  line.append(tag).append(" ").append(mode).append(" is not implemented in this daemon build\n");
  std::fputs(line.c_str(), stderr);
  return kModeUnavailable;
}

}  // namespace

int runMain(int argc, char** argv) {
  log::init(log::levelFromEnvironment());
  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "--self-check") return writeStdoutLine("rerev ready") ? 0 : 1;
  if (mode == "merge-driver") return unavailableMode("[ZENK MERGE]", mode);
  if (mode == "resolve-tree-conflicts") return unavailableMode("[ZENK TREE]", mode);
  return runDaemon();
}

void endProcess(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace rerev::daemon
