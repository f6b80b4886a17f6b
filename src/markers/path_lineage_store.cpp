/*
 * Keeps file moves per source branch in one JSON file in the git directory, and follows them from
 * an old path to a newer one. Recording a move loads the whole store, replaces or appends one
 * record, then sorts and writes everything back. The lookups never touch the disk: they work on a
 * record list the caller has already loaded. Paths are compared in normalised form throughout,
 * while branch names are compared exactly as given.
 */
#include "markers/path_lineage_store.h"

#include <algorithm>
#include <unordered_set>

#include "common/path.h"
#include "common/propagate.h"
#include "common/record_stream.h"
#include "markers/git_dir.h"
#include "markers/marker_content.h"
#include "markers/state_file.h"

namespace rerev::markers {
namespace {

// In the git directory.
constexpr std::string_view kPathLineageFile = "zenk/path-lineage.json";

}  // namespace

Result<std::string> pathLineageStorePath(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot) {
  REREV_ASSIGN_OR_RETURN(auto dir, resolveGitDir(ctx, git, workspaceRoot));
  return path::join({dir, kPathLineageFile});
}

Result<PathLineageStore> loadPathLineageStore(const Context& ctx, const git::GitRunner& git,
                                              const std::string& workspaceRoot) {
  REREV_ASSIGN_OR_RETURN(auto gitDir, resolveGitDir(ctx, git, workspaceRoot));
  REREV_ASSIGN_OR_RETURN(auto bytes, readStateFile(gitDir, kPathLineageFile));
  PathLineageStore store;
  if (!bytes) return store;
  // Zero stands for "no version read": a file that yields 0 leaves here as version 1, while
  // another number is kept as it was read.
  store.version = 0;
  REREV_RETURN_IF_ERROR(json::decodeInto(*bytes, store));
  if (store.version == 0) store.version = 1;
  return store;
}

Status savePathLineageStore(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot,
                            PathLineageStore& store) {
  REREV_ASSIGN_OR_RETURN(auto gitDir, resolveGitDir(ctx, git, workspaceRoot));
  store.version = 1;
  // Sorts the caller's own store, so pointers into its records may show a different record
  // afterwards.
  std::stable_sort(store.records.begin(), store.records.end(), [](const auto& a, const auto& b) {
    return std::tie(a.sourceBranch, a.sourcePath, a.currentPath, a.movedAt) <
           std::tie(b.sourceBranch, b.sourcePath, b.currentPath, b.movedAt);
  });
  REREV_ASSIGN_OR_RETURN(auto text, json::toText(store, 2));
  return writeStateFile(gitDir, kPathLineageFile, text);
}

Result<RecordPathMoveSummary> recordPathMove(const Context& ctx, const MarkerServices& svc,
                                             const std::string& workspaceRoot, const std::string& sourceBranch,
                                             const std::string& sourcePath, const std::string& currentPath,
                                             const std::string& moveRevision) {
  const git::GitRunner& git = svc.gitRunner();
  // A store that can't be read or decoded ends the call here, before anything is written over it.
  REREV_ASSIGN_OR_RETURN(auto store, loadPathLineageStore(ctx, git, workspaceRoot));
  PathMoveRecord record{workspaceRoot,     sourceBranch, normalizeStashMarkerPath(sourcePath),
                        normalizeStashMarkerPath(currentPath), moveRevision, svc.now()};
  // The revision and time are not part of the match, so repeating a move refreshes both instead of
  // adding a second record.
  auto it = std::find_if(store.records.begin(), store.records.end(), [&](const PathMoveRecord& r) {
    return r.sourceBranch == record.sourceBranch && r.sourcePath == record.sourcePath &&
           r.currentPath == record.currentPath;
  });
  if (it != store.records.end()) {
    *it = std::move(record);
  } else {
    store.records.push_back(std::move(record));
  }
  REREV_RETURN_IF_ERROR(savePathLineageStore(ctx, git, workspaceRoot, store));
  return RecordPathMoveSummary{workspaceRoot, sourceBranch, 1};
}

// The result points into `records` and holds only while that vector is unchanged; null means no
// move matches.
const PathMoveRecord* latestPathMoveRecord(const std::vector<PathMoveRecord>& records, const std::string& branch,
                                           const std::string& path) {
  const std::string want = normalizeStashMarkerPath(path);
  const PathMoveRecord* best = nullptr;
  for (const auto& r : records) {
    if (!branch.empty() && r.sourceBranch != branch) continue;
    if (normalizeStashMarkerPath(r.sourcePath) != want) continue;
    if (best == nullptr || r.movedAt > best->movedAt) best = &r;
  }
  return best;
}

std::string resolveLineagePath(const std::vector<PathMoveRecord>& records, const std::string& branch,
                               const std::string& path) {
  std::string current = normalizeStashMarkerPath(path);
  if (current.empty()) return current;
  std::unordered_set<std::string> visited{current};
  while (true) {
    const PathMoveRecord* r = latestPathMoveRecord(records, branch, current);
    // The fallback is chosen anew at each step, so one chain can mix moves of this branch with
    // those of others.
    if (r == nullptr && !branch.empty()) r = latestPathMoveRecord(records, "", current);
    if (r == nullptr) break;
    std::string next = normalizeStashMarkerPath(r->currentPath);
    // Moves can form a loop: with a to b and b to a recorded, starting at b steps to a, finds b
    // already visited and returns a.
    if (next.empty() || next == current || visited.contains(next)) break;
    visited.insert(next);
    current = std::move(next);
  }
  return current;
}

}  // namespace rerev::markers
