#pragma once
// The daemon's own task state beside the task list: claims, the active task, branch
// health and the conflict log. It is the runtime state file's record.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/record.h"
#include "git/task_branch_health.h"
#include "tasks/conflict_record.h"

namespace rerev::tasks {

struct TaskRuntimeState {
  std::vector<std::string> claimedTaskIds;  // in the order claimed, no repeats
  std::map<std::string, std::string> claimedTaskBranches;
  std::map<std::string, std::string> claimedTaskTeamIds;
  // The active fields: set by a start, cleared together.
  std::string activeTaskId;
  std::string activeSubtaskId;
  std::string activeTaskBranch;
  std::string activeImplementationId;  // never set by the daemon, kept as stored
  std::string activePreviousBranch;
  std::map<std::string, git::TaskBranchHealth> branchHealthByBranch;
  std::vector<TaskRuntimeConflictRecord> conflicts;  // newest first
  int64_t updatedAt = 0;                             // unix ms of the last save

  void clearActive() {
    activeTaskId.clear();
    activeSubtaskId.clear();
    activeTaskBranch.clear();
    activeImplementationId.clear();
    activePreviousBranch.clear();
  }

  static constexpr auto fields() {
    using R = TaskRuntimeState;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("claimedTaskIds", &R::claimedTaskIds, kOmitEmpty),
                        field("claimedTaskBranches", &R::claimedTaskBranches, kOmitEmpty),
                        field("claimedTaskTeamIds", &R::claimedTaskTeamIds, kOmitEmpty),
                        field("activeTaskId", &R::activeTaskId, kOmitEmpty),
                        field("activeSubtaskId", &R::activeSubtaskId, kOmitEmpty),
                        field("activeTaskBranch", &R::activeTaskBranch, kOmitEmpty),
                        field("activeImplementationId", &R::activeImplementationId, kOmitEmpty),
                        field("activePreviousBranch", &R::activePreviousBranch, kOmitEmpty),
                        field("branchHealthByBranch", &R::branchHealthByBranch, kOmitEmpty),
                        field("conflicts", &R::conflicts, kOmitEmpty),
                        field("updatedAt", &R::updatedAt)};
  }
};

}  // namespace rerev::tasks
