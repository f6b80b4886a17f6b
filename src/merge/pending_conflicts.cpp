#include "merge/pending_conflicts.h"

#include "common/atomic_file.h"
#include "common/file_ops.h"
#include "common/propagate.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/record_stream.h"
#include "common/workspace_write.h"
#include "merge/zenk_dir.h"

namespace rerev::merge {
namespace {

// Lists with no lines are written as null.
void writeLinesOrNull(json::Writer& w, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    w.null();
  } else {
    json::writeJson(w, lines);
  }
}

}  // namespace

std::vector<PendingConflict> readPendingConflicts(const std::string& workspaceRoot) {
  if (workspaceRoot.empty()) return {};
  auto file = zenkFilePath(workspaceRoot, "pending-conflicts.json");
  if (!file) return {};
  fs::removeStaleTempFiles(*file);
  auto bytes = fs::readWorkspaceFile(workspaceRoot, *file, fs::kWorkspaceStateReadLimit);
  if (!bytes) return {};
  std::vector<PendingConflict> out;
  if (!json::decodeInto(*bytes, out)) return {};
  return out;
}

Status writePendingConflicts(const std::string& workspaceRoot, const std::vector<PendingConflict>& conflicts) {
  if (workspaceRoot.empty()) return ok();
  REREV_ASSIGN_OR_RETURN(auto file, zenkFilePath(workspaceRoot, "pending-conflicts.json"));
  if (conflicts.empty()) {
    ignoreFailure(fs::remove(file));
    return ok();
  }
  REREV_ASSIGN_OR_RETURN(auto checked, fs::prepareWorkspaceWrite(workspaceRoot, ".zenk/pending-conflicts.json", 0755));
  std::string text;
  json::Writer w(text, 2);
  w.beginArray();
  for (const auto& c : conflicts) {
    w.beginObject();
    w.key("filePath");
    w.string(c.filePath);
    w.key("baseLines");
    writeLinesOrNull(w, c.baseLines);
    w.key("oursLines");
    writeLinesOrNull(w, c.oursLines);
    w.key("theirsLines");
    writeLinesOrNull(w, c.theirsLines);
    w.key("conflictReason");
    w.string(c.conflictReason);
    w.key("timestamp");
    w.integer(c.timestamp);
    w.endObject();
  }
  w.endArray();
  if (w.failed()) return fail(w.failure());
  text.push_back('\n');
  return fs::writeFileAtomic(checked, text, 0644);
}

Status writePendingConflict(const std::string& workspaceRoot, PendingConflict conflict) {
  auto list = readPendingConflicts(workspaceRoot);
  bool replaced = false;
  for (auto& c : list) {
    if (c.filePath == conflict.filePath) {
      c = std::move(conflict);
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(std::move(conflict));
  if (list.size() > kMaxPendingConflicts) list.erase(list.begin(), list.end() - kMaxPendingConflicts);
  return writePendingConflicts(workspaceRoot, list);
}

}  // namespace rerev::merge
