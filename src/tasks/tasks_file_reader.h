#pragma once
// Reading the text of a tasks file: the envelope {"tasks": [...], "updatedAt": n}, a
// bare list of task objects and nulls, or null alone. Anything else holds no task list,
// and the store moves such a file aside.
//
// The envelope is read by the lenient record rule, key by key in text order: a key
// takes "tasks" or "updatedAt" when it equals the name without regard to letter case,
// and of repeated keys the last counts (a null "tasks" leaves no list). A value of the
// wrong JSON type under either name, wherever it stands, refuses the envelope, as it
// fails the record decode; "updatedAt" reads as a 64-bit integer (-0 included).
#include <optional>
#include <string_view>
#include <vector>

#include "tasks/task_record.h"

namespace rerev::tasks {

// The records of a tasks file, held as text and not normalised (nulls left out); nullopt
// when the text holds no task list.
std::optional<std::vector<TaskRecord>> readTasksFile(std::string_view bytes);

// Whether readTasksFile gives records for `bytes`, decided without building them.
bool tasksFileAccepted(std::string_view bytes);

}  // namespace rerev::tasks
