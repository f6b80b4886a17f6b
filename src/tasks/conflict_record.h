#pragma once
// One entry of the task conflict log: a merge or cherry-pick that git refused while
// commits moved between task branches, or one the host reported.
#include <cstdint>
#include <string>
#include <vector>

#include "common/record.h"

namespace rerev::tasks {

struct TaskRuntimeConflictRecord {
  std::string id;         // "conflict-" and a random UUID
  std::string operation;  // "integrate", "propagate", "snatch", or the host's word
  std::string taskId;
  std::string sourceBranch;  // whose commits were brought over
  std::string targetBranch;  // onto which
  std::string error;
  std::vector<std::string> conflictFiles;
  int64_t recordedAt = 0;  // unix ms

  static constexpr auto fields() {
    using R = TaskRuntimeConflictRecord;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("id", &R::id),
                        field("operation", &R::operation),
                        field("taskId", &R::taskId, kOmitEmpty),
                        field("sourceBranch", &R::sourceBranch, kOmitEmpty),
                        field("targetBranch", &R::targetBranch, kOmitEmpty),
                        field("error", &R::error, kOmitEmpty),
                        field("conflictFiles", &R::conflictFiles, kOmitEmpty),
                        field("recordedAt", &R::recordedAt)};
  }
};

}  // namespace rerev::tasks
