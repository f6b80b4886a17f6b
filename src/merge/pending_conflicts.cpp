#include "merge/pending_conflicts.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "common/atomic_file.h"
#include "common/file_ops.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/os_error.h"
#include "common/propagate.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/record_stream.h"
#include "common/workspace_write.h"
#include "merge/zenk_dir.h"

namespace rerev::merge {
namespace {

// The list is read up to the limit of the other state files, and the writer keeps what
// it writes under that limit, so a list the driver wrote is always read back whole. A
// file past the limit or that does not decode comes from elsewhere: it is set aside
// under this name, beside it, rather than read again by every merge.
constexpr int64_t kPendingConflictsLimit = fs::kWorkspaceStateReadLimit;
constexpr std::string_view kPendingFileName = "pending-conflicts.json";
constexpr std::string_view kPendingSetAsideName = "pending-conflicts.json.set-aside";
constexpr std::string_view kPendingRelativePath = ".zenk/pending-conflicts.json";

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

// Room for what the written text holds around an entry's texts: its keys, the
// indentation, the separators and the timestamp's digits.
constexpr size_t kPendingEntryFrame = 512;
constexpr size_t kPendingLineFrame = 8;  // indentation, comma and line end around one line

size_t pendingLinesSize(const std::vector<std::string>& lines) {
  size_t size = 0;
  for (const auto& line : lines) size += json::quotedSize(line) + kPendingLineFrame;
  return size;
}

// What the driver writes of each entry: whole, left out, or with some of its sides
// written as null (an entry whose sides alone pass the limit).
struct PendingWritePlan {
  bool dropped = false;
  std::array<bool, 3> sideElided{};  // base, ours, theirs
};

// Drops entries from the oldest end, never `keep`, until the text fits the limit;
// when `keep` alone passes it, its largest sides are left out until it fits.
std::vector<PendingWritePlan> fitPendingToLimit(const std::vector<PendingConflict>& list, size_t keep) {
  std::vector<PendingWritePlan> plan(list.size());
  std::vector<std::array<size_t, 3>> sides(list.size());
  std::vector<size_t> entry(list.size());
  size_t total = 4;  // the brackets and their line ends
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    sides[i] = {pendingLinesSize(c.baseLines), pendingLinesSize(c.oursLines), pendingLinesSize(c.theirsLines)};
    entry[i] = kPendingEntryFrame + json::quotedSize(c.filePath) + json::quotedSize(c.conflictReason) + sides[i][0] +
               sides[i][1] + sides[i][2];
    total += entry[i];
  }
  const auto limit = static_cast<size_t>(kPendingConflictsLimit);
  for (size_t i = 0; i < list.size() && total > limit; ++i) {
    if (i == keep) continue;
    plan[i].dropped = true;
    total -= entry[i];
  }
  while (total > limit && keep < list.size()) {
    auto& elided = plan[keep].sideElided;
    size_t largest = 3;
    for (size_t s = 0; s < 3; ++s) {
      if (!elided[s] && (largest == 3 || sides[keep][s] > sides[keep][largest])) largest = s;
    }
    if (largest == 3) break;
    elided[largest] = true;
    total -= sides[keep][largest];
  }
  return plan;
}

// Writes the list, which holds at least the entry `keep`.
Status writePendingList(const std::string& workspaceRoot, const std::vector<PendingConflict>& conflicts, size_t keep) {
  if (workspaceRoot.empty()) return ok();
  REREV_RETURN_IF_ERROR(zenkFilePath(workspaceRoot, kPendingFileName));
  const std::vector<PendingWritePlan> plan = fitPendingToLimit(conflicts, keep);
  REREV_ASSIGN_OR_RETURN(auto checked, fs::prepareWorkspaceWrite(workspaceRoot, kPendingRelativePath, 0755));
  return fs::writeFileAtomicInPieces(checked, 0644, [&](const fs::PieceSink& sink) -> Status {
    PieceWriter out(sink);
    json::Writer& w = out.json();
    static const std::vector<std::string> kNoLines;
    w.beginArray();
    for (size_t i = 0; i < conflicts.size(); ++i) {
      if (plan[i].dropped) continue;
      const auto& c = conflicts[i];
      const auto& elided = plan[i].sideElided;
      w.beginObject();
      w.key("filePath");
      w.string(c.filePath);
      w.key("baseLines");
      REREV_RETURN_IF_ERROR(writeLinesOrNull(out, elided[0] ? kNoLines : c.baseLines));
      w.key("oursLines");
      REREV_RETURN_IF_ERROR(writeLinesOrNull(out, elided[1] ? kNoLines : c.oursLines));
      w.key("theirsLines");
      REREV_RETURN_IF_ERROR(writeLinesOrNull(out, elided[2] ? kNoLines : c.theirsLines));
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

// Renames the file to kPendingSetAsideName in its folder (replacing an earlier one), both
// names taken in the ".zenk" folder opened without following a link.
void setPendingFileAside(const std::string& workspaceRoot, const std::string& file, const Error& why) {
  std::string aside = path::join({zenkDirPath(workspaceRoot), kPendingSetAsideName});
  auto folder = fs::openWorkspaceFolder(workspaceRoot, ".zenk");
  std::string renameErr;
  if (!folder) {
    renameErr = folder.error().text();
  } else if (::renameat(folder->fd(), std::string(kPendingFileName).c_str(), folder->fd(),
                        std::string(kPendingSetAsideName).c_str()) != 0) {
    renameErr = pathError("rename", file, errno).text();
  }
  if (!renameErr.empty()) {
    log::warn("zenk pending conflicts file cannot be read and was not set aside",
              {{"file", file}, {"err", why.text()}, {"renameErr", renameErr}});
    return;
  }
  log::warn("zenk pending conflicts file cannot be read; set aside",
            {{"file", file}, {"setAside", aside}, {"err", why.text()}});
}

}  // namespace

std::vector<PendingConflict> readPendingConflicts(const std::string& workspaceRoot) {
  if (workspaceRoot.empty()) return {};
  auto file = zenkFilePath(workspaceRoot, kPendingFileName);
  if (!file) return {};
  fs::removeStaleWorkspaceTempFiles(workspaceRoot, kPendingRelativePath);
  auto bytes = fs::readWorkspaceFile(workspaceRoot, *file, kPendingConflictsLimit);
  if (!bytes) {
    // A missing file is an empty list; a link out of the workspace or a special file is
    // left where it is (the writer will not write through or into it either).
    const Error& e = bytes.error();
    if (!e.is(ErrorKind::kNotExist) && !e.is(ErrorKind::kOutsideWorkspace) && !e.is(ErrorKind::kNotRegularFile)) {
      setPendingFileAside(workspaceRoot, *file, e);
    }
    return {};
  }
  std::vector<PendingConflict> out;
  if (auto decoded = json::decodeInto(*bytes, out); !decoded) {
    setPendingFileAside(workspaceRoot, *file, decoded.error());
    return {};
  }
  return out;
}

Status writePendingConflict(const std::string& workspaceRoot, PendingConflict conflict) {
  auto list = readPendingConflicts(workspaceRoot);
  size_t at = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].filePath == conflict.filePath) {
      list[i] = std::move(conflict);
      at = i;
      break;
    }
  }
  if (at == list.size()) list.push_back(std::move(conflict));
  if (list.size() > kMaxPendingConflicts) {
    size_t cut = list.size() - kMaxPendingConflicts;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut));
    // Only a list longer than any the driver writes can lose the entry just replaced.
    at = at >= cut ? at - cut : list.size();
  }
  return writePendingList(workspaceRoot, list, at);
}

}  // namespace rerev::merge
