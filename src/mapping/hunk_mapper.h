#pragma once
// A list of diff hunks compiled once into a mapper between baseline lines (the old
// side) and current lines (the new side). Immutable after construction: one mapper is
// shared read-only by every caller without a lock.
#include <cstdint>
#include <vector>

#include "mapping/diff_hunk.h"

namespace rerev::mapping {

// The baseline lines one hunk replaces or deletes.
struct HunkSpan {
  int64_t oldStart = 0;
  int64_t oldEnd = 0;  // oldStart + oldCount - 1
  int64_t newStart = 0;
  int64_t oldCount = 0;
  int64_t newCount = 0;
};

// From baseline line atOldLine on, current lines shift by a further delta.
struct OffsetEvent {
  int64_t atOldLine = 0;
  int64_t delta = 0;
};

class CompiledHunkMapper {
 public:
  // The empty mapper: every line maps to itself (lines below 1 to 1).
  CompiledHunkMapper();
  explicit CompiledHunkMapper(std::vector<DiffHunk> hunks);

  // Baseline line to current line, at least 1. A line inside replaced lines maps to
  // the new line at the same offset (clamped to the last new line); a deleted line to
  // the current line before the deletion; others shift by the hunks above them.
  int64_t mapBaselineLine(int64_t line) const;
  std::vector<int64_t> mapBaselineLines(const std::vector<int64_t>& lines) const;

  // Current line to baseline line, at least 1. New lines of an edit map back to the
  // replaced line at the same offset, inserted lines to the line they follow; other
  // lines are found by walking a guess up or down one line at a time until
  // mapBaselineLine meets the line, for at most walkProbes() guesses. The walk is
  // bounded by the total shift of the hunks (never fewer than 20 probes), so every
  // shift maps back exactly; it is computed in logarithmic time, not probe by probe.
  int64_t mapCurrentToBaseline(int64_t line) const;
  std::vector<int64_t> mapCurrentToBaselineLines(const std::vector<int64_t>& lines) const;

  // Sorted by oldStart ascending, equal oldStart with the larger oldCount first.
  const std::vector<DiffHunk>& hunks() const { return hunks_; }
  // The bytes its tables hold, for caches that bound their memory.
  size_t memoryBytes() const;
  // One per hunk with oldCount above 0, sorted by oldStart.
  const std::vector<HunkSpan>& spans() const { return spans_; }
  // Sorted by atOldLine, at most one per line; prefix()[i] is the running sum of the
  // deltas up to and including events()[i].
  const std::vector<OffsetEvent>& events() const { return events_; }
  const std::vector<int64_t>& prefix() const { return prefix_; }
  // The most guesses the current-to-baseline walk makes.
  int64_t walkProbes() const { return walkProbes_; }

 private:
  // Within one piece of lines the mapping is max(1, base + min(line - ref, cap)):
  // non-decreasing in the line.
  struct Piece {
    int64_t ref = 0;
    int64_t base = 0;
    int64_t cap = 0;
  };
  static int64_t eval(const Piece& p, int64_t line);

  void buildPieces();
  void buildBuckets();
  void buildCurrentIntervals();
  size_t pieceIndex(int64_t line) const;  // line >= 1
  int64_t pieceEnd(size_t i) const;
  int64_t walk(int64_t current) const;
  // The smallest line in [lo, hi] whose mapping is at least `target`, or 0.
  int64_t firstMappingAtLeast(int64_t target, int64_t lo, int64_t hi) const;
  // The largest line in [lo, hi] whose mapping is at most `target`, or 0.
  int64_t lastMappingAtMost(int64_t target, int64_t lo, int64_t hi) const;

  std::vector<DiffHunk> hunks_;
  std::vector<HunkSpan> spans_;
  std::vector<OffsetEvent> events_;
  std::vector<int64_t> prefix_;

  // Baseline-to-current as pieces: pieceStart_[0] == 1, ascending; piece i covers
  // [pieceStart_[i], pieceStart_[i+1]). First and last values speed up the walk.
  std::vector<int64_t> pieceStart_;
  std::vector<Piece> pieces_;
  std::vector<int64_t> pieceFirstValue_;
  std::vector<int64_t> pieceLastValue_;
  bool monotone_ = true;  // the mapping never decreases from one line to the next
  // bucketPiece_[b]: the piece holding line 1 + (b << bucketShift_); one entry past
  // the last bucket.
  std::vector<uint32_t> bucketPiece_;
  unsigned bucketShift_ = 0;

  // Current lines held by an edit's new lines or an insertion, as disjoint ascending
  // intervals, each answered by the hunk a front-to-back scan would pick first.
  std::vector<int64_t> heldStart_;
  std::vector<int64_t> heldEnd_;
  std::vector<Piece> heldValue_;

  int64_t walkProbes_ = 20;
};

// A new mapper of `hunks` (never fails).
CompiledHunkMapper compileHunks(std::vector<DiffHunk> hunks);

// With no hunks the line itself (at least 1); else compileHunks then mapBaselineLine.
int64_t mapBaselineLineToCurrentLine(int64_t line, const std::vector<DiffHunk>& hunks);

}  // namespace rerev::mapping
