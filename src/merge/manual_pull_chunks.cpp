#include "merge/manual_pull_chunks.h"

#include <fmt/format.h>

#include "common/digest.h"
#include "common/file_ops.h"
#include "common/file_replace.h"
#include "common/propagate.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/text.h"
#include "common/workspace_write.h"
#include "codecs/split_lines.h"

namespace rerev::merge {
namespace {

enum class Marker { kNone, kOpen, kBase, kSeparator, kClose };

// A marker line is seven marker signs after any leading white space; a label after them
// does not matter. Most lines are decided by their first byte, without a copy.
Marker markerOf(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n' ||
                             line[i] == '\v' || line[i] == '\f')) {
    ++i;
  }
  std::string_view t = line.substr(i);
  std::string unicodeTrimmed;
  if (!t.empty() && static_cast<unsigned char>(t[0]) >= 0x80) {
    unicodeTrimmed = trimSpace(t);  // other Unicode white space may lead
    t = unicodeTrimmed;
  }
  if (t.empty() || (t[0] != '<' && t[0] != '|' && t[0] != '=' && t[0] != '>')) return Marker::kNone;
  if (hasPrefix(t, "<<<<<<<")) return Marker::kOpen;
  if (hasPrefix(t, "|||||||")) return Marker::kBase;
  if (hasPrefix(t, "=======")) return Marker::kSeparator;
  if (hasPrefix(t, ">>>>>>>")) return Marker::kClose;
  return Marker::kNone;
}

std::optional<std::vector<std::string>> nullWhenEmpty(std::vector<std::string> lines) {
  if (lines.empty()) return std::nullopt;
  return lines;
}

Error escapesWorkspace(const std::string& path) {
  return Error(fmt::format("conflict file path escapes workspace: {}", path));
}

bool leavesBase(const std::string& rel) { return rel == ".." || hasPrefix(rel, "../"); }

// The path below the workspace a conflict file names, judged by its text alone: blank
// or holding a NUL is invalid, one that is absolute or climbs out escapes. Where it
// leads through links is the held folders' to tell as the file is opened.
Result<std::string> conflictRelativePath(const std::string& path) {
  std::string p = replaceAll(trimSpace(path), "\\", "/");
  if (p.empty() || p.find('\0') != std::string::npos) return fail("invalid conflict file path");
  std::string cleaned = path::toSlash(path::clean(p));
  if (cleaned == "." || leavesBase(cleaned) || path::isAbs(cleaned)) return std::unexpected(escapesWorkspace(path));
  return cleaned;
}

// A refusal of the held folders: a way out of the workspace is told in the session's
// words, anything else as it is.
Error conflictFileError(Error e, const std::string& shown) {
  if (e.is(ErrorKind::kOutsideWorkspace)) return escapesWorkspace(shown);
  return e;
}

// The conflict file `path` below the workspace, opened from the root's folder, held
// once: each folder on the way from the one before it, a link followed only while it
// stays inside (a link at the file too, to the file it names). Its read and its
// replacement both go through the one folder found, so a folder swapped for a link
// meanwhile carries neither elsewhere, and what was read is what is replaced.
Result<fs::HeldWorkspaceFile> openConflictFile(const std::string& workspaceRoot, const std::string& path) {
  REREV_ASSIGN_OR_RETURN(auto relative, conflictRelativePath(path));
  auto root = fs::openWorkspaceFolder(workspaceRoot, "");
  if (!root) return std::unexpected(conflictFileError(std::move(root.error()), path));
  auto found = fs::openWorkspaceFileIn(*root, relative, path::join({workspaceRoot, relative}));
  if (!found) return std::unexpected(conflictFileError(std::move(found.error()), path));
  return found;
}

}  // namespace

std::string manualPullMarkerHash(std::string_view filePath, const std::vector<std::string>& blockLines) {
  std::string data(filePath);
  data += '\n';
  for (const auto& l : blockLines) data += l;
  return sha256Hex(data);
}

namespace {

std::vector<std::string> copies(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

Result<std::vector<ManualPullConflictChunk>> parseLines(const std::string& filePath,
                                                        const std::vector<std::string_view>& lines) {
  enum class State { kOutside, kCurrent, kBase, kIncoming };
  std::vector<ManualPullConflictChunk> chunks;
  State state = State::kOutside;
  std::vector<std::string_view> raw, current, incoming;
  int64_t start = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const Marker m = markerOf(line);
    switch (state) {
      case State::kOutside:
        if (m == Marker::kOpen) {
          raw = {line};
          current.clear();
          incoming.clear();
          start = static_cast<int64_t>(i) + 1;
          state = State::kCurrent;
        }
        break;
      case State::kCurrent:
        raw.push_back(line);
        if (m == Marker::kBase) {
          state = State::kBase;
        } else if (m == Marker::kSeparator) {
          state = State::kIncoming;
        } else {
          current.push_back(line);
        }
        break;
      case State::kBase:
        raw.push_back(line);
        if (m == Marker::kSeparator) state = State::kIncoming;
        break;
      case State::kIncoming:
        raw.push_back(line);
        if (m != Marker::kClose) {
          incoming.push_back(line);
          break;
        }
        ManualPullConflictChunk c;
        c.markerHash = manualPullMarkerHash(filePath, copies(raw));
        c.chunkId = fmt::format("{}:{}:{}", filePath, start, c.markerHash.substr(0, 12));
        c.filePath = filePath;
        c.startLine = start;
        c.endLine = static_cast<int64_t>(i) + 1;
        c.currentLines = nullWhenEmpty(copies(current));
        c.incomingLines = nullWhenEmpty(copies(incoming));
        if (start > 1) c.contextBefore = {std::string(lines[start - 2])};
        if (i + 1 < lines.size()) c.contextAfter = {std::string(lines[i + 1])};
        chunks.push_back(std::move(c));
        state = State::kOutside;
        break;
    }
  }
  if (state != State::kOutside) return fail(fmt::format("unterminated conflict marker in {}", filePath));
  return chunks;
}

}  // namespace

Result<std::vector<ManualPullConflictChunk>> parseManualPullConflictChunksFromText(const std::string& filePath,
                                                                                  std::string_view text) {
  return parseLines(filePath, codecs::splitLineViews(text));
}

Result<std::vector<ManualPullConflictChunk>> parseManualPullConflictChunks(const std::string& workspaceRoot,
                                                                          const std::vector<std::string>& files) {
  std::vector<ManualPullConflictChunk> all;
  for (const std::string& file : uniqueTrimmed(files)) {
    REREV_ASSIGN_OR_RETURN(auto found, openConflictFile(workspaceRoot, file));
    REREV_ASSIGN_OR_RETURN(auto text, fs::readOpenFile(found.fd.get(), found.file.path()));
    REREV_ASSIGN_OR_RETURN(auto chunks, parseManualPullConflictChunksFromText(file, text));
    for (auto& c : chunks) all.push_back(std::move(c));
  }
  return all;
}

Result<ManualPullConflictChunk> findManualPullConflictChunk(const std::vector<ManualPullConflictChunk>& chunks,
                                                            std::string_view chunkId, std::string_view markerHash) {
  for (const auto& c : chunks) {
    if (c.chunkId != chunkId) continue;
    if (!markerHash.empty() && markerHash != c.markerHash) {
      return fail("conflict chunk changed before it could be resolved");
    }
    return c;
  }
  if (!markerHash.empty()) {
    const ManualPullConflictChunk* found = nullptr;
    int matches = 0;
    for (const auto& c : chunks) {
      if (c.markerHash == markerHash) {
        found = &c;
        ++matches;
      }
    }
    if (matches == 1) return *found;
  }
  return fail("conflict chunk is no longer available");
}

std::vector<std::string> normalizeResolutionLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    std::string line = replaceAll(l, "\r\n", "\n");
    if (!hasSuffix(line, "\n")) line += '\n';
    out.push_back(std::move(line));
  }
  return out;
}

Result<std::vector<ManualPullConflictChunk>> replaceManualPullConflictChunk(
    const std::string& workspaceRoot, const std::vector<std::string>& resolutionLines,
    const ManualPullConflictChunk& chunk) {
  // What is read and what is replaced is the one file of the one held folder.
  REREV_ASSIGN_OR_RETURN(auto found, openConflictFile(workspaceRoot, chunk.filePath));
  REREV_ASSIGN_OR_RETURN(auto text, fs::readOpenFile(found.fd.get(), found.file.path()));
  const std::vector<std::string_view> lines = codecs::splitLineViews(text);
  REREV_ASSIGN_OR_RETURN(auto fresh, parseLines(chunk.filePath, lines));
  REREV_ASSIGN_OR_RETURN(auto target, findManualPullConflictChunk(fresh, chunk.chunkId, chunk.markerHash));
  const int64_t n = static_cast<int64_t>(lines.size());
  if (target.startLine < 1 || target.endLine < target.startLine || target.endLine > n) {
    return fail("conflict chunk range is stale");
  }
  std::string out;
  out.reserve(text.size());
  for (int64_t i = 0; i < target.startLine - 1; ++i) out += lines[i];
  for (const auto& l : normalizeResolutionLines(resolutionLines)) out += l;
  for (int64_t i = target.endLine; i < n; ++i) out += lines[i];
  // The file is replaced whole (its mode kept) in its held folder, so a failed write
  // leaves it untouched and a write never lands outside the workspace.
  REREV_RETURN_IF_ERROR(fs::replaceFileKeepingMode(found.file, out));
  // The blocks as written: what the file holds now is known without reading it by a
  // way another process may have swapped since.
  return parseManualPullConflictChunksFromText(chunk.filePath, out);
}

Result<std::string> safeWorkspaceFilePath(const std::string& workspaceRoot, const std::string& path) {
  REREV_ASSIGN_OR_RETURN(auto cleaned, conflictRelativePath(path));
  REREV_ASSIGN_OR_RETURN(auto root, path::abs(workspaceRoot));
  REREV_ASSIGN_OR_RETURN(auto file, path::abs(path::join({root, cleaned})));
  auto rel = path::rel(root, file);
  if (!rel || leavesBase(*rel)) return std::unexpected(escapesWorkspace(path));
  // A symbolic link inside the workspace must not lead git's step outside it.
  if (!fs::resolvesInside(root, file)) return std::unexpected(escapesWorkspace(path));
  return file;
}

}  // namespace rerev::merge
