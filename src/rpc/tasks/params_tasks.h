/*
 * Defines what the task calls accept: typed records with `fields()` tables, as for the stores, but
 * addressed by `storageDir` or `workspaceRoot` and not by a database. The rows here carry no
 * flags. Most members are decoded in the common way; the list for replacing all tasks is
 * different, since its elements are kept as text. The SlotTraits specialization at the end does
 * that, and the decoded record is then moved into the task store by its handler.
 */
#pragma once
// Parameter records of the task store, the task lifecycle, pulls, integration, the
// conflict log and the classification snapshot.
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "common/record_stream.h"
#include "rpc/core/params.h"
#include "tasks/lifecycle_request.h"
#include "tasks/task_record.h"

namespace rerev::rpc {

// One element of a replaced task list: an object, held as its text straight from the
// request line (tasks::TaskRecord), or nothing for null. Any other value fails as a free
// object's member does.
using TaskListEntry = std::optional<tasks::TaskRecord>;

struct TaskSnapshotParams {
  std::string storageDir;

  static constexpr auto fields() {
    using R = TaskSnapshotParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir)};
  }
};

struct TaskReplaceAllParams {
  std::string storageDir;
  // Keeps one entry for each element of the request, nulls included: [{"id": "a"}, null] gives two
  // entries, the second empty. Code that walks the list must test an entry before using it.
  std::vector<TaskListEntry> tasks;

  static constexpr auto fields() {
    using R = TaskReplaceAllParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("tasks", &R::tasks)};
  }
};

struct TaskCreateParams {
  std::string storageDir;
  std::string workspaceRoot;
  std::string baseBranch;
  std::string currentTeamId;
  std::string clientId;
  // A free object whose JSON value is passed to the library, unlike the text records of
  // TaskReplaceAllParams. Its members are not checked by this record.
  FreeObject task;

  static constexpr auto fields() {
    using R = TaskCreateParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("baseBranch", &R::baseBranch),
                        field("currentTeamId", &R::currentTeamId),
                        field("clientId", &R::clientId),
                        field("task", &R::task)};
  }
};

// Has no `taskId`, because the handler passes just the directory and the object.
struct TaskUpdateParams {
  std::string storageDir;
  FreeObject task;

  static constexpr auto fields() {
    using R = TaskUpdateParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("task", &R::task)};
  }
};

// Needs the workspace as well as the storage directory, since the library's delete is given both.
struct TaskDeleteParams {
  std::string storageDir;
  std::string workspaceRoot;
  std::string taskId;

  static constexpr auto fields() {
    using R = TaskDeleteParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("taskId", &R::taskId)};
  }
};

// Claim, unclaim, start and deactivate decode straight into the lifecycle's own request.
using TaskLifecycleParams = tasks::TaskLifecycleRequest;

// `branch` and `baseBranch` are both strings and sit side by side; the handler passes them in this
// order.
struct TaskBranchInfoParams {
  std::string storageDir;
  std::string workspaceRoot;
  std::string taskId;
  std::string branch;
  std::string baseBranch;

  static constexpr auto fields() {
    using R = TaskBranchInfoParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("taskId", &R::taskId),
                        field("branch", &R::branch),
                        field("baseBranch", &R::baseBranch)};
  }
};

// `fetch` unset (absent or null) reads as true in the pull engine.
struct TaskSyncParams {
  std::string workspaceRoot;
  std::string oursBranch;
  std::string theirsBranch;
  // Optional so that unset can read as true; a plain bool starting at false would turn fetching
  // off for callers that leave it out. Pass it on as it is, or test for presence first.
  std::optional<bool> fetch;
  std::string stashMessage;

  static constexpr auto fields() {
    using R = TaskSyncParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("oursBranch", &R::oursBranch),
                        field("theirsBranch", &R::theirsBranch),
                        field("fetch", &R::fetch),
                        field("stashMessage", &R::stashMessage)};
  }
};

struct TaskIntegrateParams {
  std::string storageDir;
  std::string workspaceRoot;
  std::string taskId;
  std::string baseBranch;
  // A plain bool, unlike `fetch`, so a request that leaves it out is the same as one that sends
  // false.
  bool propagate = false;

  static constexpr auto fields() {
    using R = TaskIntegrateParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("taskId", &R::taskId),
                        field("baseBranch", &R::baseBranch),
                        field("propagate", &R::propagate)};
  }
};

// The separate request for propagation. The task is named `integratedTaskId` here, so the
// parameters of an integrate request cannot be sent again unchanged.
struct TaskPropagateParams {
  std::string storageDir;
  std::string workspaceRoot;
  std::string integratedTaskId;
  std::string baseBranch;

  static constexpr auto fields() {
    using R = TaskPropagateParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("integratedTaskId", &R::integratedTaskId),
                        field("baseBranch", &R::baseBranch)};
  }
};

struct TaskSnatchParams {
  std::string storageDir;
  std::string workspaceRoot;
  std::string taskId;
  std::string currentTaskBranch;
  std::string sourceBranch;
  // Plain text as far as this record goes: an unknown method is not refused while decoding, so the
  // check is left to the code that uses it.
  std::string method;
  // Not optional, so a missing list and [] look alike to the handler.
  std::vector<std::string> sourceCommits;

  static constexpr auto fields() {
    using R = TaskSnatchParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("taskId", &R::taskId),
                        field("currentTaskBranch", &R::currentTaskBranch),
                        field("sourceBranch", &R::sourceBranch),
                        field("method", &R::method),
                        field("sourceCommits", &R::sourceCommits)};
  }
};

// Describes a conflict to be logged. `operation` comes before `taskId` here and in the library
// call, while TaskConflictQueryParams and its call have them the other way round. Both are
// strings, so a swap would compile.
struct TaskRecordConflictParams {
  std::string storageDir;
  std::string operation;
  std::string taskId;
  std::string sourceBranch;
  std::string targetBranch;
  std::string error;
  std::vector<std::string> conflictFiles;

  static constexpr auto fields() {
    using R = TaskRecordConflictParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("operation", &R::operation),
                        field("taskId", &R::taskId),
                        field("sourceBranch", &R::sourceBranch),
                        field("targetBranch", &R::targetBranch),
                        field("error", &R::error),
                        field("conflictFiles", &R::conflictFiles)};
  }
};

// Picks records from the log by task and operation. Both are plain strings, so a filter that is
// left out arrives as "".
struct TaskConflictQueryParams {
  std::string storageDir;
  std::string taskId;
  std::string operation;

  static constexpr auto fields() {
    using R = TaskConflictQueryParams;
    using json::field;
    return json::Fields{field("storageDir", &R::storageDir),
                        field("taskId", &R::taskId),
                        field("operation", &R::operation)};
  }
};

// Has no `storageDir`: the snapshot is worked out from a file, its workspace and a baseline, with
// the hunks supplied by the tracker through the handler.
struct ClassificationSnapshotParams {
  std::string filePath;
  std::string workspaceRoot;
  std::string baselineCommit;

  static constexpr auto fields() {
    using R = ClassificationSnapshotParams;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("workspaceRoot", &R::workspaceRoot),
                        field("baselineCommit", &R::baselineCommit)};
  }
};

}  // namespace rerev::rpc

namespace rerev::json {

// Tells the stream decoder how to fill one element of the task list, with one function for each
// kind of JSON value. `t` is the address of the TaskListEntry as a void pointer, so the cast in
// `takeText` must name exactly that type.
template <>
struct SlotTraits<rpc::TaskListEntry> {
  // The shared way out for values that are neither an object nor null. It reports a type error
  // with the decoder's current path and leaves the slot untouched. The unnamed pointer is there so
  // that the function can also serve as the callback of `buildValue`.
  static void notAnObject(void*, Value&& v, StreamDecoder& d) {
    d.fail(typeError(v, "object", d.path()));
  }
  // Called with the text of an object; the assignment makes the optional hold a record.
  static void takeText(void* t, TextBuilder& text, StreamDecoder&) {
    *static_cast<rpc::TaskListEntry*>(t) = tasks::TaskRecord::fromText(text);
  }
  // Null writes nothing, so a fresh element stays empty. A number such as 5 is turned into a Value
  // and fails through `notAnObject`.
  static void scalar(void* t, const Scalar& s, StreamDecoder& d) {
    if (s.kind != Scalar::kNull) notAnObject(t, stream_detail::scalarValue(s, false), d);
  }
  // An object goes down the text path and never becomes a Value tree here, which matters for lists
  // of megabytes.
  static void object(void* t, StreamDecoder& d) { d.buildText(t, true, &takeText, false); }
  // An array is an error, but it is still read into a Value first, so that `notAnObject` has a
  // value to report.
  static void array(void* t, StreamDecoder& d) { d.buildValue(t, false, &notAnObject, true); }
  // The order is scalar, object, array. The last two have the same signature, so swapping them
  // would compile and refuse objects.
  static constexpr SlotOps kOps{&scalar, &object, &array};
};

}  // namespace rerev::json
