#pragma once
// The rooms a room draws on: a branch family, nearest first.
#include <string>
#include <string_view>
#include <vector>

namespace rerev::roomview {

struct ParsedRoomKey {
  std::string author;
  std::string repo;
  std::string branch;  // keeps any further ":"
};

// The key trimmed and split at ":" into at most three parts; unless exactly three come
// out, all three are empty. The parts themselves are not trimmed.
ParsedRoomKey parseRoomKey(std::string_view roomKey);

bool isMainBranch(std::string_view branch);        // exactly "main" or "master"
bool isTaskFamilyBranch(std::string_view branch);  // "zenk/task-..." or holding "/impl-"

// The branches a task-family branch draws on, itself first and "main" last.
std::vector<std::string> taskFamilySources(std::string_view branch);

// Source room keys from the candidate branches of a parsed key: each candidate
// trimmed, empty ones skipped, repeated keys kept at their first place.
std::vector<std::string> roomKeysFromCandidates(const ParsedRoomKey& parsed,
                                                const std::vector<std::string>& candidates);

// Whether a task branch of a repository counts as a source of its main room.
bool isLiveTaskSource(std::string_view branch);

}  // namespace rerev::roomview
