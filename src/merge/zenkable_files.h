#pragma once
// Zenkable files: files whose changes a room adopts automatically (auto-adopt). The
// registry keeps one row per repository, room and path in the table zenkable_files of
// the structured-sync database; whole-file structured files are zenkable without a
// row. Enabling is the only change ever stored: disable, pause and remove requests are
// answered as ignored (and audited when the database has an audit table).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "merge/path_policy.h"

namespace rerev::merge {

struct ZenkableFileState {
  std::string filePath;
  bool enabled = false;
  std::string source;  // "manual" or "structured_default"
  std::string action;  // "set" or "ignored"

  static constexpr auto fields() {
    using R = ZenkableFileState;
    using json::field;
    return json::Fields{field("filePath", &R::filePath), field("enabled", &R::enabled), field("source", &R::source),
                        field("action", &R::action, json::kOmitEmpty)};
  }
};

struct ZenkableState {
  bool wholeFile = false;
  std::vector<int64_t> lineBaselines;  // always empty

  static constexpr auto fields() {
    using R = ZenkableState;
    using json::field;
    return json::Fields{field("wholeFile", &R::wholeFile), field("lineBaselines", &R::lineBaselines)};
  }
};

struct AutoAdoptPlanRange {
  int64_t baselineStart = 0;
  int64_t baselineEnd = 0;
  std::string changeKind;
};

struct AutoAdoptPlanContent {
  int64_t start = 0;
  int64_t end = 0;
  std::string content;
  std::string changeKind;
};

struct AutoAdoptPlanDecision {
  int64_t baselineLine = 0;
  int64_t baselineEndLine = 0;
  std::string changeType;
  std::string changeContent;

  static constexpr auto fields() {
    using R = AutoAdoptPlanDecision;
    using json::field;
    return json::Fields{field("baselineLine", &R::baselineLine), field("baselineEndLine", &R::baselineEndLine),
                        field("changeType", &R::changeType), field("changeContent", &R::changeContent)};
  }
};

struct AutoAdoptPlanResult {
  bool suppressBroadcast = false;
  std::vector<AutoAdoptPlanDecision> adoptions;

  static constexpr auto fields() {
    using R = AutoAdoptPlanResult;
    using json::field;
    return json::Fields{field("suppressBroadcast", &R::suppressBroadcast), field("adoptions", &R::adoptions)};
  }
};

// Where a request lands: the workspace, the room (blank: the root's folder name) and
// the repository id (blank: derived from the room).
struct ZenkableScope {
  std::string workspaceRoot;
  std::string roomKey;
  std::string repoId;
};

// The room key trimmed, else the last element of the cleaned root ("." for none).
std::string defaultRoomKey(std::string_view workspaceRoot, std::string_view roomKey);

// Whole-file structured files at once; otherwise the stored row. Every failure reads
// as false.
bool isZenkableFileEnabled(const Context& ctx, PathPolicies& policies, const ZenkableScope& scope,
                           std::string_view filePath);
// The stored row alone, as for a file that is not whole-file structured: the line merge
// asks this, since a structured file that reaches it is merged as text is merged.
bool isZenkableFileRegistered(const Context& ctx, const ZenkableScope& scope, std::string_view filePath);

// Enables the file (or answers a disable as ignored). Fails with "file path is
// required" and "unable to resolve repo_id for room %q".
Result<ZenkableFileState> setZenkableFile(const Context& ctx, PathPolicies& policies, const ZenkableScope& scope,
                                          std::string_view filePath, bool enabled, std::string_view actorId,
                                          std::string_view clientId);

// Enables each path that is not enabled yet, in order; the count of files enabled.
// The first error stops the batch (files enabled before it stay enabled).
struct BatchOutcome {
  int64_t enabled = 0;
  std::optional<Error> error;
};
BatchOutcome addFileLevelAutoAdoptIfMissingBatch(const Context& ctx, PathPolicies& policies,
                                                 const ZenkableScope& scope, const std::vector<std::string>& filePaths,
                                                 std::string_view actorId, std::string_view clientId);

// A remote room's update: "remove" is a disable request, anything else enables the
// entry's path.
Status applyRemoteAutoAdoptUpdate(const Context& ctx, PathPolicies& policies, const ZenkableScope& scope,
                                  const ZenkableFileState& entry, std::string_view action);

// The adoptions of an enabled file's changed ranges.
AutoAdoptPlanResult planAutoAdopt(const Context& ctx, PathPolicies& policies, const ZenkableScope& scope,
                                  std::string_view filePath, const std::vector<AutoAdoptPlanRange>& ranges,
                                  const std::vector<AutoAdoptPlanContent>& content);

// "active" when the file is enabled, else none.
std::optional<std::string> getAutoAdoptFileStatus(const Context& ctx, PathPolicies& policies,
                                                  const ZenkableScope& scope, std::string_view filePath);

}  // namespace rerev::merge
