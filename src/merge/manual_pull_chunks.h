#pragma once
// The text side of the manual pull conflict session: conflict-marker blocks found in
// working-tree files, their identities, and the replacement of one block at a time.
//
// A chunk's identity is its path, its start line and a hash of its block: the id moves
// when an earlier block of the file is resolved, the hash does not; a block whose text
// changed is caught by the hash.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"

namespace rerev::merge {

struct ManualPullConflictChunk {
  std::string chunkId;     // "<path>:<startLine>:<first 12 hex digits of markerHash>"
  std::string filePath;    // as the caller listed it, trimmed
  int64_t startLine = 0;   // 1-based line of the "<<<<<<<" marker
  int64_t endLine = 0;     // 1-based line of the ">>>>>>>" marker
  std::optional<std::vector<std::string>> currentLines;   // null when the side is empty
  std::optional<std::vector<std::string>> incomingLines;  // null when the side is empty
  std::vector<std::string> contextBefore;  // the line before the block; omitted at the top
  std::vector<std::string> contextAfter;   // the line after the block; omitted at the end
  std::string markerHash;  // 64 lowercase hex digits

  bool operator==(const ManualPullConflictChunk&) const = default;

  static constexpr auto fields() {
    using R = ManualPullConflictChunk;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("chunkId", &R::chunkId),
                        field("filePath", &R::filePath),
                        field("startLine", &R::startLine),
                        field("endLine", &R::endLine),
                        field("currentLines", &R::currentLines),
                        field("incomingLines", &R::incomingLines),
                        field("contextBefore", &R::contextBefore, kOmitEmpty),
                        field("contextAfter", &R::contextAfter, kOmitEmpty),
                        field("markerHash", &R::markerHash, kOmitEmpty)};
  }
};

// SHA-256 of the path, "\n" and the block's lines (markers included, terminators kept).
std::string manualPullMarkerHash(std::string_view filePath, const std::vector<std::string>& blockLines);

// The blocks of one file's text, top to bottom. Fails with
// "unterminated conflict marker in <path>" when a block never closes.
Result<std::vector<ManualPullConflictChunk>> parseManualPullConflictChunksFromText(const std::string& filePath,
                                                                                  std::string_view text);

// The blocks of several files (trimmed, deduplicated), file by file; the first unsafe
// path, read error or unterminated block fails the whole list.
Result<std::vector<ManualPullConflictChunk>> parseManualPullConflictChunks(const std::string& workspaceRoot,
                                                                          const std::vector<std::string>& files);

// The chunk the caller means: by exact id (its hash must match when one is given), else
// by a hash that exactly one chunk has.
Result<ManualPullConflictChunk> findManualPullConflictChunk(const std::vector<ManualPullConflictChunk>& chunks,
                                                            std::string_view chunkId, std::string_view markerHash);

// Each element becomes one line ending in a single "\n" ("\r\n" folded).
std::vector<std::string> normalizeResolutionLines(const std::vector<std::string>& lines);

// Rewrites the chunk's block, found afresh in the file, with the resolution lines. The
// file is written only once everything else succeeded; the result is the file's blocks
// as written. The file is read and replaced in the one folder found for it from the
// root's folder (links followed only while they stay inside): that walk alone decides
// whether the path leads out ("conflict file path escapes workspace: PATH"), as it does
// for parseManualPullConflictChunks.
Result<std::vector<ManualPullConflictChunk>> replaceManualPullConflictChunk(
    const std::string& workspaceRoot, const std::vector<std::string>& resolutionLines,
    const ManualPullConflictChunk& chunk);

// The absolute path of a workspace-relative file, refused when it is blank, holds a NUL,
// or leads out of the workspace lexically or through a symbolic link: for handing the
// path to git, which opens it by name itself.
Result<std::string> safeWorkspaceFilePath(const std::string& workspaceRoot, const std::string& path);

}  // namespace rerev::merge
