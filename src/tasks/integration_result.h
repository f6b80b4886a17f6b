#pragma once
// The answers of integration, propagation and snatch. A merge or cherry-pick that git
// refuses is an answer with success false (and a conflict record), never an error.
#include <cstdint>
#include <string>
#include <vector>

#include "common/record.h"
#include "tasks/runtime_snapshot.h"

namespace rerev::tasks {

// One task branch that did not take the base branch during propagation.
struct TaskPropagationFailure {
  std::string taskId;
  std::string taskTitle;
  std::string taskBranch;
  std::string reason;  // "checkout_failed" or "conflict"
  std::string details;
  std::vector<std::string> conflictFiles;

  static constexpr auto fields() {
    using R = TaskPropagationFailure;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("taskId", &R::taskId),
                        field("taskTitle", &R::taskTitle, kOmitEmpty),
                        field("taskBranch", &R::taskBranch, kOmitEmpty),
                        field("reason", &R::reason),
                        field("details", &R::details, kOmitEmpty),
                        field("conflictFiles", &R::conflictFiles, kOmitEmpty)};
  }
};

// The answer of integration and of propagation.
struct TaskIntegrateResult {
  bool success = false;
  std::string error;      // the trimmed output of the merge that failed
  std::string errorType;  // "conflict"
  std::string integratedCommit;
  int64_t propagatedTo = 0;
  int64_t failedPropagations = 0;
  std::vector<TaskPropagationFailure> failedTasks;  // in task-list order
  std::string recordedConflictId;
  TaskRuntimeSnapshot snapshot;

  static constexpr auto fields() {
    using R = TaskIntegrateResult;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("success", &R::success),
                        field("error", &R::error, kOmitEmpty),
                        field("errorType", &R::errorType, kOmitEmpty),
                        field("integratedCommit", &R::integratedCommit, kOmitEmpty),
                        field("propagatedTo", &R::propagatedTo, kOmitEmpty),
                        field("failedPropagations", &R::failedPropagations, kOmitEmpty),
                        field("failedTasks", &R::failedTasks, kOmitEmpty),
                        field("recordedConflictId", &R::recordedConflictId, kOmitEmpty),
                        field("snapshot", &R::snapshot)};
  }
};

struct TaskSnatchResult {
  bool success = false;
  std::string error;      // the trimmed output of the failed merge or cherry-pick
  std::string errorType;  // "conflict"
  int64_t commitsAdopted = 0;
  std::string recordedConflictId;
  TaskRuntimeSnapshot snapshot;

  static constexpr auto fields() {
    using R = TaskSnatchResult;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("success", &R::success),
                        field("error", &R::error, kOmitEmpty),
                        field("errorType", &R::errorType, kOmitEmpty),
                        field("commitsAdopted", &R::commitsAdopted, kOmitEmpty),
                        field("recordedConflictId", &R::recordedConflictId, kOmitEmpty),
                        field("snapshot", &R::snapshot)};
  }
};

}  // namespace rerev::tasks
