/*
 * Loads and saves the workspace's learned patterns as one JSON document, and derives the hash and
 * extension strings that patterns are keyed by. Reading turns every failure into an empty store,
 * so callers cannot tell a damaged file from a missing one, while writing reports failure through
 * its Status. Writing does not trim the list: a caller that wants the limit kept runs
 * prunePatterns first.
 */
#include "merge/learned_patterns.h"

#include <algorithm>

#include "common/atomic_file.h"
#include "common/digest.h"
#include "common/file_ops.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/record_stream.h"
#include "common/text.h"
#include "common/workspace_write.h"
#include "merge/zenk_dir.h"

namespace rerev::merge {

std::string mergePatternStorePath(const std::string& workspaceRoot) {
  return path::join({workspaceRoot, ".zenk", "merge-patterns.json"});
}

MergePatternStore readMergePatternStore(const std::string& workspaceRoot) {
  MergePatternStore empty;
  if (workspaceRoot.empty() || zenkDirIsSymlink(workspaceRoot)) return empty;
  fs::removeStaleWorkspaceTempFiles(workspaceRoot, ".zenk/merge-patterns.json");
  auto bytes =
      fs::readWorkspaceFile(workspaceRoot, mergePatternStorePath(workspaceRoot), fs::kWorkspaceStateReadLimit);
  if (!bytes) return empty;
  MergePatternStore store;
  // Returns the separate empty store, so nothing from a half-decoded file reaches the caller.
  if (!json::decodeInto(*bytes, store)) return empty;
  store.version = 1;  // the version on disk is not consulted
  return store;
}

Status writeMergePatternStore(const std::string& workspaceRoot, const std::vector<LearnedMergePattern>& patterns) {
  REREV_RETURN_IF_ERROR(zenkFilePath(workspaceRoot, "merge-patterns.json"));
  REREV_ASSIGN_OR_RETURN(auto file, fs::prepareWorkspaceWrite(workspaceRoot, ".zenk/merge-patterns.json", 0755));
  MergePatternStore store{.version = 1, .patterns = patterns};
  REREV_ASSIGN_OR_RETURN(auto text, json::toText(store, 2));
  text.push_back('\n');
  return fs::writeFileAtomic(file, text, 0644);
}

std::vector<LearnedMergePattern> prunePatterns(std::vector<LearnedMergePattern> patterns, size_t maximum) {
  // A list within the limit comes back in its given order, unsorted; only a longer one is
  // reordered by rank.
  if (patterns.size() <= maximum) return patterns;
  std::stable_sort(patterns.begin(), patterns.end(), [](const auto& a, const auto& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.lastSeenAt > b.lastSeenAt;
  });
  patterns.resize(maximum);
  return patterns;
}

std::string computePatternHash(const std::vector<std::string>& parts) {
  return sha256Hex(join(parts, "|")).substr(0, 16);
}

std::string pathExtension(std::string_view path) {
  // Scans backwards and stops at the first separator, so "a.tar.gz" gives ".gz", "v1.2/Makefile"
  // gives nothing and ".bashrc" gives itself whole.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

std::string patternFileExtension(std::string_view path) { return toLower(pathExtension(path)); }

}  // namespace rerev::merge
