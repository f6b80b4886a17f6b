/*
 * Keeps a marker file that names its writer's process, and tells from it, or from an environment
 * variable asked first, whether local-first is on. A reader counts the marker only while that
 * process runs, so one left behind by a crash lapses without being removed.
 */
#include "merge/local_first.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/file_ops.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/text.h"

namespace rerev::merge {
namespace {

std::string markerPath(const std::string& root) { return path::join({root, ".git", std::string(kLocalFirstMarkerName)}); }

bool processRuns(int64_t pid) {
  // kill takes 0 and negative ids for process groups, so the answer would not be about the one
  // writer.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests that the process exists; EPERM means it does, under
  // another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

Status writeMergeLocalFirstMarker(std::string_view workspaceRoot) {
  std::string root = trimSpace(workspaceRoot);
  if (root.empty()) return ok();
  auto info = fs::stat(path::join({root, ".git"}));
  if (!info || !info->isDir()) return ok();
  std::string content = "1\n" + std::to_string(::getpid()) + "\n";
  std::string file = markerPath(root);
  ignoreFailure(fs::removeByPath(file));  // a fresh file gets mode 0600 whatever was there
  return fs::writeFileByPath(file, content, 0600);
}

void clearMergeLocalFirstMarker(std::string_view workspaceRoot) {
  std::string root = trimSpace(workspaceRoot);
  if (root.empty()) return;
  ignoreFailure(fs::removeByPath(markerPath(root)));
}

bool isMergeLocalFirstMarkerPresent(std::string_view workspaceRoot) {
  std::string root = trimSpace(workspaceRoot);
  if (root.empty()) return false;
  auto text = fs::readWorkspaceFile(root, markerPath(root), fs::kWorkspaceStateReadLimit);
  if (!text) {
    // A marker that exists but cannot be read still counts.
    return fs::lstat(markerPath(root)).has_value();
  }
  auto lines = split(*text, "\n");
  if (lines.size() >= 2) {
    auto pid = parseInt(trimSpace(lines[1]));
    if (pid) return processRuns(*pid);
  }
  // Reached when the text has one line or its second is no number: with no writer to ask about,
  // the marker counts.
  return true;
}

bool isMergeLocalFirstActive(std::string_view workspaceRoot) {
  const char* v = std::getenv("ZENK_MERGE_LOCAL_FIRST");
  if (v != nullptr && trimSpace(v) == "1") return true;
  return isMergeLocalFirstMarkerPresent(workspaceRoot);
}

}  // namespace rerev::merge
