/*
 * Gives the merge requests their shape as plain structs, each with a static fields() list that
 * pairs a JSON key with a member pointer. A decoder fills a record through that list, and the
 * handlers in handlers_merge.h then take it by const reference. Small records are built into
 * larger ones: a room scope sits in a room file, which sits in the requests about one file. A
 * member and its entry in fields() must change together, since the struct alone tells the JSON
 * side nothing. No record checks its values, and null params pass decodeParams as an empty record,
 * so empty texts and zero lines can reach an operation.
 */
#pragma once
// Parameter records of the sync-policy, structured-sync and zenkable-file handlers.
#include <cstdint>
#include <string>
#include <vector>

#include "common/record.h"

namespace rerev::rpc {

// A workspace and one file in it.
struct WorkspaceFileParams {
  // Four request names are aliases of this struct at the end of the namespace, so a member added
  // here appears in all four requests.
  std::string workspaceRoot;
  std::string filePath;

  // Holds only keys and member pointers, no data, so it needs no instance and can be evaluated at
  // compile time. The key text is the wire name: renaming the C++ member is free, but changing the
  // string breaks the callers that send it.
  static constexpr auto fields() {
    using R = WorkspaceFileParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("filePath", &R::filePath)};
  }
};

// Carries four whole texts by value next to the file's identity. They all have the same type, so
// swapping two member pointers in fields() would still compile and would silently exchange, say,
// ours and theirs.
struct ApplyZenkableValueRulesParams {
  std::string workspaceRoot;
  std::string filePath;
  std::string currentText;
  std::string baseText;
  std::string oursText;
  std::string theirsText;

  static constexpr auto fields() {
    using R = ApplyZenkableValueRulesParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("filePath", &R::filePath),
                        field("currentText", &R::currentText),
                        field("baseText", &R::baseText),
                        field("oursText", &R::oursText),
                        field("theirsText", &R::theirsText)};
  }
};

// One record serves both directions: `paused` true asks for the pause and false for its end.
// Because the flag starts as false, a record that stays empty asks for no pause.
struct SetStructuredSyncPauseParams {
  std::string workspaceRoot;
  std::string filePath;
  bool paused = false;
  std::string holderClientId;

  static constexpr auto fields() {
    using R = SetStructuredSyncPauseParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("filePath", &R::filePath),
                        field("paused", &R::paused),
                        field("holderClientId", &R::holderClientId)};
  }
};

// Has no decision id, unlike the record that resolves a decision: this one names only the file and
// the client that claims it.
struct BinaryReplaceDecisionParams {
  std::string workspaceRoot;
  std::string filePath;
  std::string holderClientId;

  static constexpr auto fields() {
    using R = BinaryReplaceDecisionParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("filePath", &R::filePath),
                        field("holderClientId", &R::holderClientId)};
  }
};

// Adds to the claim's three members the decision it refers to and the side that wins.
struct ResolveBinaryReplaceDecisionParams {
  std::string workspaceRoot;
  std::string filePath;
  std::string decisionId;
  // A free text and not an enum, so the record accepts any string here. Judging the value is left
  // to the operation, whose error becomes the call's.
  std::string winner;
  std::string holderClientId;

  static constexpr auto fields() {
    using R = ResolveBinaryReplaceDecisionParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("filePath", &R::filePath),
                        field("decisionId", &R::decisionId),
                        field("winner", &R::winner),
                        field("holderClientId", &R::holderClientId)};
  }
};

// A room's repository in a workspace: the scope of the zenkable-file records.
struct RoomScopeParams {
  // Shared by value through RoomFileParams and directly by the batch and remote update records. A
  // change to these three members therefore reaches every room-scoped request in this header.
  std::string workspaceRoot;
  std::string roomKey;
  std::string repoId;

  static constexpr auto fields() {
    using R = RoomScopeParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("roomKey", &R::roomKey),
                        field("repoId", &R::repoId)};
  }
};

// A file of a room's repository in a workspace.
struct RoomFileParams {
  // Marked kEmbed in fields(), where `filePath` is a plain member. In C++ the scope is still a
  // nested struct, so handlers read p.scope.roomKey, or p.file.scope.roomKey in a record that
  // holds a RoomFileParams.
  RoomScopeParams scope;
  std::string filePath;

  static constexpr auto fields() {
    using R = RoomFileParams;
    using json::field;
    return json::Fields{field("scope", &R::scope, json::kEmbed), field("filePath", &R::filePath)};
  }
};

// Who changes a zenkable file: the audit's actor and the asking client.
struct ZenkableActorParams {
  // Two separate identities, both plain texts. The record does not require them to be equal or
  // even filled in.
  std::string actorId;
  std::string clientId;

  static constexpr auto fields() {
    using R = ZenkableActorParams;
    using json::field;
    return json::Fields{field("actorId", &R::actorId), field("clientId", &R::clientId)};
  }
};

// Sets the state of one baseline line. `enabled` starts as false, so a record without that value
// switches the line off and not on.
struct SetAutoAdoptParams {
  RoomFileParams file;
  int64_t baselineLine = 0;
  bool enabled = false;
  ZenkableActorParams actor;

  static constexpr auto fields() {
    using R = SetAutoAdoptParams;
    using json::field;
    return json::Fields{field("file", &R::file, json::kEmbed),
                        field("baselineLine", &R::baselineLine),
                        field("enabled", &R::enabled),
                        field("actor", &R::actor, json::kEmbed)};
  }
};

// The range form of SetAutoAdoptParams, with a start and an end in place of the single line.
struct SetAutoAdoptRangeParams {
  RoomFileParams file;
  // Nothing here orders the two ends: a start of 9 with an end of 4 decodes as well as 4 to 9, and
  // an untouched record holds 0 and 0.
  int64_t baselineStart = 0;
  int64_t baselineEnd = 0;
  bool enabled = false;
  ZenkableActorParams actor;

  static constexpr auto fields() {
    using R = SetAutoAdoptRangeParams;
    using json::field;
    return json::Fields{field("file", &R::file, json::kEmbed),
                        field("baselineStart", &R::baselineStart),
                        field("baselineEnd", &R::baselineEnd),
                        field("enabled", &R::enabled),
                        field("actor", &R::actor, json::kEmbed)};
  }
};

// Carries no line at all, so the request speaks for the file as a whole.
struct SetAutoAdoptFileParams {
  RoomFileParams file;
  bool enabled = false;
  ZenkableActorParams actor;

  static constexpr auto fields() {
    using R = SetAutoAdoptFileParams;
    using json::field;
    return json::Fields{field("file", &R::file, json::kEmbed),
                        field("enabled", &R::enabled),
                        field("actor", &R::actor, json::kEmbed)};
  }
};

// Has no `enabled` flag: the request can only ask for the pause of one line, not for its end.
struct PauseAutoAdoptParams {
  RoomFileParams file;
  int64_t baselineLine = 0;
  ZenkableActorParams actor;

  static constexpr auto fields() {
    using R = PauseAutoAdoptParams;
    using json::field;
    return json::Fields{field("file", &R::file, json::kEmbed),
                        field("baselineLine", &R::baselineLine),
                        field("actor", &R::actor, json::kEmbed)};
  }
};

// A baseline range of an auto-adopt plan request.
struct AutoAdoptPlanRange {
  // The keys carry the `baseline` prefix here, while AutoAdoptPlanContent uses bare `start` and
  // `end`. The two structs are not interchangeable, even though both describe a range.
  int64_t baselineStart = 0;
  int64_t baselineEnd = 0;
  std::string changeKind;

  static constexpr auto fields() {
    using R = AutoAdoptPlanRange;
    using json::field;
    return json::Fields{field("baselineStart", &R::baselineStart),
                        field("baselineEnd", &R::baselineEnd),
                        field("changeKind", &R::changeKind)};
  }
};

// A content range of an auto-adopt plan request.
struct AutoAdoptPlanContent {
  int64_t start = 0;
  int64_t end = 0;
  // The text travels with its range. The record does not compare the number of lines in it with
  // `start` and `end`.
  std::string content;
  std::string changeKind;

  static constexpr auto fields() {
    using R = AutoAdoptPlanContent;
    using json::field;
    return json::Fields{field("start", &R::start),
                        field("end", &R::end),
                        field("content", &R::content),
                        field("changeKind", &R::changeKind)};
  }
};

// Two independent lists for one file. Nothing in the record ties their lengths or their order
// together, and either may be empty.
struct PlanAutoAdoptParams {
  RoomFileParams file;
  std::vector<AutoAdoptPlanRange> ranges;
  std::vector<AutoAdoptPlanContent> content;

  static constexpr auto fields() {
    using R = PlanAutoAdoptParams;
    using json::field;
    return json::Fields{field("file", &R::file, json::kEmbed),
                        field("ranges", &R::ranges),
                        field("content", &R::content)};
  }
};

// `baselineLine` is accepted and not used.
struct GetAutoAdoptStatusParams {
  RoomFileParams file;
  // Kept in the record and in fields() so that the key stays part of the request's shape.
  int64_t baselineLine = 0;

  static constexpr auto fields() {
    using R = GetAutoAdoptStatusParams;
    using json::field;
    return json::Fields{field("file", &R::file, json::kEmbed), field("baselineLine", &R::baselineLine)};
  }
};

// `baselineLines` is accepted and not used.
struct AutoAdoptCoverageParams {
  RoomFileParams file;
  std::vector<int64_t> baselineLines;

  static constexpr auto fields() {
    using R = AutoAdoptCoverageParams;
    using json::field;
    return json::Fields{field("file", &R::file, json::kEmbed), field("baselineLines", &R::baselineLines)};
  }
};

// Takes the scope once and many paths, in place of a list of RoomFileParams, so one batch cannot
// span two rooms or repositories. The list may be empty or hold the same path twice; the record
// filters neither.
struct AddFileLevelAutoAdoptIfMissingBatchParams {
  RoomScopeParams scope;
  std::vector<std::string> filePaths;

  static constexpr auto fields() {
    using R = AddFileLevelAutoAdoptIfMissingBatchParams;
    using json::field;
    return json::Fields{field("scope", &R::scope, json::kEmbed), field("filePaths", &R::filePaths)};
  }
};

// One zenkable-file entry as a remote update carries it.
struct ZenkableFileState {
  // The four members are marked kOmitEmpty, which no other record in this header uses. An
  // `enabled` of false is also the member's starting value, so an entry cannot tell a stated false
  // from a missing one.
  std::string filePath;
  bool enabled = false;
  std::string source;
  std::string action;

  static constexpr auto fields() {
    using R = ZenkableFileState;
    using json::field;
    return json::Fields{field("filePath", &R::filePath, json::kOmitEmpty),
                        field("enabled", &R::enabled, json::kOmitEmpty),
                        field("source", &R::source, json::kOmitEmpty),
                        field("action", &R::action, json::kOmitEmpty)};
  }
};

// There are two actions here: the update's own and the one inside `entry`. `entry` is a plain
// member and not marked kEmbed, which keeps the two `action` keys on different levels.
struct ApplyRemoteAutoAdoptUpdateParams {
  RoomScopeParams scope;
  ZenkableFileState entry;
  std::string action;

  static constexpr auto fields() {
    using R = ApplyRemoteAutoAdoptUpdateParams;
    using json::field;
    return json::Fields{field("scope", &R::scope, json::kEmbed),
                        field("entry", &R::entry),
                        field("action", &R::action)};
  }
};

// Records that share one shape.
using GetPathPolicyForFileParams = WorkspaceFileParams;
using IsWholeFileZenkableStructuredFileParams = WorkspaceFileParams;
using IsImplicitWholeFileStructuredSyncParams = WorkspaceFileParams;
using StructuredSyncStateParams = WorkspaceFileParams;
using GetZenkableStateParams = RoomFileParams;
using GetAutoAdoptFileStatusParams = RoomFileParams;

// Merge analysis between two branches; checked and trimmed by nobody but git.
struct AnalyzeMergeParams {
  // The two branches are both plain texts, so their order in fields() and in the struct should
  // stay easy to compare: a swap would compile and reverse the sides of the analysis.
  std::string workspaceRoot;
  std::string oursBranch;
  std::string theirsBranch;

  static constexpr auto fields() {
    using R = AnalyzeMergeParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("oursBranch", &R::oursBranch),
                        field("theirsBranch", &R::theirsBranch)};
  }
};

}  // namespace rerev::rpc
