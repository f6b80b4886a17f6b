/*
 * Turns a stash's patch into markers that carry old-side line numbers, so they can be located in
 * the commit the stash was made on. The parser walks the patch line by line, remembers the paths
 * of the current file section and hands each hunk to the body reader. That reader cuts the hunk
 * into runs of removed and added lines and pairs them: the paired part is an edit, the surplus a
 * deletion or an insertion. Where a body shows no change, the header's counts decide instead. The
 * key at the end lets a caller recognise repeated markers.
 */
#include "markers/stash_patch.h"

#include <algorithm>

#include "common/text.h"
#include "git/quoted_path.h"
#include "mapping/hunk_parser.h"
#include "markers/marker_content.h"

namespace rerev::markers {
namespace {

std::string_view trimAscii(std::string_view s) {
  auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && isWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWs(s.back())) s.remove_suffix(1);
  return s;
}

// A path once unquoted: one leading "a/" or "b/" removed, backslashes made "/".
std::optional<std::string> finishPath(std::string p) {
  if (p.empty() || p == "/dev/null") return std::nullopt;
  // Only one prefix comes off: "a/b/x" is the file "b/x" in the repository. The check is repeated
  // afterwards because a bare "a/" leaves nothing.
  if (hasPrefix(p, "a/") || hasPrefix(p, "b/")) p.erase(0, 2);
  if (p.empty() || p == "/dev/null") return std::nullopt;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// The path of a "--- " or "+++ " line, given what follows the marker. Git ends the
// name with a tab when it holds a blank, so that the blanks at its end are the name's
// own; otherwise surrounding white space is not part of it.
std::optional<std::string> headerPath(std::string_view rest) {
  while (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  if (!rest.empty() && rest.back() == '\t') {
    // Exactly one tab is git's; what stands before it belongs to the name, so "b/notes " plus a
    // tab gives "notes " with its blank.
    rest.remove_suffix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') return parseDiffPath(rest);
    return finishPath(std::string(rest));
  }
  return parseDiffPath(rest);
}

bool isHunkHeader(std::string_view trimmed, mapping::DiffHunk& out) { return parseHunkHeader(trimmed, out); }

StashMarker baseMarker(const std::string& filePath, const StashOrigin& origin, std::string_view kind) {
  StashMarker m;
  m.filePath = filePath;
  m.changeKind = std::string(kind);
  m.sourceBranch = origin.sourceBranch;
  m.sourceRevision = origin.sourceRevision;
  m.stashRef = origin.stashRef;
  return m;
}

// The hash is taken from the normalised text, and stays empty when normalising leaves nothing.
void setContent(StashMarker& m, std::string_view content) {
  m.changeContent = normalizeMarkerContent(content);
  if (!m.changeContent.empty()) m.changeContentHash = markerContentHash(m.changeContent);
}

// Keeps the range valid for any hunk numbers: the start is at least 1 and the end never lies
// before the start.
StashMarker rangeMarker(const std::string& filePath, const StashOrigin& origin, std::string_view kind, int64_t start,
                        int64_t end) {
  StashMarker m = baseMarker(filePath, origin, kind);
  m.sourceStart = std::max<int64_t>(start, 1);
  m.sourceEnd = std::max(end, m.sourceStart);
  return m;
}

StashMarker insertionMarker(const std::string& filePath, const StashOrigin& origin, int64_t anchor) {
  StashMarker m = baseMarker(filePath, origin, kChangeInsertion);
  anchor = std::max<int64_t>(anchor, 0);
  m.sourceStart = anchor;
  m.sourceEnd = anchor;
  m.sourceAnchor = anchor;
  return m;
}

// Joins the half-open range [from, to), with no line feed after the last line.
std::string joinLines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

// Text that opens with a quote but cannot be unquoted falls through and is used as it stands,
// quotes included.
std::optional<std::string> parseDiffPath(std::string_view token) {
  std::string_view t = trimAscii(token);
  std::string trimmed = trimSpace(t);
  if (trimmed.empty() || trimmed == "/dev/null") return std::nullopt;
  if (trimmed.front() == '"') {
    auto unquoted = git::unquoteGitPath(trimmed);
    if (unquoted) return finishPath(std::move(*unquoted));
  }
  return finishPath(std::move(trimmed));
}

// Tries the least ambiguous form first: a quoted first name, a quoted second name, two equal
// halves, and last a split at the first blank. Either side may come back empty.
std::pair<std::optional<std::string>, std::optional<std::string>> parseDiffGitLine(std::string_view text) {
  std::string line = trimSpace(text);
  std::string_view s = line;
  if (!s.empty() && s.front() == '"') {
    size_t used = 0;
    auto a = git::unquoteGitPath(s, &used);
    if (a) {
      std::string_view rest = trimAscii(s.substr(used));
      return {finishPath(std::move(*a)), parseDiffPath(rest)};
    }
  }
  size_t quotedB = s.find(" \"");
  if (quotedB != std::string_view::npos && s.back() == '"') {
    auto b = parseDiffPath(s.substr(quotedB + 1));
    if (b) return {parseDiffPath(s.substr(0, quotedB)), std::move(b)};
  }
  // "a/X b/X": the split where both halves name the same file.
  if (hasPrefix(s, "a/") && s.size() % 2 == 1) {
    size_t half = s.size() / 2;
    std::string_view left = s.substr(0, half);
    std::string_view right = s.substr(half + 1);
    if (s[half] == ' ' && hasPrefix(right, "b/") && left.substr(2) == right.substr(2)) {
      return {parseDiffPath(left), parseDiffPath(right)};
    }
  }
  size_t blank = s.find(' ');
  if (blank == std::string_view::npos) return {parseDiffPath(s), std::nullopt};
  return {parseDiffPath(s.substr(0, blank)), parseDiffPath(s.substr(blank + 1))};
}

std::vector<StashMarker> buildStashMarkersFromHunk(const std::string& filePath, const StashOrigin& origin,
                                                   int64_t oldStart, int64_t oldCount, int64_t newCount) {
  std::vector<StashMarker> out;
  if (oldCount == 0) {
    // With an old count of 0, a unified diff names the line before the insertion, so the start is
    // already the anchor.
    if (newCount > 0) out.push_back(insertionMarker(filePath, origin, oldStart));
    return out;
  }
  int64_t start = std::max<int64_t>(oldStart, 1);
  if (newCount == 0) {
    out.push_back(rangeMarker(filePath, origin, kChangeDeletion, start, oldStart + oldCount - 1));
    return out;
  }
  if (oldCount > 0 && newCount > 0) {
    out.push_back(rangeMarker(filePath, origin, kChangeEdit, start, oldStart + std::min(oldCount, newCount) - 1));
    if (newCount > oldCount) {
      out.push_back(insertionMarker(filePath, origin, oldStart + oldCount - 1));
    } else if (newCount < oldCount) {
      out.push_back(rangeMarker(filePath, origin, kChangeDeletion, std::max<int64_t>(oldStart + newCount, 1),
                                oldStart + oldCount - 1));
    }
  }
  return out;
}

std::vector<StashMarker> buildStashMarkersFromHunkBody(const std::string& filePath, const StashOrigin& origin,
                                                       int64_t oldStart, int64_t oldCount, int64_t newCount,
                                                       const std::vector<std::string_view>& body) {
  if (body.empty()) return buildStashMarkersFromHunk(filePath, origin, oldStart, oldCount, newCount);
  std::vector<StashMarker> out;
  // The next old line not yet consumed. Context and removed lines move it on, added lines do not.
  int64_t cursor = oldStart;
  int64_t removed = 0;
  std::vector<std::string_view> added;
  bool found = false;

  auto flush = [&] {
    int64_t a = static_cast<int64_t>(added.size());
    if (removed == 0 && a == 0) return;
    found = true;
    int64_t d = std::min(removed, a);
    if (d > 0) {
      StashMarker m = rangeMarker(filePath, origin, kChangeEdit, cursor, cursor + d - 1);
      setContent(m, joinLines(added, 0, static_cast<size_t>(d)));
      out.push_back(std::move(m));
    }
    if (removed > d) out.push_back(rangeMarker(filePath, origin, kChangeDeletion, cursor + d, cursor + removed - 1));
    if (a > d) {
      int64_t anchor = cursor + d - 1;
      // With nothing removed, the cursor is on the line after the insertion, so the anchor is one
      // less. In a hunk with no old lines the header already names the line before: "-10,0"
      // anchors at 10, not 9.
      if (removed == 0) anchor = oldCount != 0 ? cursor - 1 : oldStart;
      StashMarker m = insertionMarker(filePath, origin, anchor);
      setContent(m, joinLines(added, static_cast<size_t>(d), added.size()));
      out.push_back(std::move(m));
    }
    // Moves on only after the markers are made, since their ranges are counted from the run's
    // first line.
    cursor += removed;
    removed = 0;
    added.clear();
  };

  for (std::string_view line : body) {
    if (!line.empty() && line.front() == '-') {
      // A removal after additions opens a new run; without this flush it would be paired with
      // added lines that belong to the previous change.
      if (!added.empty()) flush();
      ++removed;
    } else if (!line.empty() && line.front() == '+') {
      added.push_back(line.substr(1));
    } else if (!line.empty() && line.front() == ' ') {
      flush();
      ++cursor;
    } else {
      flush();
    }
  }
  flush();
  if (!found) return buildStashMarkersFromHunk(filePath, origin, oldStart, oldCount, newCount);
  return out;
}

std::vector<StashMarker> parseStashPatchMarkers(std::string_view patch, const StashOrigin& origin) {
  std::vector<StashMarker> out;
  if (isBlank(patch)) return out;
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= patch.size();) {
    size_t nl = patch.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(patch.substr(pos));
      break;
    }
    lines.push_back(patch.substr(pos, nl - pos));
    pos = nl + 1;
  }

  // The path of the current file section: its "+++ " path, else its "--- " path,
  // else the one its "diff --git " line names.
  std::optional<std::string> gitPath, minusPath, plusPath;
  auto currentPath = [&]() -> const std::optional<std::string>& {
    if (plusPath) return plusPath;
    if (minusPath) return minusPath;
    return gitPath;
  };

  size_t i = 0;
  while (i < lines.size()) {
    std::string_view trimmed = trimAscii(lines[i]);
    mapping::DiffHunk hunk;
    if (hasPrefix(trimmed, "diff --git ")) {
      auto [a, b] = parseDiffGitLine(trimmed.substr(11));
      // The new name is preferred. The other two paths are cleared so that a section without its
      // own header lines cannot take over the previous file's.
      gitPath = b ? b : a;
      minusPath.reset();
      plusPath.reset();
      ++i;
      continue;
    }
    if (hasPrefix(trimmed, "+++ ")) {
      // Uses the untrimmed line, because trimming would remove the closing tab that headerPath
      // relies on.
      std::string_view raw = lines[i];
      raw.remove_prefix(raw.find("+++ ") + 4);
      // For a deleted file this side is /dev/null and gives no path, so currentPath falls back to
      // the "--- " one.
      if (auto p = headerPath(raw)) plusPath = std::move(p);
      ++i;
      continue;
    }
    if (hasPrefix(trimmed, "--- ")) {
      std::string_view raw = lines[i];
      raw.remove_prefix(raw.find("--- ") + 4);
      if (auto p = headerPath(raw)) minusPath = std::move(p);
      ++i;
      continue;
    }
    if (currentPath() && isHunkHeader(trimmed, hunk)) {
      size_t j = i + 1;
      std::vector<std::string_view> body;
      for (; j < lines.size(); ++j) {
        std::string_view t = trimAscii(lines[j]);
        mapping::DiffHunk next;
        // The body does not stop at "--- " or "+++ ": a removed line whose text is "-- x" looks
        // just like that in a patch.
        if (hasPrefix(t, "diff --git ") || isHunkHeader(t, next)) break;
        body.push_back(lines[j]);
      }
      // The split leaves one empty piece after the patch's final line feed.
      if (j == lines.size() && !body.empty() && body.back().empty()) body.pop_back();
      auto markers =
          buildStashMarkersFromHunkBody(*currentPath(), origin, hunk.oldStart, hunk.oldCount, hunk.newCount, body);
      for (auto& m : markers) out.push_back(std::move(m));
      // Goes back to the outer loop at the line that ended the body, so the next hunk or file
      // header is read there.
      i = j;
      continue;
    }
    ++i;
  }
  return out;
}

std::string dedupeStashMarkerKey(const StashMarker& m) {
  std::vector<std::string> parts{m.changeKind, m.filePath, m.sourceBranch, m.sourceRevision, m.stashRef};
  // An insertion is placed by its anchor alone, other kinds by start and end. The content hash,
  // where there is one, keeps apart different texts at the same place.
  if (m.changeKind == kChangeInsertion) {
    parts.push_back(formatInt(m.sourceAnchor.value_or(m.sourceStart)));
  } else {
    parts.push_back(formatInt(m.sourceStart));
    parts.push_back(formatInt(m.sourceEnd));
  }
  std::string hash = effectiveContentHash(m.changeContent, m.changeContentHash);
  if (!hash.empty()) parts.push_back(std::move(hash));
  return join(parts, "|");
}

}  // namespace rerev::markers
