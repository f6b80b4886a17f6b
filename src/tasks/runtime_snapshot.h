#pragma once
// The task store as replies show it: the task list followed by the runtime state.
#include <vector>

#include "common/record.h"
#include "tasks/runtime_state.h"
#include "tasks/task_record.h"

namespace rerev::tasks {

struct TaskRuntimeSnapshot {
  std::vector<TaskRecord> tasks;  // always written, [] when empty
  TaskRuntimeState state;         // its members at this level

  static constexpr auto fields() {
    using R = TaskRuntimeSnapshot;
    return json::Fields{json::field("tasks", &R::tasks), json::field("state", &R::state, json::kEmbed)};
  }
};

}  // namespace rerev::tasks
