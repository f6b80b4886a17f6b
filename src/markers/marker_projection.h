#pragma once
// What both marker projections share: where a change recorded against a source
// commit stands in the editor's buffer now, and whether the editor should still draw
// it. The mapping chain runs source commit -> tip of the current branch -> working
// tree -> unsaved buffer; the result is clamped into the buffer and graded with a
// projection method, a confidence word and, where it should not be drawn, a stale
// reason.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "mapping/diff_hunk.h"
#include "mapping/document_mutation_map.h"
#include "markers/marker_services.h"

namespace rerev::markers {

// Line arithmetic on numbers a request may carry at any size wraps around, as 64-bit
// integers do in the other programs that speak this protocol, instead of overflowing.
inline int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline constexpr std::string_view kPurposeInteractive = "interactive_render";
inline constexpr std::string_view kPurposeReconcile = "reload_reconcile";

inline constexpr const char* kMethodBaseline = "baseline";
inline constexpr const char* kMethodClamp = "clamp";
inline constexpr const char* kConfidenceExact = "exact";
inline constexpr const char* kConfidenceClamped = "clamped";
inline constexpr const char* kConfidenceContextFallback = "context_fallback";
inline constexpr const char* kStaleInvalidPayload = "invalid_payload";
inline constexpr const char* kStaleInvalidAnchor = "invalid_anchor";
inline constexpr const char* kStaleMappingMiss = "mapping_miss";
inline constexpr const char* kStaleOutOfBounds = "out_of_bounds";
inline constexpr const char* kStaleMaterialized = "materialized";

// The state of one open editor document.
struct RenderableStashMarkerDocumentState {
  std::string filePath;
  int64_t documentVersion = 0;  // carried, not used
  int64_t lineCount = 0;        // 0 or less: unknown
  std::vector<mapping::DocumentLineMutation> documentMutations;

  static constexpr auto fields() {
    using R = RenderableStashMarkerDocumentState;
    using json::field;
    return json::Fields{field("filePath", &R::filePath), field("documentVersion", &R::documentVersion),
                        field("lineCount", &R::lineCount),
                        field("documentMutations", &R::documentMutations, json::kOmitEmpty)};
  }
};

// "reload_reconcile" (lower-cased and trimmed) stays; anything else is
// "interactive_render".
std::string normalizeProjectionPurpose(std::string_view purpose);

// The visible paths (normalised, blanks dropped), or nullopt when the list is empty
// (every file visible). A list of blanks only makes an empty set: nothing is visible.
std::optional<std::unordered_set<std::string>> fileSet(const std::vector<std::string>& visibleFiles);

// The document states by normalised path; blank paths skipped, the later state wins.
std::unordered_map<std::string, const RenderableStashMarkerDocumentState*> stashDocumentStateMap(
    const std::vector<RenderableStashMarkerDocumentState>& states);

// What a projection takes of the document state of one path: its unsaved edits,
// compiled once per request, and its line count (0: unknown).
class DocumentStates {
 public:
  explicit DocumentStates(const std::vector<RenderableStashMarkerDocumentState>& states);
  struct Buffer {
    const mapping::DocumentMutationMap* mutations;
    int64_t lineCount;
  };
  Buffer of(const std::string& normalizedPath);

 private:
  Buffer find(const std::string& normalizedPath);
  std::string lastPath_;
  Buffer last_{};
  bool lastValid_ = false;
  std::unordered_map<std::string, const RenderableStashMarkerDocumentState*> byPath_;
  std::unordered_map<std::string, mapping::DocumentMutationMap> compiled_;
  mapping::DocumentMutationMap none_;
};

// The refs a branch is tried under: the name, then "origin/<name>" unless the name
// already begins with "origin/", is "HEAD" or looks like a commit id (7 to 40 hex
// digits). A blank name gives none.
std::vector<std::string> branchRefAttempts(std::string_view name);

// Placement of an insertion between the display lines of its anchor and of the line
// after it.
struct ProjectedInsertion {
  int64_t anchorLine = 0;     // never negative
  int64_t insertionLine = 0;  // at least 1 unless the buffer is empty
  bool clamped = false;
};
ProjectedInsertion normalizeProjectedInsertion(int64_t anchorLine, int64_t nextLine, int64_t offset,
                                               int64_t lineCount);

// A display range raised to line 1, ordered, and lowered into a buffer of `lineCount`
// lines when that is known.
struct ClampedRange {
  int64_t start = 0;
  int64_t end = 0;
  bool clamped = false;
};
ClampedRange clampDisplayRange(int64_t start, int64_t end, int64_t lineCount);

// A working-tree file's text with its line ends folded to "\n", and where each line
// starts; an empty file is one empty line.
class WorkingTreeLines {
 public:
  explicit WorkingTreeLines(std::string text);
  size_t size() const { return starts_.size(); }
  std::string_view line(size_t i) const;  // 0-based, without its "\n"
  // Lines start..end (1-based) joined by "\n": start raised to 1, end raised to start
  // and lowered to the last line; empty when start is past the end.
  std::string_view window(int64_t start, int64_t end) const;
  std::vector<std::string> toVector() const;

 private:
  std::string text_;
  std::vector<size_t> starts_;
};

// The lines of working-tree files, read at most once per request. Keyed by
// workingTreeFileCacheKey.
struct WorkingTreeFileCacheEntry {
  std::shared_ptr<const WorkingTreeLines> lines;
  std::optional<Error> error;
  bool loaded = false;
};
struct WorkingTreeFileCache {
  std::unordered_map<std::string, WorkingTreeFileCacheEntry> entries;
  // The root and path asked for last, as given, and their entry: markers of one file
  // come one after another.
  std::string lastRoot;
  std::string lastPath;
  WorkingTreeFileCacheEntry* last = nullptr;
};

// The file's lines. A path that leaves the workspace (a ".." step, an absolute path
// outside it, a link out of it) is never read and fails as unreadable.
Result<WorkingTreeLines> loadWorkingTreeLines(const std::string& workspaceRoot, const std::string& filePath);
// The cleaned root, "::" and the normalised path.
std::string workingTreeFileCacheKey(const std::string& workspaceRoot, const std::string& filePath);
// loadWorkingTreeLines through the cache (null: read directly); failures are kept too.
Result<std::shared_ptr<const WorkingTreeLines>> loadWorkingTreeLinesWithCache(const std::string& workspaceRoot,
                                                                              const std::string& filePath,
                                                                              WorkingTreeFileCache* cache);
// Lines start..end (1-based, clamped) joined by "\n"; "" when start is past the end.
std::string sliceWorkingTreeLines(const WorkingTreeLines& lines, int64_t start, int64_t end);

// True when the marker's normalised content (or its hash) already stands at its
// display lines, or in as many lines as the content has from the display start (for
// insertions and edits).
bool isProjectedMarkerMaterializedWithCache(const std::string& workspaceRoot, const std::string& filePath,
                                            std::string_view changeKind, int64_t displayStart, int64_t displayEnd,
                                            WorkingTreeFileCache* cache, std::string_view changeContent,
                                            std::string_view changeContentHash);

// The outcome words of one projected marker.
// The words are the constants above (or empty).
struct ProjectionOutcome {
  std::string_view projectionMethod = kMethodBaseline;
  std::string_view projectionConfidence = kConfidenceExact;
  bool isRenderable = true;
  bool isMaterializedInTarget = false;
  std::string_view staleReason;
};

// What the outcome rule looks at.
struct OutcomeInputs {
  bool invalidPayload = false;
  bool invalidAnchor = false;
  bool clamped = false;
  bool crossBranchMiss = false;
  bool workingTreeMiss = false;
  std::string_view purpose;
  std::string_view changeKind;
  std::string_view changeContent;
  std::string_view changeContentHash;
  std::optional<int64_t> displayStart;
  std::optional<int64_t> displayEnd;
};
// The inputs a marker (a stash or a remote one) gives its grade itself, before it is
// placed; they point into the marker.
template <class Marker>
OutcomeInputs markerOutcomeInputs(std::string_view purpose, const Marker& m) {
  OutcomeInputs in;
  in.purpose = purpose;
  in.changeKind = m.changeKind;
  in.changeContent = m.changeContent;
  in.changeContentHash = m.changeContentHash;
  return in;
}
ProjectionOutcome gradeProjectedMarker(const OutcomeInputs& in, const std::string& workspaceRoot,
                                       const std::string& filePath, WorkingTreeFileCache* cache);

// The mapping chain of one projection request. Mappers come from the process's
// caches; within one request each ref pair and file is asked for once, its mapper (or
// its failure) kept for the rest of the request.
class MarkerMapping {
 public:
  MarkerMapping(const Context& ctx, LineMappers* mappers, std::string workspaceRoot);

  struct BranchRange {
    int64_t start = 0;
    int64_t end = 0;
    std::string_view ref;  // the ref the next step diffs against the working tree (held by this mapping)
    bool attempted = false;
    bool mapped = false;
  };
  BranchRange mapRangeToCurrentBranchWithStatus(const std::string& filePath, const std::string& sourceBranch,
                                                const std::string& sourceRevision, const std::string& currentBranch,
                                                int64_t start, int64_t end);

  // The working-tree lines of a range or line of `baseRef`; the inputs when no mapper
  // can be made (then false).
  bool mapBaselineRangeToWorkingTree(const std::string& filePath, std::string_view baseRef, int64_t& start,
                                     int64_t& end);
  bool mapBaselineLineToWorkingTree(const std::string& filePath, std::string_view baseRef, int64_t& line);

  struct Display {
    int64_t start = 0;
    int64_t end = 0;
    bool attempted = false;
    bool mapped = false;
    bool workingTreeOk = true;
  };
  Display mapSourceLineToDisplay(const std::string& filePath, const std::string& sourceBranch,
                                 const std::string& sourceRevision, const std::string& currentBranch, int64_t line,
                                 const mapping::DocumentMutationMap& mutations);
  Display mapSourceRangeToDisplay(const std::string& filePath, const std::string& sourceBranch,
                                  const std::string& sourceRevision, const std::string& currentBranch, int64_t start,
                                  int64_t end, const mapping::DocumentMutationMap& mutations);

  // The display lines of an insertion between source lines `anchor` and `next`, and of
  // a range, in the buffer of `buffer`; what the mapping missed on the way and whether
  // the lines were clamped into the buffer are noted in `in`.
  ProjectedInsertion placeInsertion(const std::string& filePath, const std::string& sourceBranch,
                                    const std::string& sourceRevision, const std::string& currentBranch, int64_t anchor,
                                    int64_t next, int64_t offset, DocumentStates::Buffer buffer, OutcomeInputs& in);
  ClampedRange placeRange(const std::string& filePath, const std::string& sourceBranch,
                          const std::string& sourceRevision, const std::string& currentBranch, int64_t start,
                          int64_t end, DocumentStates::Buffer buffer, OutcomeInputs& in);

 private:
  const mapping::CrossBranchMapper* crossBranch(const std::string& sourceRef, const std::string& targetRef,
                                       const std::string& filePath);
  // Which source and target refs give the file's mapper, found once per combination.
  struct Resolution {
    const mapping::CrossBranchMapper* mapper = nullptr;
    std::string ref;  // the target that worked, else the fallback ref
    bool attempted = false;
  };
  const Resolution& resolve(const std::string& filePath, const std::string& sourceBranch,
                            const std::string& sourceRevision, const std::string& currentBranch);
  const mapping::CompiledHunkMapper* compiled(std::string_view baseRef, const std::string& filePath);

  const Context& ctx_;
  LineMappers* mappers_;
  std::string root_;
  std::unordered_map<std::string, std::shared_ptr<const mapping::CrossBranchMapper>> crossBranch_;
  std::unordered_map<std::string, std::shared_ptr<const mapping::CompiledHunkMapper>> compiled_;
  std::unordered_map<std::string, Resolution> resolutions_;
  // The combination asked for last and its answer.
  std::string lastFile_, lastBranch_, lastRevision_, lastCurrent_;
  const Resolution* lastResolution_ = nullptr;
  std::string lastCompiledRef_, lastCompiledFile_;
  const mapping::CompiledHunkMapper* lastCompiled_ = nullptr;
  bool lastCompiledValid_ = false;
};

}  // namespace rerev::markers
