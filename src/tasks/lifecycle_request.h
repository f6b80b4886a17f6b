#pragma once
// The request of the task lifecycle's claim, unclaim, start and deactivate, in a header
// of its own: the handlers decode their params straight into it, without the rest of
// the lifecycle's declarations.
#include <string>

#include "common/record.h"

namespace rerev::tasks {

// What claim, unclaim, start and deactivate are called with (each reads only some).
struct TaskLifecycleRequest {
  std::string storageDir;
  std::string workspaceRoot;
  std::string taskId;
  std::string subtaskId;
  std::string clientId;
  std::string baseBranch;

  static constexpr auto fields() {
    using R = TaskLifecycleRequest;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("taskId", &R::taskId),
                        field("subtaskId", &R::subtaskId),
                        field("clientId", &R::clientId),
                        field("baseBranch", &R::baseBranch)};
  }
};

}  // namespace rerev::tasks
