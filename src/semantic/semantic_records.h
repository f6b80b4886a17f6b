/*
 * Each record lists its JSON members in fields(), which pairs a name with a member pointer for the
 * json functions to walk. A run's input carries tasks and config; its result gathers conflicts, a
 * status per task, the knowledge tree and the graph, all held by value. The report writer encodes
 * that result, and the tip reads parts of the tree back, so the names in the tables are a file
 * format as well as code.
 */
#pragma once
// The records of the semantic analysis: what a run takes, the conflicts and task
// statuses it finds, the whole result, the preflight answer, the knowledge tree, the
// dependency graph and the export answer. Plain records; the runtime and the builders
// give them their meaning.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"

namespace rerev::semantic {

// A file a task owns; only the path counts.
struct SemanticTaskRange {
  // May come in any spelling: the knowledge tree normalises it first and skips one that leaves
  // nothing.
  std::string filePath;

  // The table is separate from the members: a member added above but not here would be missing
  // from the JSON.
  static constexpr auto fields() {
    using R = SemanticTaskRange;
    return json::Fields{json::field("filePath", &R::filePath)};
  }
};

// A task as the analysis sees it.
struct SemanticTaskSnapshot {
  // The tree passes owner ids through uniqueStrings, and so through the path rule: an id with
  // blanks around it is listed there without them.
  std::string id;
  // May be blank; the tree then shows the id in its place.
  std::string title;
  std::vector<SemanticTaskRange> fileRanges;
  std::vector<SemanticTaskRange> scopeRanges;

  static constexpr auto fields() {
    using R = SemanticTaskSnapshot;
    using json::field;
    return json::Fields{field("id", &R::id), field("title", &R::title),
                        field("fileRanges", &R::fileRanges, json::kOmitEmpty),
                        field("scopeRanges", &R::scopeRanges, json::kOmitEmpty)};
  }
};

// The task list of a request: an absent or null list stays apart from an empty one,
// because the snapshot file records it as it came.
using SemanticTaskList = std::optional<std::vector<SemanticTaskSnapshot>>;

// Severities the run knows; any other text counts as informational.
inline constexpr std::string_view kSeverityCritical = "critical";
// With critical and the informational rest, these texts match the four counters of
// SemanticConflictCounts.
inline constexpr std::string_view kSeverityBreaking = "breaking";
inline constexpr std::string_view kSeverityWarning = "warning";

// One severity covers the whole disallow list, so entries that need different severities take
// separate rules with the same `from`.
struct SemanticArchitectureRule {
  std::string from;
  std::vector<std::string> disallow;
  std::string severity;

  static constexpr auto fields() {
    using R = SemanticArchitectureRule;
    using json::field;
    return json::Fields{field("from", &R::from), field("disallow", &R::disallow),
                        field("severity", &R::severity, json::kOmitEmpty)};
  }
};

// Shared by the full run and the preflight, so a setting added here reaches the parameters of
// both.
struct SemanticEngineConfig {
  int64_t maxDependencyDepth = 0;
  std::vector<std::string> blockOnSeverities;
  std::vector<SemanticArchitectureRule> architectureRules;

  static constexpr auto fields() {
    using R = SemanticEngineConfig;
    using json::field;
    return json::Fields{field("maxDependencyDepth", &R::maxDependencyDepth),
                        field("blockOnSeverities", &R::blockOnSeverities),
                        field("architectureRules", &R::architectureRules, json::kOmitEmpty)};
  }
};

// The parameters of an analysis run; `mode` is copied into the result and changes
// nothing else.
struct SemanticAnalysisInput {
  // The report writer takes an empty root as the working directory.
  std::string workspaceRoot;
  SemanticTaskList tasks;
  SemanticEngineConfig config;
  std::string mode;
  std::string targetTaskId;
  std::vector<std::string> changedFiles;

  static constexpr auto fields() {
    using R = SemanticAnalysisInput;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("tasks", &R::tasks),
                        field("config", &R::config),
                        field("mode", &R::mode),
                        field("targetTaskId", &R::targetTaskId, json::kOmitEmpty),
                        field("changedFiles", &R::changedFiles, json::kOmitEmpty)};
  }
};

// Carries the same root, tasks and config as SemanticAnalysisInput, but names a single task and
// has no mode or list of changed files.
struct SemanticPreflightParams {
  std::string workspaceRoot;
  std::string taskId;
  SemanticTaskList tasks;
  SemanticEngineConfig config;

  static constexpr auto fields() {
    using R = SemanticPreflightParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot), field("taskId", &R::taskId),
                        field("tasks", &R::tasks), field("config", &R::config)};
  }
};

// Either line number left at zero is marked for omission, so a location can name a file alone.
struct SemanticConflictLocation {
  std::string filePath;
  int64_t startLine = 0;
  int64_t endLine = 0;

  static constexpr auto fields() {
    using R = SemanticConflictLocation;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("startLine", &R::startLine, json::kOmitEmpty),
                        field("endLine", &R::endLine, json::kOmitEmpty)};
  }
};

// The four texts below are values for SemanticConflict::conflictKind. That field is a plain
// string, so nothing in the record holds it to this set.
inline constexpr std::string_view kConflictSignatureChanged = "signature_changed";
inline constexpr std::string_view kConflictExportRemoved = "module_export_removed";
inline constexpr std::string_view kConflictCircular = "circular_dependency";
inline constexpr std::string_view kConflictArchitecture = "architecture_violation";

struct SemanticConflict {
  std::string taskId;
  std::string conflictKind;
  std::string severity;
  // Can be empty, and is then marked for omission, unlike the task, kind, severity and title,
  // which are written in any case.
  std::string symbolKey;
  std::string title;
  std::vector<std::string> affectedFiles;
  std::vector<SemanticConflictLocation> affectedLocations;
  std::vector<std::string> impactedTasks;

  static constexpr auto fields() {
    using R = SemanticConflict;
    using json::field;
    return json::Fields{field("taskId", &R::taskId),
                        field("conflictKind", &R::conflictKind),
                        field("severity", &R::severity),
                        field("symbolKey", &R::symbolKey, json::kOmitEmpty),
                        field("title", &R::title),
                        field("affectedFiles", &R::affectedFiles, json::kOmitEmpty),
                        field("affectedLocations", &R::affectedLocations, json::kOmitEmpty),
                        field("impactedTasks", &R::impactedTasks, json::kOmitEmpty)};
  }
};

struct SemanticConflictCounts {
  int64_t informational = 0;
  int64_t warning = 0;
  int64_t breaking = 0;
  int64_t critical = 0;

  // Used as the conflict count of a task leaf in the knowledge tree: 2 informational, 1 warning
  // and 1 critical give 4. It is not in fields(), so a reader of the JSON adds the counters up
  // itself. A counter for a further severity has to be added here too, or the tree would count too
  // few.
  int64_t total() const { return informational + warning + breaking + critical; }

  static constexpr auto fields() {
    using R = SemanticConflictCounts;
    using json::field;
    // None of the counters is marked for omission, so a zero is written out as well.
    return json::Fields{field("informational", &R::informational), field("warning", &R::warning),
                        field("breaking", &R::breaking), field("critical", &R::critical)};
  }
};

// A default-made status serves the knowledge tree as the status of a task that has none, so the
// defaults have to go on meaning "nothing found".
struct SemanticTaskStatus {
  // The Markdown summary and the knowledge tree go by the key of the status map, not by this
  // member.
  std::string taskId;
  std::string semanticStatus;
  std::string architectureStatus;
  SemanticConflictCounts semanticConflictCounts;
  int64_t semanticLastAnalyzedAt = 0;
  std::vector<std::string> semanticBlockedReasons;
  // Copied as it is to the task's leaf in the tree; the module above holds the normalised union
  // over its owners.
  std::vector<std::string> semanticImpactedTasks;
  std::string semanticRunId;

  static constexpr auto fields() {
    using R = SemanticTaskStatus;
    using json::field;
    return json::Fields{field("taskId", &R::taskId),
                        field("semanticStatus", &R::semanticStatus),
                        field("architectureStatus", &R::architectureStatus),
                        field("semanticConflictCounts", &R::semanticConflictCounts),
                        field("semanticLastAnalyzedAt", &R::semanticLastAnalyzedAt),
                        field("semanticBlockedReasons", &R::semanticBlockedReasons, json::kOmitEmpty),
                        field("semanticImpactedTasks", &R::semanticImpactedTasks, json::kOmitEmpty),
                        field("semanticRunId", &R::semanticRunId, json::kOmitEmpty)};
  }
};

// One type serves all three levels, and `kind` tells which members are filled. A folder has just
// id, kind, title and children. A module adds the path, owners, zone, cycle flag, import degree
// and counts. A task leaf has its task, impacted tasks and conflict count, and names its file only
// inside the id.
struct SemanticKnowledgeTreeNode {
  // Prefixed by kind, as in "folder:src", "module:src/a.cpp" and "task:t1:src/a.cpp", so a folder
  // and a module of the same name stay apart.
  std::string id;
  std::string kind;
  std::string title;
  std::string filePath;
  // All owners on a module, the one task on a leaf, empty on a folder.
  std::vector<std::string> taskIds;
  std::vector<std::string> impactedTaskIds;
  // A module holds the sum of its leaves, so leaves with 2 and 3 give 5. The folder above stays at
  // 0: the sum is not carried further up.
  int64_t conflictCount = 0;
  bool cycleMembership = false;
  std::string architectureZone;
  // Stays 0 for a module that the import degrees do not list, and on folders and leaves.
  int64_t importDegree = 0;
  // Held by value, so moving a node moves its whole subtree. A vector may name the still
  // incomplete type here, which a plain member could not.
  std::vector<SemanticKnowledgeTreeNode> children;

  static constexpr auto fields() {
    using R = SemanticKnowledgeTreeNode;
    using json::field;
    using json::kOmitEmpty;
    // KnowledgeTreeNode reads kind, title, filePath, taskIds, impactedTaskIds and children back
    // from the report, so renaming one of them here means renaming it there.
    return json::Fields{field("id", &R::id),
                        field("kind", &R::kind),
                        field("title", &R::title),
                        field("filePath", &R::filePath, kOmitEmpty),
                        field("taskIds", &R::taskIds, kOmitEmpty),
                        field("impactedTaskIds", &R::impactedTaskIds, kOmitEmpty),
                        field("conflictCount", &R::conflictCount, kOmitEmpty),
                        field("cycleMembership", &R::cycleMembership, kOmitEmpty),
                        field("architectureZone", &R::architectureZone, kOmitEmpty),
                        field("importDegree", &R::importDegree, kOmitEmpty),
                        field("children", &R::children, kOmitEmpty)};
  }
};

struct SemanticKnowledgeTreeSummary {
  std::string exportKind;
  // Holds integers under sorted keys: folderCount, indexedFileCount, moduleCount and taskCount, as
  // semanticKnowledgeTree fills it.
  std::map<std::string, int64_t> metadata;
  // The top level holds folders, in byte order of their zones.
  std::vector<SemanticKnowledgeTreeNode> tree;

  static constexpr auto fields() {
    using R = SemanticKnowledgeTreeSummary;
    using json::field;
    return json::Fields{field("exportKind", &R::exportKind, json::kOmitEmpty),
                        field("metadata", &R::metadata, json::kOmitEmpty),
                        field("tree", &R::tree, json::kOmitEmpty)};
  }
};

// Much the same data as a tree node but laid out flat, with a parentId in place of nested
// children.
struct SemanticGraphNode {
  std::string id;
  std::string kind;
  std::string label;
  std::string filePath;
  std::vector<std::string> taskIds;
  std::vector<std::string> impactedTaskIds;
  int64_t conflictCount = 0;
  int64_t importDegree = 0;
  bool cycleMembership = false;
  std::string parentId;

  // Compares every member, including one added later. Text kept for a node can stand for an equal
  // node only as long as equality covers everything fields() writes.
  bool operator==(const SemanticGraphNode&) const = default;

  static constexpr auto fields() {
    using R = SemanticGraphNode;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("id", &R::id),
                        field("kind", &R::kind),
                        field("label", &R::label),
                        field("filePath", &R::filePath, kOmitEmpty),
                        field("taskIds", &R::taskIds, kOmitEmpty),
                        field("impactedTaskIds", &R::impactedTaskIds, kOmitEmpty),
                        field("conflictCount", &R::conflictCount, kOmitEmpty),
                        field("importDegree", &R::importDegree, kOmitEmpty),
                        field("cycleMembership", &R::cycleMembership, kOmitEmpty),
                        field("parentId", &R::parentId, kOmitEmpty)};
  }
};

// Nothing in the record ties `from` and `to` to existing nodes; whoever builds the graph has to
// see to that.
struct SemanticGraphEdge {
  std::string id;
  std::string from;
  std::string to;
  std::string kind;

  // Direction counts: an edge from a to b does not equal one from b to a.
  bool operator==(const SemanticGraphEdge&) const = default;

  static constexpr auto fields() {
    using R = SemanticGraphEdge;
    using json::field;
    return json::Fields{field("id", &R::id), field("from", &R::from), field("to", &R::to),
                        field("kind", &R::kind)};
  }
};

// Written twice, as the last member of the report and as a file of its own. While the report's
// head is encoded, the graph is moved out and a default-made one put in its place, so it has to
// stay movable and default-constructible.
struct SemanticGraphSnapshot {
  std::vector<SemanticGraphNode> nodes;
  std::vector<SemanticGraphEdge> edges;
  // Kept beside the result's own generatedAt, because the graph file is written without the rest
  // of the result.
  int64_t generatedAt = 0;

  static constexpr auto fields() {
    using R = SemanticGraphSnapshot;
    using json::field;
    return json::Fields{field("nodes", &R::nodes), field("edges", &R::edges),
                        field("generatedAt", &R::generatedAt)};
  }
};

struct SemanticAnalysisSummary {
  int64_t fileCount = 0;
  int64_t changedFileCount = 0;
  int64_t conflictCount = 0;
  int64_t cycleCount = 0;

  static constexpr auto fields() {
    using R = SemanticAnalysisSummary;
    using json::field;
    // All four are written even at zero.
    return json::Fields{field("fileCount", &R::fileCount), field("changedFileCount", &R::changedFileCount),
                        field("conflictCount", &R::conflictCount), field("cycleCount", &R::cycleCount)};
  }
};

// Where a scan stopped short of the whole workspace: it takes the first `fileLimit`
// source files in path order, and `firstPathLeftOut` is the first it left out (it and
// every source after it in path order were not analysed).
struct SemanticScanStop {
  int64_t fileLimit = 0;
  std::string firstPathLeftOut;

  static constexpr auto fields() {
    using R = SemanticScanStop;
    using json::field;
    return json::Fields{field("fileLimit", &R::fileLimit), field("firstPathLeftOut", &R::firstPathLeftOut)};
  }
};

// Each scanned path to the paths it imports.
using ImportGraph = std::map<std::string, std::vector<std::string>>;

struct SemanticAnalysisReport {
  std::vector<std::string> changedFiles;
  std::vector<std::vector<std::string>> cycles;
  // The sorted map gives the same graph the same member order in each report.
  ImportGraph importGraph;

  static constexpr auto fields() {
    using R = SemanticAnalysisReport;
    using json::field;
    return json::Fields{field("changedFiles", &R::changedFiles), field("cycles", &R::cycles),
                        field("importGraph", &R::importGraph)};
  }
};

// The writer borrows from this record while it works: the non-const overloads of
// semanticPersistArtifacts take the graph out for a time, so no other thread may read the result
// meanwhile.
struct SemanticAnalysisResult {
  std::string mode;
  std::string status;
  std::string architectureStatus;
  int64_t generatedAt = 0;
  SemanticAnalysisSummary summary;
  std::optional<SemanticScanStop> scanStoppedShort;  // none when the scan took the whole workspace
  SemanticAnalysisReport report;
  std::vector<SemanticConflict> conflicts;
  // Holds conflicts by value, apart from the list above, so a change to a conflict in one does not
  // show in the other.
  std::map<std::string, std::vector<SemanticConflict>> conflictsByTask;
  // The Markdown summary lists tasks in the order of this map, which is byte order: "t10" comes
  // before "t2".
  std::map<std::string, SemanticTaskStatus> taskStatuses;
  SemanticKnowledgeTreeSummary knowledgeTree;
  SemanticGraphSnapshot graph;

  static constexpr auto fields() {
    using R = SemanticAnalysisResult;
    using json::field;
    // The graph has to stay the last entry. semanticReportHead cuts the encoded text right after
    // the last "graph" key, and the writer then appends the graph's text and the closing brace, so
    // a member listed after it would be lost from the report.
    return json::Fields{field("mode", &R::mode),
                        field("status", &R::status),
                        field("architectureStatus", &R::architectureStatus),
                        field("generatedAt", &R::generatedAt),
                        field("summary", &R::summary),
                        field("scanStoppedShort", &R::scanStoppedShort, json::kOmitEmpty),
                        field("report", &R::report),
                        field("conflicts", &R::conflicts),
                        field("conflictsByTask", &R::conflictsByTask),
                        field("taskStatuses", &R::taskStatuses),
                        field("knowledgeTree", &R::knowledgeTree),
                        field("graph", &R::graph)};
  }
};

// Owns its status and conflicts, so it stays valid after the result they came from is gone.
struct SemanticPreflightResponse {
  SemanticTaskStatus taskStatus;
  std::vector<SemanticConflict> conflicts;
  std::string status;
  std::optional<SemanticScanStop> scanStoppedShort;  // the run's

  static constexpr auto fields() {
    using R = SemanticPreflightResponse;
    using json::field;
    return json::Fields{field("taskStatus", &R::taskStatus),
                        field("conflicts", &R::conflicts, json::kOmitEmpty),
                        field("status", &R::status),
                        field("scanStoppedShort", &R::scanStoppedShort, json::kOmitEmpty)};
  }
};

struct SemanticExportKnowledgeTreeParams {
  std::string workspaceRoot;
  // Becomes part of file names in the export: "t7" gives task-impact-t7.md and .html, an empty id
  // repository-map.md and .html. This is why an id with a path separator is refused.
  std::string taskId;

  static constexpr auto fields() {
    using R = SemanticExportKnowledgeTreeParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("taskId", &R::taskId, json::kOmitEmpty)};
  }
};

// The paths are joined to the workspace root as it was given, so a relative root gives relative
// paths.
struct SemanticExportResult {
  std::string markdownPath;
  std::string htmlPath;
  // The same file name for every task, so a later export replaces the graph of an earlier one,
  // while the summaries of different tasks stand side by side.
  std::string graphPath;

  static constexpr auto fields() {
    using R = SemanticExportResult;
    using json::field;
    return json::Fields{field("markdownPath", &R::markdownPath), field("htmlPath", &R::htmlPath),
                        field("graphPath", &R::graphPath)};
  }
};

}  // namespace rerev::semantic
