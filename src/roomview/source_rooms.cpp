/*
 * Works on room keys and branch names as plain text, with no database access. A key is split into
 * its parts, a branch is expanded to the branches it draws on, and these are joined with author
 * and repository into keys again. Order carries meaning, nearest first, so duplicates are dropped
 * by a linear search that keeps the first place.
 */
#include "roomview/source_rooms.h"

#include <algorithm>

#include "common/text.h"

namespace rerev::roomview {
namespace {

void appendIfMissing(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// `n` must not exceed parts.size(); the callers check the size first.
std::string joinFirst(const std::vector<std::string>& parts, size_t n) {
  return join(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n)), "/");
}

}  // namespace

ParsedRoomKey parseRoomKey(std::string_view roomKey) {
  auto parts = splitN(trimSpace(roomKey), ":", 3);
  // "a:b:c:d" gives the branch "c:d", while "a:b" has two parts and gives an empty key.
  if (parts.size() != 3) return {};
  return ParsedRoomKey{parts[0], parts[1], parts[2]};
}

bool isMainBranch(std::string_view branch) { return branch == "main" || branch == "master"; }

bool isTaskFamilyBranch(std::string_view branch) {
  return hasPrefix(branch, "zenk/task-") || contains(branch, "/impl-");
}

bool isLiveTaskSource(std::string_view branch) {
  // Subtask branches such as "zenk/task-1/subtask-2" pass; those below an "/impl-" do not.
  return !branch.empty() && hasPrefix(branch, "zenk/task-") && !contains(branch, "/impl-");
}

std::vector<std::string> taskFamilySources(std::string_view rawBranch) {
  std::string branch = trimSpace(rawBranch);
  if (branch.empty()) return {};
  std::vector<std::string> out{branch};
  // Tested before "/subtask-", since a branch can hold both: "zenk/task-1/subtask-2/impl-3" gives
  // itself, "zenk/task-1/subtask-2", "zenk/task-1" and "main".
  if (contains(branch, "/impl-")) {
    auto parts = split(branch, "/");
    if (parts.size() >= 3 && hasPrefix(parts[2], "subtask-")) appendIfMissing(out, joinFirst(parts, 3));
    if (parts.size() >= 2 && hasPrefix(parts[1], "task-")) appendIfMissing(out, joinFirst(parts, 2));
    appendIfMissing(out, "main");
  } else if (contains(branch, "/subtask-")) {
    auto parts = split(branch, "/");
    if (parts.size() >= 2 && hasPrefix(parts[1], "task-")) appendIfMissing(out, joinFirst(parts, 2));
    appendIfMissing(out, "main");
  } else if (hasPrefix(branch, "zenk/task-")) {
    appendIfMissing(out, "main");
  }
  return out;
}

std::vector<std::string> roomKeysFromCandidates(const ParsedRoomKey& parsed,
                                                const std::vector<std::string>& candidates) {
  std::vector<std::string> keys;
  for (const auto& candidate : candidates) {
    std::string branch = trimSpace(candidate);
    if (branch.empty()) continue;
    appendIfMissing(keys, parsed.author + ":" + parsed.repo + ":" + branch);
  }
  return keys;
}

}  // namespace rerev::roomview
