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

// Each entry holds the three whole sides of a merged file, and the merged files have no
// size limit: a few conflicted files of ten megabytes already pass the limit for state
// files, and a list that cannot be read is replaced by the next conflict, losing every
// entry in it. So the list is read up to the size of 50 entries of large files.
constexpr int64_t kPendingConflictsReadLimit = int64_t{1} << 30;

// The text goes to the file a piece at a time: an entry holds three whole sides, and a
// list of large files would otherwise be held in memory once more as one text.
constexpr size_t kPieceBytes = size_t{1} << 20;

class PieceWriter {
 public:
  explicit PieceWriter(const fs::PieceSink& sink) : sink_(sink) {}
  json::Writer& json() { return w_; }
  // The newline after the top-level value.
  void endText() { text_.push_back('\n'); }
  // Hands the text so far to the file once it has grown to a piece (all of it: `whole`).
  Status flush(bool whole = false) {
    if (text_.empty() || (text_.size() < kPieceBytes && !whole)) return ok();
    Status st = sink_(text_);
    text_.clear();
    return st;
  }

 private:
  const fs::PieceSink& sink_;
  std::string text_;
  json::Writer w_{text_, 2};
};

// Lists with no lines are written as null.
Status writeLinesOrNull(PieceWriter& out, const std::vector<std::string>& lines) {
  json::Writer& w = out.json();
  if (lines.empty()) {
    w.null();
    return ok();
  }
  w.beginArray();
  for (const auto& line : lines) {
    w.string(line);
    REREV_RETURN_IF_ERROR(out.flush());
  }
  w.endArray();
  return ok();
}

}  // namespace

std::vector<PendingConflict> readPendingConflicts(const std::string& workspaceRoot) {
  if (workspaceRoot.empty()) return {};
  auto file = zenkFilePath(workspaceRoot, "pending-conflicts.json");
  if (!file) return {};
  fs::removeStaleTempFiles(*file);
  auto bytes = fs::readWorkspaceFile(workspaceRoot, *file, kPendingConflictsReadLimit);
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
  return fs::writeFileAtomicInPieces(checked, 0644, [&](const fs::PieceSink& sink) -> Status {
    PieceWriter out(sink);
    json::Writer& w = out.json();
    w.beginArray();
    for (const auto& c : conflicts) {
      w.beginObject();
      w.key("filePath");
      w.string(c.filePath);
      w.key("baseLines");
      REREV_RETURN_IF_ERROR(writeLinesOrNull(out, c.baseLines));
      w.key("oursLines");
      REREV_RETURN_IF_ERROR(writeLinesOrNull(out, c.oursLines));
      w.key("theirsLines");
      REREV_RETURN_IF_ERROR(writeLinesOrNull(out, c.theirsLines));
      w.key("conflictReason");
      w.string(c.conflictReason);
      w.key("timestamp");
      w.integer(c.timestamp);
      w.endObject();
    }
    w.endArray();
    if (w.failed()) return fail(w.failure());
    out.endText();
    return out.flush(true);
  });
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
