/*
 * Maps a marker's source lines to display lines and grades whether the marker can be drawn there.
 * A position goes from the source revision to the current branch, from that ref to the working
 * tree, then through the document's mutations, and is clamped at the end. placeInsertion and
 * placeRange run this path and note misses and clamping in OutcomeInputs, which
 * gradeProjectedMarker turns into an outcome, reading the file if it must look for the content.
 * Mappers, compiled mutations and file lines are remembered after their first use, failed lookups
 * included, so later changes to the files or refs go unseen.
 */
#include "markers/marker_projection.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/propagate.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/text.h"
#include "mapping/document_mutation.h"
#include "markers/marker_content.h"

namespace rerev::markers {
namespace {

bool isHexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Both cleaned. A root of "." (a blank workspace root: the daemon's own directory)
// holds every relative path that does not climb out of it.
bool within(std::string_view root, std::string_view p) {
  // The general test below looks for a slash right after the root, which "/" already ends with, so
  // it would refuse "/a".
  if (root == "/") return !p.empty() && p.front() == '/';
  if (root == ".") return !p.empty() && p.front() != '/' && p != ".." && !hasPrefix(p, "../");
  // The slash after the root keeps a sibling such as "/work2" from passing as part of "/work".
  return p == root || (p.size() > root.size() && hasPrefix(p, root) && p[root.size()] == '/');
}

// The NUL separators keep ("ab", "c") and ("a", "bc") apart; neither file paths nor git refs can
// contain one.
std::string mapKey(std::string_view a, std::string_view b, std::string_view c) {
  std::string key;
  key.reserve(a.size() + b.size() + c.size() + 2);
  key.append(a).push_back('\0');
  key.append(b).push_back('\0');
  key.append(c);
  return key;
}

bool isAscii(std::string_view s) {
  unsigned char any = 0;  // one pass without an early exit: the compiler widens it
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Returns a view into the argument, so the text behind it must stay alive while the result is
// used.
std::string_view trimAsciiSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Whether ASCII `text` lower-cased is `lower`.
bool equalsAsciiLowered(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  if (text == lower) return true;  // mostly written lower-case already
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// Counts breaks plus one: "a\nb" is 2 and empty text is 1. A trailing newline would count as one
// more, empty line, so pass trimmed text.
size_t lineCountOf(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

}  // namespace

// Anything but the reconcile word, blank text included, becomes interactive, the purpose for which
// gradeProjectedMarker tolerates misses and clamping.
std::string normalizeProjectionPurpose(std::string_view purpose) {
  std::string p = trimSpace(toLower(purpose));
  if (p == kPurposeReconcile) return std::string(kPurposeReconcile);
  return std::string(kPurposeInteractive);
}

// An empty list gives nullopt, but a list holding only blank paths gives an empty set; callers
// have to keep the two apart.
std::optional<std::unordered_set<std::string>> fileSet(const std::vector<std::string>& visibleFiles) {
  if (visibleFiles.empty()) return std::nullopt;
  std::unordered_set<std::string> out;
  for (const auto& f : visibleFiles) {
    std::string p = normalizeStashMarkerPath(f);
    if (!p.empty()) out.insert(std::move(p));
  }
  return out;
}

// The values point into `states`, so that vector must outlive the map and must not grow meanwhile.
// When two states normalise to the same path, the later one wins.
std::unordered_map<std::string, const RenderableStashMarkerDocumentState*> stashDocumentStateMap(
    const std::vector<RenderableStashMarkerDocumentState>& states) {
  std::unordered_map<std::string, const RenderableStashMarkerDocumentState*> out;
  for (const auto& s : states) {
    std::string p = normalizeStashMarkerPath(s.filePath);
    if (p.empty()) continue;
    out[std::move(p)] = &s;
  }
  return out;
}

// Only pointers are taken here; find reads the mutations later, so the caller's `states` must live
// as long as this object.
DocumentStates::DocumentStates(const std::vector<RenderableStashMarkerDocumentState>& states)
    : byPath_(stashDocumentStateMap(states)) {}

// Repeats the last answer while the same path is asked for, and goes to find otherwise. The Buffer
// points at none_ or into compiled_, both owned here, so it must not outlive this object.
DocumentStates::Buffer DocumentStates::of(const std::string& normalizedPath) {
  if (lastValid_ && lastPath_ == normalizedPath) return last_;
  last_ = find(normalizedPath);
  lastPath_ = normalizedPath;
  lastValid_ = true;
  return last_;
}

DocumentStates::Buffer DocumentStates::find(const std::string& normalizedPath) {
  auto it = byPath_.find(normalizedPath);
  // A file without a state gets mutations that were never filled and a line count of 0, which
  // turns off the clamping to the file's end later on.
  if (it == byPath_.end()) return Buffer{&none_, 0};
  auto [c, fresh] = compiled_.try_emplace(normalizedPath);
  // Compiling happens on the first request for a path only; later requests reuse the entry.
  if (fresh) c->second = mapping::DocumentMutationMap(it->second->documentMutations);
  return Buffer{&c->second, it->second->lineCount};
}

// Lists the refs to try, the name as given first. "main" gives main and origin/main, while
// "origin/main", "HEAD" and a name of 7 to 40 hexadecimal digits such as "deadbeef" give only
// themselves.
std::vector<std::string> branchRefAttempts(std::string_view name) {
  std::string n = trimSpace(name);
  if (n.empty()) return {};
  std::vector<std::string> out{n};
  bool commitLike = n.size() >= 7 && n.size() <= 40 && isHexDigits(n);
  if (!hasPrefix(n, "origin/") && !commitLike && n != "HEAD") out.push_back("origin/" + n);
  return out;
}

ProjectedInsertion normalizeProjectedInsertion(int64_t anchorLine, int64_t nextLine, int64_t offset,
                                               int64_t lineCount) {
  ProjectedInsertion r;
  int64_t a = anchorLine;
  int64_t b = nextLine;
  if (a < 0) {
    a = 0;
    r.clamped = true;
  }
  if (b < 0) {
    b = 0;
    r.clamped = true;
  }
  int64_t lo = std::min(a, b);
  int64_t hi = std::max(a, b);
  // Lines that come back in reverse order are still placed, using the sorted pair, but flagged.
  // The anchor reported at the end is `a`, not the smaller of the two.
  if (b < a) r.clamped = true;
  // Equal lines leave no gap, so the line itself is taken: 10 and 10 with offset 0 give 10,
  // unflagged. The pair 0 and 0 is lifted to 1 and flagged.
  int64_t first = lo < hi ? lo + 1 : hi;
  if (first < 1) {
    first = 1;
    r.clamped = true;
  }
  int64_t room = 0;
  if (hi >= first) {
    room = hi - first;
  } else {
    r.clamped = true;
  }
  int64_t off = std::max<int64_t>(offset, 0);
  if (off > room) {
    off = room;
    r.clamped = true;
  }
  int64_t insertion = hi - lo > 1 ? hi - off : first + off;  // lo <= hi: no overflow
  // Without a known line count the upper end stays unchecked. In a buffer of 20 lines, anchor 20
  // and next 21 give 21, which is cut to 20 and flagged.
  if (lineCount > 0) {
    if (a > lineCount) {
      a = lineCount;
      r.clamped = true;
    }
    if (insertion > lineCount) {
      insertion = lineCount;
      r.clamped = true;
    }
  }
  r.anchorLine = a;
  r.insertionLine = insertion;
  return r;
}

// The order of the steps keeps 1 <= start <= end: both ends are raised to 1, the end is raised to
// the start, and only then are both cut to the line count. In a buffer of 10 lines, 8-12 becomes
// 8-10 and 15-12 becomes 10-10, both flagged.
ClampedRange clampDisplayRange(int64_t start, int64_t end, int64_t lineCount) {
  ClampedRange r{start, end, false};
  if (r.start < 1) r.start = 1;
  if (r.end < 1) r.end = 1;
  if (r.end < r.start) r.end = r.start;
  if (lineCount > 0) {
    if (r.start > lineCount) r.start = lineCount;
    if (r.end > lineCount) r.end = lineCount;
  }
  r.clamped = r.start != start || r.end != end;
  return r;
}

WorkingTreeLines::WorkingTreeLines(std::string text) : text_(std::move(text)) {
  // "\r\n" and lone "\r" become "\n", in place; most files have none.
  if (const void* cr = std::memchr(text_.data(), '\r', text_.size())) {
    // Everything before the first "\r" stays where it is. From there each step reads one or two
    // bytes and writes one, so the write position never passes the read position.
    size_t w = static_cast<size_t>(static_cast<const char*>(cr) - text_.data());
    for (size_t r = w; r < text_.size(); ++r) {
      char c = text_[r];
      if (c == '\r') {
        if (r + 1 < text_.size() && text_[r + 1] == '\n') ++r;
        c = '\n';
      }
      text_[w++] = c;
    }
    text_.resize(w);
  }
  // Lines are short: one pass without branches beats a search per line.
  // Lines are short: the line breaks are found sixteen bytes at a time, counted first
  // and then written down.
  const char* const data = text_.data();
  const size_t size = text_.size();
  // The last bytes, fewer than sixteen, are scanned one by one so that no load reaches past the
  // end of the text.
  const size_t whole = size - size % 16;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  // Bit k of the mask stands for byte i + k. Both variants must keep this order, since the second
  // pass turns the lowest set bit into an offset.
  auto breaksAt = [&](size_t i) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, newline)));
  };
#else
  auto breaksAt = [&](size_t i) {
    unsigned mask = 0;
    for (unsigned k = 0; k < 16; ++k) mask |= (data[i + k] == '\n' ? 1u : 0u) << k;
    return mask;
  };
#endif
  size_t breaks = 0;
  for (size_t i = 0; i < whole; i += 16) breaks += static_cast<size_t>(__builtin_popcount(breaksAt(i)));
  for (size_t i = whole; i < size; ++i) breaks += data[i] == '\n' ? 1 : 0;
  // One start for the first line and one after each break: "a\nb\n" gives 0, 2 and 4, the last
  // line being empty, and empty text gives one line. The writes through `out` are unchecked, so
  // the second pass must find exactly the breaks counted in the first.
  starts_.resize(breaks + 1);
  starts_[0] = 0;
  size_t* out = starts_.data() + 1;
  for (size_t i = 0; i < whole; i += 16) {
    // Clearing the lowest set bit each time yields the breaks in ascending order, which line and
    // window rely on.
    for (unsigned mask = breaksAt(i); mask != 0; mask &= mask - 1) {
      *out++ = i + static_cast<size_t>(__builtin_ctz(mask)) + 1;
    }
  }
  for (size_t i = whole; i < size; ++i) {
    if (data[i] == '\n') *out++ = i + 1;
  }
}

// Counts from 0 and does not check `i`, which must be a valid index into starts_. The end lies one
// byte before the next start, which leaves out the "\n".
std::string_view WorkingTreeLines::line(size_t i) const {
  size_t from = starts_[i];
  size_t to = i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size();
  return std::string_view(text_).substr(from, to - from);
}

// Counts from 1 with an inclusive end, unlike line, and bends bad input instead of failing: a
// start below 1 becomes 1, an end is pulled into start..n, and a start past the last line gives an
// empty view. For "a\nb\nc", 2 to 3 gives "b\nc". The view points into text_ and must not outlive
// this object.
std::string_view WorkingTreeLines::window(int64_t start, int64_t end) const {
  const int64_t n = static_cast<int64_t>(size());
  if (start < 1) start = 1;
  if (start > n) return {};
  if (end < start) end = start;
  if (end > n) end = n;
  // The lines are stored one after another, each ended by its "\n" but the last: the
  // joined lines of a range are a stretch of the text.
  size_t from = starts_[static_cast<size_t>(start - 1)];
  size_t to = end < n ? starts_[static_cast<size_t>(end)] - 1 : text_.size();
  return std::string_view(text_).substr(from, to - from);
}

std::vector<std::string> WorkingTreeLines::toVector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back(line(i));
  return out;
}

Result<WorkingTreeLines> loadWorkingTreeLines(const std::string& workspaceRoot, const std::string& filePath) {
  const std::string rel = normalizeStashMarkerPath(filePath);
  const std::string root = path::clean(workspaceRoot.empty() ? "." : workspaceRoot);
  std::string full = path::isAbs(rel) ? path::clean(rel) : path::join({root, rel});
  // The request names the file; it must not lead out of the workspace, lexically or
  // through a link.
  if (!within(root, full)) return fail("path escapes workspace root: " + rel);
  auto bytes = fs::readWorkspaceFile(root, full);
  if (!bytes) {
    // A way out found while reading gets the same message as one seen in the path itself; other
    // read errors pass through unchanged.
    if (bytes.error().is(ErrorKind::kOutsideWorkspace)) return fail("path escapes workspace root: " + rel);
    return std::unexpected(bytes.error());
  }
  return WorkingTreeLines(std::move(*bytes));
}

std::string workingTreeFileCacheKey(const std::string& workspaceRoot, const std::string& filePath) {
  // The file part is only trimmed and given forward slashes, so "./a.ts" and "a.ts" are read and
  // kept as separate entries.
  return path::clean(workspaceRoot) + "::" + normalizeStashMarkerPath(filePath);
}

Result<std::shared_ptr<const WorkingTreeLines>> loadWorkingTreeLinesWithCache(const std::string& workspaceRoot,
                                                                              const std::string& filePath,
                                                                              WorkingTreeFileCache* cache) {
  using Lines = std::shared_ptr<const WorkingTreeLines>;
  if (cache == nullptr) {
    REREV_ASSIGN_OR_RETURN(auto lines, loadWorkingTreeLines(workspaceRoot, filePath));
    return Lines(std::make_shared<const WorkingTreeLines>(std::move(lines)));
  }
  if (cache->last == nullptr || cache->lastRoot != workspaceRoot || cache->lastPath != filePath) {
    // `last` is matched on the raw arguments, so repeated calls for one file skip building the
    // key. It points into `entries`, which must therefore not move its elements when it grows.
    cache->last = &cache->entries[workingTreeFileCacheKey(workspaceRoot, filePath)];
    cache->lastRoot = workspaceRoot;
    cache->lastPath = filePath;
  }
  auto& entry = *cache->last;
  if (!entry.loaded) {
    auto lines = loadWorkingTreeLines(workspaceRoot, filePath);
    if (lines) {
      entry.lines = std::make_shared<const WorkingTreeLines>(std::move(*lines));
    } else {
      // A failure is stored like a success: an unreadable file is not tried again for as long as
      // this cache is used.
      entry.error = lines.error();
    }
    entry.loaded = true;
  }
  if (entry.error) return std::unexpected(*entry.error);
  return entry.lines;
}

std::string sliceWorkingTreeLines(const WorkingTreeLines& lines, int64_t start, int64_t end) {
  return std::string(lines.window(start, end));
}

// Tells whether the marker's content already stands in the working tree at its display position.
// The range's lines are tested first, then, for insertions and edits, as many lines as the content
// has. A window matches by its normalised text or by a given hash that differs from the content's
// own. Blank content and an unreadable file both answer false.
bool isProjectedMarkerMaterializedWithCache(const std::string& workspaceRoot, const std::string& filePath,
                                            std::string_view changeKind, int64_t displayStart, int64_t displayEnd,
                                            WorkingTreeFileCache* cache, std::string_view changeContent,
                                            std::string_view changeContentHash) {
  // Plain ASCII without carriage returns needs no folding: trimming it is all that
  // normalising would do, and it costs no copy.
  std::string normalized;
  // Views either the argument or `normalized`, which is declared outside the branches so that it
  // lives as long as this view.
  std::string_view content;
  if (isAscii(changeContent) && changeContent.find('\r') == std::string_view::npos) {
    content = trimAsciiSpace(changeContent);
  } else {
    normalized = normalizeMarkerContent(changeContent);
    content = normalized;
  }
  if (content.empty()) return false;
  auto lines = loadWorkingTreeLinesWithCache(workspaceRoot, filePath, cache);
  if (!lines) return false;
  // A hash of the content itself tells no more than comparing the content: only
  // another hash is kept (lower-cased) to test the windows with.
  std::string wantHash;
  if (isAscii(changeContentHash)) {
    std::string_view given = trimAsciiSpace(changeContentHash);
    // The temporary that holds the digits lives until the whole condition has been evaluated, so
    // comparing against its text() here is valid.
    if (!given.empty() && !equalsAsciiLowered(given, markerContentHashDigits(content).text())) {
      wantHash = toLower(given);
    }
  } else {
    wantHash = toLower(trimSpace(changeContentHash));
    if (!wantHash.empty() && wantHash == markerContentHash(content)) wantHash.clear();
  }
  auto matches = [&](std::string_view window) {
    // The window's line ends are folded already.
    if (wantHash.empty() && isAscii(window)) return trimAsciiSpace(window) == content;
    std::string text = normalizeMarkerContent(window);
    if (!text.empty() && text == content) return true;
    // The hash is taken over the normalised window, so a given hash can match only if it was made
    // from text in that same form.
    return !wantHash.empty() && markerContentHash(text) == wantHash;
  };
  if (matches((*lines)->window(displayStart, displayEnd))) return true;
  if (changeKind == kChangeInsertion || changeKind == kChangeEdit) {
    // The display range may be shorter than the content: three lines placed at 40-40 are looked
    // for again in 40-42.
    int64_t count = static_cast<int64_t>(lineCountOf(content));
    // The same window again would give the same answer.
    int64_t end = wrapAdd(displayStart, count - 1);
    // window raises an end that lies before its start, so the two ends are compared after the same
    // raising.
    bool same = std::max(end, displayStart) == std::max(displayEnd, displayStart);
    if (!same && matches((*lines)->window(displayStart, end))) return true;
  }
  return false;
}

// Picks the first stale reason that applies, in a fixed order, and reaches the file only when none
// of the earlier ones does. Misses and clamping make a marker stale for reconcile alone; otherwise
// it stays drawable and only the confidence shows that its position is a fallback.
ProjectionOutcome gradeProjectedMarker(const OutcomeInputs& in, const std::string& workspaceRoot,
                                       const std::string& filePath, WorkingTreeFileCache* cache) {
  ProjectionOutcome o;
  const bool miss = in.crossBranchMiss || in.workingTreeMiss;
  const bool reconcile = in.purpose == kPurposeReconcile;
  // Clamping outranks a miss for the confidence, whereas the reasons below name the miss first. A
  // reconciled marker with both is therefore labelled clamped but stale for the mapping miss.
  if (in.clamped) {
    o.projectionMethod = kMethodClamp;
    o.projectionConfidence = kConfidenceClamped;
  } else if (miss) {
    o.projectionConfidence = kConfidenceContextFallback;
  }
  auto stale = [&](const char* reason) {
    o.isRenderable = false;
    o.staleReason = reason;
  };
  if (in.invalidPayload) {
    stale(kStaleInvalidPayload);
  } else if (in.invalidAnchor) {
    stale(kStaleInvalidAnchor);
  } else if (reconcile && miss) {
    stale(kStaleMappingMiss);
  } else if (reconcile && in.clamped) {
    stale(kStaleOutOfBounds);
  } else if ((in.changeKind == kChangeInsertion || in.changeKind == kChangeEdit) && !isBlank(in.changeContent) &&
             in.displayStart && in.displayEnd &&
             isProjectedMarkerMaterializedWithCache(workspaceRoot, filePath, in.changeKind, *in.displayStart,
                                                    *in.displayEnd, cache, in.changeContent,
                                                    in.changeContentHash)) {
    // Nothing failed here: the change is in the file already, so drawing the marker as well would
    // show it twice.
    o.isMaterializedInTarget = true;
    stale(kStaleMaterialized);
  }
  return o;
}

// `mappers` is not owned and must outlive this object. It may be null, in which case each lookup
// ends without a mapper and lines keep their numbers in those steps.
MarkerMapping::MarkerMapping(const Context& ctx, LineMappers* mappers, std::string workspaceRoot)
    : ctx_(ctx), mappers_(mappers), root_(std::move(workspaceRoot)) {}

// An error and an absent mapper both leave a null entry, so a failing pair of refs is asked about
// only once per file. The map keeps ownership of what is returned.
const mapping::CrossBranchMapper* MarkerMapping::crossBranch(const std::string& sourceRef, const std::string& targetRef,
                                                    const std::string& filePath) {
  auto [it, fresh] = crossBranch_.try_emplace(mapKey(sourceRef, targetRef, filePath));
  if (fresh && mappers_ != nullptr) {
    auto mapper = mappers_->crossBranchMapper(ctx_, root_, sourceRef, targetRef, filePath);
    if (mapper) it->second = std::move(*mapper);
  }
  return it->second.get();
}

const mapping::CompiledHunkMapper* MarkerMapping::compiled(std::string_view baseRef, const std::string& filePath) {
  // Markers of one file and source come one after another: the last answer first.
  if (lastCompiledValid_ && lastCompiledRef_ == baseRef && lastCompiledFile_ == filePath) return lastCompiled_;
  auto [it, fresh] = compiled_.try_emplace(mapKey(baseRef, filePath, {}));
  if (fresh && mappers_ != nullptr) {
    auto mapper = mappers_->compiledMapper(ctx_, std::string(baseRef), filePath, root_);
    if (mapper) it->second = std::move(*mapper);
  }
  lastCompiledRef_ = baseRef;
  lastCompiledFile_ = filePath;
  // This pointer stays good because an entry is filled only when it is new and is not replaced
  // afterwards.
  lastCompiled_ = it->second.get();
  lastCompiledValid_ = true;
  return lastCompiled_;
}

// Decides which ref the lines end up counted in and which mapper takes them there. For source
// branch "feat" and current branch "main" without a revision, the tries are feat to main, feat to
// origin/main, origin/feat to main and origin/feat to origin/main. The first mapper found wins,
// and `ref` becomes its target, the baseline for the working-tree step.
const MarkerMapping::Resolution& MarkerMapping::resolve(const std::string& filePath, const std::string& sourceBranch,
                                                       const std::string& sourceRevision,
                                                       const std::string& currentBranch) {
  if (lastResolution_ != nullptr && lastFile_ == filePath && lastBranch_ == sourceBranch &&
      lastRevision_ == sourceRevision && lastCurrent_ == currentBranch) {
    return *lastResolution_;
  }
  std::string key = mapKey(filePath, sourceBranch, sourceRevision);
  key.push_back('\0');
  key.append(currentBranch);
  auto [it, fresh] = resolutions_.try_emplace(std::move(key));
  Resolution& r = it->second;
  lastFile_ = filePath;
  lastBranch_ = sourceBranch;
  lastRevision_ = sourceRevision;
  lastCurrent_ = currentBranch;
  // Points into resolutions_, whose elements must stay in place as it grows. It is set before the
  // entry is filled, so each of the returns below leaves the answer remembered.
  lastResolution_ = &r;
  if (!fresh) return r;
  // This ref stands if no mapper is found, since the lines are then still counted in the source:
  // the revision is preferred to the branch, and the branch to the current one.
  if (!sourceRevision.empty()) {
    r.ref = sourceRevision;
  } else if (!sourceBranch.empty()) {
    r.ref = sourceBranch;
  } else if (!currentBranch.empty()) {
    r.ref = currentBranch;
  } else {
    r.ref = "HEAD";
  }
  // With no branch to map to, the cross-branch step is skipped and the lines go straight from
  // `ref` to the working tree.
  if (currentBranch.empty()) return r;
  std::vector<std::string> sources;
  if (!sourceRevision.empty()) sources.push_back(sourceRevision);
  for (auto& ref : branchRefAttempts(sourceBranch)) sources.push_back(std::move(ref));
  std::vector<std::string> targets = branchRefAttempts(currentBranch);
  // branchRefAttempts trims the name, so one made of white space alone yields no attempts; it is
  // then tried as given.
  if (targets.empty()) targets.push_back(currentBranch);
  // Set before the search, so that running out of pairs counts as a miss, while having no source
  // to try does not.
  r.attempted = !sources.empty();
  for (const auto& source : sources) {
    for (const auto& target : targets) {
      if (const mapping::CrossBranchMapper* m = crossBranch(source, target, filePath)) {
        r.mapper = m;
        r.ref = target;
        return r;
      }
    }
  }
  return r;
}

MarkerMapping::BranchRange MarkerMapping::mapRangeToCurrentBranchWithStatus(
    const std::string& filePath, const std::string& sourceBranch, const std::string& sourceRevision,
    const std::string& currentBranch, int64_t start, int64_t end) {
  const Resolution& r = resolve(filePath, sourceBranch, sourceRevision, currentBranch);
  // The lines pass through unchanged; `attempted` tells the caller whether this was a miss or
  // there was nothing to map.
  if (r.mapper == nullptr) return BranchRange{start, end, r.ref, r.attempted, false};
  auto [s, e] = r.mapper->mapRangeBranchAToBranchB(start, end);
  return BranchRange{s, e, r.ref, true, true};
}

// Changes `start` and `end` only when a mapper exists. The two ends are mapped on their own and
// may come back in reverse order, hence the min and max.
bool MarkerMapping::mapBaselineRangeToWorkingTree(const std::string& filePath, std::string_view baseRef,
                                                  int64_t& start, int64_t& end) {
  const mapping::CompiledHunkMapper* m = compiled(baseRef, filePath);
  if (m == nullptr) return false;
  int64_t s = m->mapBaselineLine(start);
  int64_t e = m->mapBaselineLine(end);
  start = std::min(s, e);
  end = std::max(s, e);
  return true;
}

bool MarkerMapping::mapBaselineLineToWorkingTree(const std::string& filePath, std::string_view baseRef,
                                                 int64_t& line) {
  // Not a real line, so it succeeds untouched and no mapper is looked up.
  if (line <= 0) return true;
  const mapping::CompiledHunkMapper* m = compiled(baseRef, filePath);
  if (m == nullptr) return false;
  line = m->mapBaselineLine(line);
  return true;
}

MarkerMapping::Display MarkerMapping::mapSourceLineToDisplay(const std::string& filePath,
                                                             const std::string& sourceBranch,
                                                             const std::string& sourceRevision,
                                                             const std::string& currentBranch, int64_t line,
                                                             const mapping::DocumentMutationMap& mutations) {
  // An anchor of 0, meaning the start of the file, must stay 0. It skips the mutations too, and as
  // nothing was attempted it cannot count as a miss.
  if (line <= 0) return Display{line, line, false, false, true};
  BranchRange b = mapRangeToCurrentBranchWithStatus(filePath, sourceBranch, sourceRevision, currentBranch, line, line);
  // The line was mapped as a range of one; should the branch step widen it, its first line is
  // used.
  int64_t l = b.start;
  bool ok = mapBaselineLineToWorkingTree(filePath, b.ref, l);
  // Applied after a working-tree miss as well: the unmapped line is still moved by the document's
  // mutations, which gives a fallback position.
  l = mutations.mapLine(l);
  return Display{l, l, b.attempted, b.mapped, ok};
}

MarkerMapping::Display MarkerMapping::mapSourceRangeToDisplay(const std::string& filePath,
                                                              const std::string& sourceBranch,
                                                              const std::string& sourceRevision,
                                                              const std::string& currentBranch, int64_t start,
                                                              int64_t end,
                                                              const mapping::DocumentMutationMap& mutations) {
  BranchRange b = mapRangeToCurrentBranchWithStatus(filePath, sourceBranch, sourceRevision, currentBranch, start, end);
  int64_t s = b.start;
  int64_t e = b.end;
  // On a miss `s` and `e` keep what the branch step gave and continue through the mutations; `ok`
  // carries the miss to the caller.
  bool ok = mapBaselineRangeToWorkingTree(filePath, b.ref, s, e);
  auto [ds, de] = mutations.mapRange(s, e);
  return Display{ds, de, b.attempted, b.mapped, ok};
}

// The anchor and the next line are mapped separately, because lines added between them open the
// gap in which the offset is placed. A miss on either one counts for the marker. Of `in`, only the
// two miss flags and `clamped` are written; call this before gradeProjectedMarker, which reads
// them.
ProjectedInsertion MarkerMapping::placeInsertion(const std::string& filePath, const std::string& sourceBranch,
                                                 const std::string& sourceRevision, const std::string& currentBranch,
                                                 int64_t anchor, int64_t next, int64_t offset,
                                                 DocumentStates::Buffer buffer, OutcomeInputs& in) {
  Display a = mapSourceLineToDisplay(filePath, sourceBranch, sourceRevision, currentBranch, anchor, *buffer.mutations);
  Display n = mapSourceLineToDisplay(filePath, sourceBranch, sourceRevision, currentBranch, next, *buffer.mutations);
  in.crossBranchMiss = (a.attempted && !a.mapped) || (n.attempted && !n.mapped);
  in.workingTreeMiss = !a.workingTreeOk || !n.workingTreeOk;
  ProjectedInsertion placed = normalizeProjectedInsertion(a.start, n.start, offset, buffer.lineCount);
  in.clamped = placed.clamped;
  return placed;
}

// The counterpart of placeInsertion for a marker that covers lines: the range is mapped as a whole
// and cut to the buffer, and the same three flags of `in` are set for grading.
ClampedRange MarkerMapping::placeRange(const std::string& filePath, const std::string& sourceBranch,
                                       const std::string& sourceRevision, const std::string& currentBranch,
                                       int64_t start, int64_t end, DocumentStates::Buffer buffer, OutcomeInputs& in) {
  Display d =
      mapSourceRangeToDisplay(filePath, sourceBranch, sourceRevision, currentBranch, start, end, *buffer.mutations);
  in.crossBranchMiss = d.attempted && !d.mapped;
  in.workingTreeMiss = !d.workingTreeOk;
  ClampedRange c = clampDisplayRange(d.start, d.end, buffer.lineCount);
  in.clamped = c.clamped;
  return c;
}

}  // namespace rerev::markers
