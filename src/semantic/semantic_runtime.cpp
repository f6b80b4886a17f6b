/*
 * Runs one analysis of a workspace and turns it into conflicts, task ratings and report files. The
 * scan yields an import graph and parsed exports; three passes over these append to one shared
 * conflict list, which is then rated per task and for the run. That order matters, because the
 * knowledge tree, the graph and the report text read the ratings. A mutex is held for the whole
 * run, and the remembered parses and last result are replaced only after the report files are
 * written, so a failed run leaves the next comparison's baseline alone.
 */
#include "semantic/semantic_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.h"
#include "common/env.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "semantic/dependency_graph.h"
#include "semantic/import_cycles.h"
#include "semantic/knowledge_tree.h"
#include "semantic/report_files.h"
#include "semantic/semantic_helpers.h"
#include "semantic/source_scan.h"
#include "semantic/task_ownership.h"

namespace rerev::semantic {
namespace {

// Looks up the normalised form of the path, so callers may pass any spelling that normalises
// alike. A path without owners yields a shared empty list rather than a new key. The reference
// points into the index, which must outlive it.
const std::vector<std::string>& ownersOf(const OwnershipIndex& index, const std::string& p) {
  static const std::vector<std::string> kNone;
  auto it = index.find(normalizeSemanticPath(p));
  return it == index.end() ? kNone : it->second;
}

// Export key -> signature hash; of two exports with one key the later one's stays.
std::map<std::string, std::string> exportHashes(const std::vector<SemanticExport>& exports) {
  // An ordered map, so the conflicts made by walking it come out in key order whatever the order
  // of the exports in the text.
  std::map<std::string, std::string> out;
  for (const auto& e : exports) out[e.key] = e.hash;
  return out;
}

// Blocked outranks warning: worst(true, true) is "blocked", worst(false, true) is "warning" and
// worst(false, false) is "pass".
std::string worst(bool blocked, bool warning) {
  if (blocked) return "blocked";
  if (warning) return "warning";
  return "pass";
}

// The reverse import index only serves the export comparison of changed files that
// have owners: it is built when the first of them needs it. Views into the import
// graph, which outlives the index. The importing paths are scanned paths, already in
// their normal form, so sorting and dropping repeats is the list rule.
class LazyReverseIndex {
 public:
  explicit LazyReverseIndex(const ImportGraph& graph) : graph_(graph) {}
  // The first call turns the graph round, file to targets becoming target to files, and later
  // calls return the same index. The graph must therefore be complete before the first call, since
  // files added afterwards would not show up.
  const ReverseImportIndex& get() {
    if (built_) return importers_;
    built_ = true;
    for (const auto& [file, targets] : graph_) {
      for (const auto& target : targets) importers_[target].push_back(file);
    }
    for (auto& [target, list] : importers_) {
      std::sort(list.begin(), list.end());
      // std::unique drops only neighbouring repeats, so the sort must come first.
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return importers_;
  }

 private:
  const ImportGraph& graph_;
  ReverseImportIndex importers_;
  // A flag of its own, because a graph without imports gives an empty index, and testing for
  // emptiness would rebuild it on each call.
  bool built_ = false;
};

using RememberedFiles = std::map<std::string, std::shared_ptr<const ParsedSource>>;

// The files the caller named, or else those whose text differs from the previous run's.
std::vector<std::string> changedPaths(const std::vector<std::string>& named, const std::vector<SemanticFile>& files,
                                      const RememberedFiles& remembered) {
  // Named files take precedence and switch the hash comparison off. It runs only when the
  // normalised list is empty.
  std::vector<std::string> changed = normalizeSemanticPaths(named);
  if (!changed.empty()) return changed;
  std::vector<std::string> differing;
  for (const auto& f : files) {
    auto it = remembered.find(f.path);
    // A path with no remembered parse counts as changed, so on a workspace's first run each
    // scanned file does. The end test must stay first, as it guards the dereference.
    if (it == remembered.end() || it->second->hash != f.hash()) differing.push_back(f.path);
  }
  return uniqueStrings(differing);
}

// Export changes of the changed files against the same workspace's previous run.
void addExportConflicts(const std::vector<SemanticFile>& files, const std::unordered_set<std::string>& changedSet,
                        const RememberedFiles& remembered, const OwnershipIndex& ownership,
                        const std::string& targetTaskId, LazyReverseIndex& reverseIndex, int64_t depth,
                        std::vector<SemanticConflict>& conflicts) {
  for (const auto& f : files) {
    if (!changedSet.contains(f.path)) continue;
    auto beforeFile = remembered.find(f.path);
    // A file the previous run did not see has no earlier exports to compare with, so it raises no
    // conflict.
    if (beforeFile == remembered.end()) continue;
    const auto before = exportHashes(beforeFile->second->exports);
    if (before.empty()) continue;
    std::vector<std::string> owners = ownersOf(ownership, f.path);
    // The target task is held to account for a changed file even when it does not own it.
    owners.push_back(targetTaskId);
    owners = uniqueStrings(owners);
    if (owners.empty()) continue;
    // Reached only by a changed file that had exports before and has an owner now, which keeps the
    // reverse index unbuilt in other runs. The answer depends on the file alone, so it is worked
    // out once and copied into each of its conflicts.
    const auto impacted = semanticImpactedTasks(f.path, reverseIndex.get(), ownership, depth);
    const auto now = exportHashes(f.exports());
    for (const auto& owner : owners) {
      // Walks the old exports, so a newly added one raises nothing. With a:h1 and b:h2 before and
      // a:h3 and c:h4 now, a has a changed signature, b is removed and c is passed over; two
      // owners make that four conflicts.
      for (const auto& [key, hash] : before) {
        auto it = now.find(key);
        if (it != now.end() && it->second == hash) continue;
        SemanticConflict c;
        c.taskId = owner;
        c.symbolKey = key;
        c.affectedFiles = {f.path};
        c.impactedTasks = impacted;
        if (it != now.end()) {
          int64_t line = 0;
          // The hash map carries no line numbers, so the line comes from the export list. The key
          // was found in the map built from that same list, so the search succeeds.
          for (const auto& e : f.exports()) {
            if (e.key == key) {
              line = e.line;
              break;
            }
          }
          c.conflictKind = kConflictSignatureChanged;
          c.severity = kSeverityBreaking;
          c.title = fmt::format("Signature changed for {} in {}", semanticKeyName(key), f.path);
          c.affectedLocations = {SemanticConflictLocation{f.path, line, line}};
        } else {
          c.conflictKind = kConflictExportRemoved;
          c.severity = kSeverityCritical;
          c.title = fmt::format("Removed export {} from {}", semanticKeyName(key), f.path);
          // A removed export has no place in the current text, so the location points at the
          // file's first line.
          c.affectedLocations = {SemanticConflictLocation{f.path, 1, 1}};
        }
        conflicts.push_back(std::move(c));
      }
    }
  }
}

// One warning per owner of a file on each import cycle.
void addCycleConflicts(const std::vector<std::vector<std::string>>& cycles, const OwnershipIndex& ownership,
                       std::vector<SemanticConflict>& conflicts) {
  for (const auto& cycle : cycles) {
    std::vector<std::string> owners;
    for (const auto& p : cycle) {
      const auto& list = ownersOf(ownership, p);
      owners.insert(owners.end(), list.begin(), list.end());
    }
    // A task owning several files of a cycle gets one conflict for it. If T1 owns two of the files
    // and T2 a third, two conflicts result, and both list T1 and T2 as impacted.
    owners = uniqueStrings(owners);
    for (const auto& owner : owners) {
      SemanticConflict c;
      c.taskId = owner;
      c.conflictKind = kConflictCircular;
      c.severity = kSeverityWarning;
      c.title = "Circular dependency detected: " + join(cycle, " -> ");
      c.affectedFiles = cycle;
      c.impactedTasks = owners;
      conflicts.push_back(std::move(c));
    }
  }
}

// An owned file under a rule's `from` that imports a path the rule disallows.
void addArchitectureConflicts(const ImportGraph& importGraph, const std::vector<SemanticArchitectureRule>& rules,
                              const OwnershipIndex& ownership, std::vector<SemanticConflict>& conflicts) {
  if (rules.empty()) return;
  for (const auto& [file, imports] : importGraph) {
    const auto& owners = ownersOf(ownership, file);
    // A conflict is addressed to a task, so an import from a file nobody owns is not reported.
    if (owners.empty()) continue;
    for (const auto& rule : rules) {
      if (!hasPrefix(file, normalizeSemanticPath(rule.from))) continue;
      for (const auto& target : imports) {
        // One matching prefix is enough, so a target under two disallowed prefixes still counts
        // once for this rule. A second rule that also matches adds its own conflict.
        bool violation = std::any_of(rule.disallow.begin(), rule.disallow.end(),
                                     [&](const std::string& d) { return hasPrefix(target, normalizeSemanticPath(d)); });
        if (!violation) continue;
        for (const auto& owner : owners) {
          SemanticConflict c;
          c.taskId = owner;
          c.conflictKind = kConflictArchitecture;
          // The rule's severity is passed on as written. Left empty it becomes breaking, which
          // blocks the task; a value rateTasks does not recognise is counted there as
          // informational.
          c.severity = rule.severity.empty() ? std::string(kSeverityBreaking) : rule.severity;
          c.title = fmt::format("Architecture violation: {} imports {}", file, target);
          c.affectedFiles = {file, target};
          c.impactedTasks = owners;
          conflicts.push_back(std::move(c));
        }
      }
    }
  }
}

// Each task's status and conflicts from the run's conflicts.
void rateTasks(const std::vector<SemanticTaskSnapshot>& tasks, const std::vector<SemanticConflict>& conflicts,
               const std::vector<std::string>& blockOnSeverities, int64_t now, SemanticAnalysisResult& result) {
  // Holds pointers into the conflict list, which must not grow or move while they are in use. A
  // conflict whose task is not among the run's tasks reaches no status, but it stays in the run's
  // full list.
  std::unordered_map<std::string, std::vector<const SemanticConflict*>> byTask;
  for (const auto& c : conflicts) byTask[c.taskId].push_back(&c);
  const std::set<std::string> blockOn(blockOnSeverities.begin(), blockOnSeverities.end());
  for (const auto& task : tasks) {
    SemanticTaskStatus status;
    status.taskId = task.id;
    std::vector<SemanticConflict> own;
    bool blocked = false, warned = false, architecture = false;
    std::vector<std::string> impacted;
    if (auto it = byTask.find(task.id); it != byTask.end()) {
      for (const SemanticConflict* c : it->second) {
        auto& counts = status.semanticConflictCounts;
        if (c->severity == kSeverityWarning) {
          ++counts.warning;
          warned = true;
        } else if (c->severity == kSeverityBreaking) {
          ++counts.breaking;
          blocked = true;
        } else if (c->severity == kSeverityCritical) {
          ++counts.critical;
          blocked = true;
        } else {
          ++counts.informational;
        }
        if (c->conflictKind == kConflictArchitecture) architecture = true;
        // The reasons follow the configured severities, while the blocked flag above follows
        // breaking and critical whatever the configuration says.
        if (blockOn.contains(c->severity)) status.semanticBlockedReasons.push_back(c->title);
        impacted.insert(impacted.end(), c->impactedTasks.begin(), c->impactedTasks.end());
        own.push_back(*c);
      }
    }
    status.semanticStatus = worst(blocked, warned);
    // An architecture conflict of any severity lifts this to at least "warning". The blocked flag
    // covers the task's conflicts of all kinds, so an architecture warning beside a removed export
    // gives "blocked".
    status.architectureStatus = architecture ? worst(blocked, true) : "pass";
    status.semanticLastAnalyzedAt = now;
    status.semanticImpactedTasks = uniqueStrings(impacted);
    result.taskStatuses[task.id] = std::move(status);
    result.conflictsByTask[task.id] = std::move(own);
  }
}

// The run's status: the target task's where the run has one, else the worst of all.
void rateRun(const std::string& targetTaskId, SemanticAnalysisResult& result) {
  bool anyBlocked = false, anyWarning = false, archBlocked = false, archWarning = false;
  for (const auto& [id, s] : result.taskStatuses) {
    anyBlocked |= s.semanticStatus == "blocked";
    anyWarning |= s.semanticStatus == "warning";
    archBlocked |= s.architectureStatus == "blocked";
    archWarning |= s.architectureStatus == "warning";
  }
  // An empty target id and an id without a status both end up at end(), which selects the combined
  // rating below. With no tasks at all that rating is "pass".
  auto target = targetTaskId.empty() ? result.taskStatuses.end() : result.taskStatuses.find(targetTaskId);
  if (target != result.taskStatuses.end()) {
    result.status = target->second.semanticStatus;
    result.architectureStatus = target->second.architectureStatus;
  } else {
    result.status = worst(anyBlocked, anyWarning);
    result.architectureStatus = worst(archBlocked, archWarning);
  }
}

// The graph and the text of the report's other members are the two biggest pieces of
// work left, and each only reads what the other reads: they are made side by side. The
// graph lands in the result; the head's text is returned for the report files.
Result<std::string> buildGraphAndHead(const std::vector<SemanticTaskSnapshot>& tasks,
                                      const std::set<std::string>& cycleSet, int64_t now,
                                      SemanticAnalysisResult& result) {
  // Built in a local and moved into the result after the join, so the thread never writes to the
  // result while the head is being read from it.
  SemanticGraphSnapshot graph;
  auto buildGraph = [&] {
    graph = semanticGraph(tasks, result.taskStatuses, result.report.importGraph, cycleSet, now);
  };
  std::thread graphBuilder;
  try {
    graphBuilder = std::thread(buildGraph);
  } catch (const std::system_error&) {
    // When no thread can be started the graph is built here instead, and graphBuilder stays
    // unjoinable, which the test before the join relies on.
    buildGraph();
  }
  auto head = semanticReportHead(result);
  // The join comes before the error return: destroying a joinable std::thread ends the process,
  // and the thread writes to a local of this function.
  if (graphBuilder.joinable()) graphBuilder.join();
  if (!head) return fail(head.error());
  result.graph = std::move(graph);
  return std::move(*head);
}

}  // namespace

SemanticRuntime::SemanticRuntime(MillisClock clock, size_t maxScannedFiles)
    : clock_(std::move(clock)), maxScannedFiles_(maxScannedFiles) {}

size_t scanFileLimitFromEnvironment() {
  // A value of " 500 " gives 500, while "0", "-3" or text that does not parse gives
  // kMaxScannedFiles.
  auto limit = parseInt(trimSpace(envValue("ZENK_SEMANTIC_MAX_FILES")));
  return limit && *limit > 0 ? static_cast<size_t>(*limit) : kMaxScannedFiles;
}

std::shared_ptr<const SemanticAnalysisResult> SemanticRuntime::latestResult() const {
  MutexLock lock(mu_);
  // The caller shares ownership, so its result stays valid after a later run replaces this one.
  return lastResult_;
}

// The pointer refers to a list entry and holds until rememberRoot removes that entry. A linear
// search will do, as the list is kept to kRememberedRoots entries.
const SemanticRuntime::RootState* SemanticRuntime::findRoot(const std::string& root) const {
  for (const auto& [key, state] : roots_) {
    if (key == root) return &state;
  }
  return nullptr;
}

void SemanticRuntime::rememberRoot(const std::string& root, RootState state) {
  // Removing the old entry first keeps one entry per root and moves a repeated root to the front.
  // The trim below then drops from the back, so a seventeenth workspace pushes out the one
  // analysed longest ago.
  roots_.remove_if([&](const auto& entry) { return entry.first == root; });
  roots_.emplace_front(root, std::move(state));
  while (roots_.size() > kRememberedRoots) roots_.pop_back();
}

Result<std::shared_ptr<const SemanticAnalysisResult>> SemanticRuntime::analyze(const Context& ctx,
                                                                               const SemanticAnalysisInput& input) {
  MutexLock lock(mu_);
  // Gives the reference below something to bind to when the caller passes no tasks, without
  // copying the list when it does.
  static const std::vector<SemanticTaskSnapshot> kNoTasks;
  const std::vector<SemanticTaskSnapshot>& tasks = input.tasks ? *input.tasks : kNoTasks;

  // The scan, and from it the import graph and what the next run compares with.
  REREV_ASSIGN_OR_RETURN(auto scan, semanticCollectFiles(ScanLimits{ctx, maxScannedFiles_}, input.workspaceRoot,
                                                         &parseCache_, &scanMemory_));
  parseCache_.finishRun();
  auto& files = scan.files;
  // Reaching the bound is not a failure: the run carries on with the files it has, and the result
  // records where the scan stopped.
  if (scan.stoppedShort) {
    log::warn("semantic scan stopped short of the workspace: it takes no more source files than its bound",
              {{"workspaceRoot", input.workspaceRoot},
               {"fileLimit", scan.stoppedShort->fileLimit},
               {"firstPathLeftOut", scan.stoppedShort->firstPathLeftOut}});
  }
  ImportGraph importGraph;
  RootState next;
  std::vector<std::string> scannedPaths;
  scannedPaths.reserve(files.size());
  for (auto& f : files) {
    scannedPaths.push_back(f.path);
    // Two names that normalise alike share a path; the later one's record stays.
    next.files.insert_or_assign(next.files.end(), f.path, f.parsed);
    // The imports are moved out here, so later steps must read them from importGraph. The path and
    // the parse are left in place, because the export comparison still needs them.
    importGraph.insert_or_assign(importGraph.end(), f.path, std::move(f.imports));
  }
  LazyReverseIndex reverseIndex(importGraph);

  const OwnershipIndex ownership = semanticOwnershipIndex(tasks);
  const std::string rootKey = path::clean(input.workspaceRoot);
  // Stands in for a workspace with no remembered state: all its files then count as changed unless
  // some are named, and no export conflict can arise.
  static const RootState kNothingRemembered;
  const RootState* remembered = findRoot(rootKey);
  if (remembered == nullptr) remembered = &kNothingRemembered;

  std::vector<std::string> changed = changedPaths(input.changedFiles, files, remembered->files);
  const std::unordered_set<std::string> changedSet(changed.begin(), changed.end());

  REREV_RETURN_IF_ERROR(ctx.check());
  auto cycles = semanticCycles(importGraph);
  std::set<std::string> cycleSet;
  for (const auto& cycle : cycles) cycleSet.insert(cycle.begin(), cycle.end());

  // The conflicts: changed exports, import cycles, architecture breaks.
  const int64_t depth = std::max<int64_t>(input.config.maxDependencyDepth, 1);
  std::vector<SemanticConflict> conflicts;
  // The order of these three calls is the order of the conflicts in the result, and of each task's
  // own conflicts and blocked reasons.
  addExportConflicts(files, changedSet, remembered->files, ownership, input.targetTaskId, reverseIndex, depth,
                     conflicts);
  addCycleConflicts(cycles, ownership, conflicts);
  addArchitectureConflicts(importGraph, input.config.architectureRules, ownership, conflicts);

  // The ratings, the summary and the knowledge tree.
  const int64_t now = clock_();
  auto result = std::make_shared<SemanticAnalysisResult>();
  // rateRun reads the task statuses that rateTasks fills in, so the two cannot be swapped.
  rateTasks(tasks, conflicts, input.config.blockOnSeverities, now, *result);
  rateRun(input.targetTaskId, *result);

  result->mode = input.mode;
  result->generatedAt = now;
  // The counts are taken before the lists are moved into the result further down.
  result->summary.fileCount = static_cast<int64_t>(files.size());
  result->summary.changedFileCount = static_cast<int64_t>(changed.size());
  result->summary.conflictCount = static_cast<int64_t>(conflicts.size());
  result->summary.cycleCount = static_cast<int64_t>(cycles.size());
  result->scanStoppedShort = scan.stoppedShort;

  std::map<std::string, int64_t> degrees;
  // A file's degree is the number of imports it makes, not the number of files importing it.
  for (const auto& [p, imports] : importGraph) degrees[p] = static_cast<int64_t>(imports.size());
  result->knowledgeTree = semanticKnowledgeTree(tasks, scannedPaths, result->taskStatuses, degrees, cycleSet);
  result->conflicts = std::move(conflicts);
  result->report.changedFiles = std::move(changed);
  result->report.cycles = std::move(cycles);
  // Must be in place before buildGraphAndHead, which reads the import graph from the result.
  result->report.importGraph = std::move(importGraph);

  // The graph, the report files, and the state the next run reads.
  REREV_RETURN_IF_ERROR(ctx.check());
  REREV_ASSIGN_OR_RETURN(auto head, buildGraphAndHead(tasks, cycleSet, now, *result));
  // A run past its deadline writes no report: it fails, leaving the files as they were.
  REREV_RETURN_IF_ERROR(ctx.check());
  // The last step that can fail. The remembered state and the last result change only below it, so
  // an error here leaves both as they were.
  REREV_RETURN_IF_ERROR(
      semanticPersistArtifacts(input.workspaceRoot, input.tasks, result, graphText_, std::move(head)));

  rememberRoot(rootKey, std::move(next));
  // The replaced result is taken apart off the request thread.
  release_.release(std::exchange(lastResult_, result));
  return std::shared_ptr<const SemanticAnalysisResult>(std::move(result));
}

Result<SemanticPreflightResponse> semanticPreflight(const Context& ctx, SemanticRuntime& runtime,
                                                    const SemanticPreflightParams& params) {
  SemanticAnalysisInput input;
  input.workspaceRoot = params.workspaceRoot;
  input.tasks = params.tasks;
  input.config = params.config;
  input.mode = "preflight";
  input.targetTaskId = params.taskId;
  // A preflight is a full run: on success it replaces the latest result and the state the
  // workspace's next run compares with.
  REREV_ASSIGN_OR_RETURN(auto result, runtime.analyze(ctx, input));
  SemanticPreflightResponse out;
  // If the task is not among the run's tasks, neither lookup finds it, and the response keeps its
  // default status and no conflicts.
  if (auto it = result->taskStatuses.find(params.taskId); it != result->taskStatuses.end()) {
    out.taskStatus = it->second;
  }
  if (auto it = result->conflictsByTask.find(params.taskId); it != result->conflictsByTask.end()) {
    out.conflicts = it->second;
  }
  // Taken from the task's own status, not from the run's, which would fall back to the combined
  // rating for an unknown task.
  out.status = out.taskStatus.semanticStatus;
  out.scanStoppedShort = result->scanStoppedShort;
  return out;
}

}  // namespace rerev::semantic
