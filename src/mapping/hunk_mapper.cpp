#include "mapping/hunk_mapper.h"

#include <algorithm>
#include <limits>
#include <queue>
#include <utility>

namespace rerev::mapping {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMinWalkProbes = 20;

// Hunk numbers may come from a client; arithmetic on them saturates instead of
// overflowing.
inline int64_t add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
inline int64_t sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}
inline int64_t absolute(int64_t v) { return v == kMin ? kMax : (v < 0 ? -v : v); }

}  // namespace

int64_t CompiledHunkMapper::eval(const Piece& p, int64_t line) {
  int64_t v = add(p.base, std::min(sub(line, p.ref), p.cap));
  return v < 1 ? 1 : v;
}

CompiledHunkMapper::CompiledHunkMapper() { buildPieces(); }

CompiledHunkMapper::CompiledHunkMapper(std::vector<DiffHunk> hunks) : hunks_(std::move(hunks)) {
  std::stable_sort(hunks_.begin(), hunks_.end(), [](const DiffHunk& a, const DiffHunk& b) {
    if (a.oldStart != b.oldStart) return a.oldStart < b.oldStart;
    return a.oldCount > b.oldCount;
  });
  std::vector<OffsetEvent> raw;
  int64_t totalShift = 0;
  for (const DiffHunk& h : hunks_) {
    if (h.oldCount > 0) {
      spans_.push_back({h.oldStart, add(h.oldStart, h.oldCount - 1), h.newStart, h.oldCount, h.newCount});
    }
    if (h.oldCount != 0 && h.newCount != h.oldCount) {
      raw.push_back({add(h.oldStart, h.oldCount), sub(h.newCount, h.oldCount)});
    } else if (h.oldCount == 0 && h.newCount != 0) {
      raw.push_back({add(h.oldStart, 1), h.newCount});
    } else {
      continue;
    }
    totalShift = add(totalShift, absolute(raw.back().delta));
  }
  std::stable_sort(spans_.begin(), spans_.end(),
                   [](const HunkSpan& a, const HunkSpan& b) { return a.oldStart < b.oldStart; });
  std::stable_sort(raw.begin(), raw.end(),
                   [](const OffsetEvent& a, const OffsetEvent& b) { return a.atOldLine < b.atOldLine; });
  for (const OffsetEvent& e : raw) {
    if (!events_.empty() && events_.back().atOldLine == e.atOldLine) {
      events_.back().delta = add(events_.back().delta, e.delta);
    } else {
      events_.push_back(e);
    }
  }
  int64_t running = 0;
  prefix_.reserve(events_.size());
  for (const OffsetEvent& e : events_) {
    running = add(running, e.delta);
    prefix_.push_back(running);
  }
  walkProbes_ = std::max(kMinWalkProbes, add(totalShift, 1));
  buildPieces();
  buildCurrentIntervals();
}

// Every line from 1 on falls into one piece: pieces start at 1 and wherever a span
// starts or ends or an event takes effect. Within a piece the governing span and the
// governing event are fixed, so each piece is evaluated once here the way a single
// line would be: the span with the greatest oldStart not above the line, when the line
// lies inside it; else the running shift of the last event not above the line.
void CompiledHunkMapper::buildPieces() {
  std::vector<int64_t> starts{1};
  starts.reserve(1 + 2 * spans_.size() + events_.size());
  for (const HunkSpan& s : spans_) {
    if (s.oldStart > 1) starts.push_back(s.oldStart);
    if (s.oldEnd < kMax && s.oldEnd + 1 > 1) starts.push_back(s.oldEnd + 1);
  }
  for (const OffsetEvent& e : events_) {
    if (e.atOldLine > 1) starts.push_back(e.atOldLine);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  pieceStart_ = std::move(starts);
  pieces_.clear();
  pieces_.reserve(pieceStart_.size());
  for (int64_t b : pieceStart_) {
    auto sit = std::upper_bound(spans_.begin(), spans_.end(), b,
                                [](int64_t line, const HunkSpan& s) { return line < s.oldStart; });
    if (sit != spans_.begin() && b <= std::prev(sit)->oldEnd) {
      const HunkSpan& s = *std::prev(sit);
      // A deletion maps every deleted line to newStart; an edit pairs lines up to its
      // last new line.
      pieces_.push_back({s.oldStart, s.newStart, s.newCount == 0 ? 0 : sub(s.newCount, 1)});
      continue;
    }
    auto eit = std::upper_bound(events_.begin(), events_.end(), b,
                                [](int64_t line, const OffsetEvent& e) { return line < e.atOldLine; });
    int64_t shift = eit == events_.begin() ? 0 : prefix_[static_cast<size_t>(eit - events_.begin()) - 1];
    pieces_.push_back({0, shift, kMax});
  }

  buildBuckets();
  size_t n = pieces_.size();
  pieceFirstValue_.resize(n);
  pieceLastValue_.resize(n);
  monotone_ = true;
  for (size_t i = 0; i < n; ++i) {
    pieceFirstValue_[i] = eval(pieces_[i], pieceStart_[i]);
    pieceLastValue_[i] = eval(pieces_[i], pieceEnd(i));
    if (i > 0 && pieceLastValue_[i - 1] > pieceFirstValue_[i]) monotone_ = false;
  }
}

// The front-to-back scans of the current-to-baseline mapping (first the spans with
// new lines, then the pure insertions) become one lookup: each hunk is an interval of
// current lines with a priority (its place in the scans), and a sweep keeps, for each
// stretch of lines, the interval of lowest priority that holds it.
void CompiledHunkMapper::buildCurrentIntervals() {
  struct Interval {
    int64_t lo;
    int64_t hi;
    size_t priority;
    Piece value;
  };
  std::vector<Interval> intervals;
  intervals.reserve(hunks_.size());
  for (size_t i = 0; i < spans_.size(); ++i) {
    const HunkSpan& s = spans_[i];
    if (s.newCount <= 0) continue;
    intervals.push_back({s.newStart, add(s.newStart, s.newCount - 1), i, {s.newStart, s.oldStart, s.oldCount - 1}});
  }
  for (size_t j = 0; j < hunks_.size(); ++j) {
    const DiffHunk& h = hunks_[j];
    if (h.oldCount != 0 || h.newCount <= 0) continue;
    intervals.push_back({h.newStart, add(h.newStart, h.newCount - 1), spans_.size() + j, {h.newStart, h.oldStart, 0}});
  }
  if (intervals.empty()) return;
  std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) { return a.lo < b.lo; });

  std::vector<int64_t> points;
  points.reserve(intervals.size() * 2);
  for (const Interval& iv : intervals) {
    points.push_back(iv.lo);
    if (iv.hi < kMax) points.push_back(iv.hi + 1);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  auto later = [&](size_t a, size_t b) { return intervals[a].priority > intervals[b].priority; };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> open(later);
  size_t next = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    int64_t x = points[k];
    int64_t segEnd = k + 1 < points.size() ? points[k + 1] - 1 : kMax;
    while (next < intervals.size() && intervals[next].lo <= x) open.push(next++);
    while (!open.empty() && intervals[open.top()].hi < x) open.pop();
    if (open.empty()) continue;
    const Interval& win = intervals[open.top()];
    bool extends = !heldEnd_.empty() && heldEnd_.back() == sub(x, 1) && heldValue_.back().ref == win.value.ref &&
                   heldValue_.back().base == win.value.base && heldValue_.back().cap == win.value.cap;
    if (extends) {
      heldEnd_.back() = segEnd;
    } else {
      heldStart_.push_back(x);
      heldEnd_.push_back(segEnd);
      heldValue_.push_back(win.value);
    }
  }
}

// Lines are split into equal buckets of 2^bucketShift_ lines, about as many buckets as
// pieces, and each bucket knows the piece holding its first line; a lookup searches only
// the pieces that start inside its bucket (usually none or one).
void CompiledHunkMapper::buildBuckets() {
  const size_t n = pieceStart_.size();
  const int64_t last = pieceStart_.back();  // lines at or past it are in the last piece
  const uint64_t span = static_cast<uint64_t>(last - 1);
  bucketShift_ = 0;
  while ((span >> bucketShift_) > 2 * n) ++bucketShift_;
  const size_t buckets = static_cast<size_t>(span >> bucketShift_) + 1;
  bucketPiece_.assign(buckets + 1, 0);
  size_t piece = 0;
  for (size_t b = 0; b <= buckets; ++b) {
    uint64_t first = 1 + (static_cast<uint64_t>(b) << bucketShift_);
    while (piece + 1 < n && static_cast<uint64_t>(pieceStart_[piece + 1]) <= first) ++piece;
    bucketPiece_[b] = static_cast<uint32_t>(piece);
  }
}

size_t CompiledHunkMapper::pieceIndex(int64_t line) const {
  const size_t n = pieceStart_.size();
  if (line >= pieceStart_[n - 1]) return n - 1;
  const size_t b = static_cast<size_t>(static_cast<uint64_t>(line - 1) >> bucketShift_);
  size_t lo = bucketPiece_[b];
  const size_t hi = bucketPiece_[b + 1];
  if (hi - lo <= 8) {
    while (lo < hi && pieceStart_[lo + 1] <= line) ++lo;
    return lo;
  }
  auto it = std::upper_bound(pieceStart_.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                             pieceStart_.begin() + static_cast<std::ptrdiff_t>(hi) + 1, line);
  return static_cast<size_t>(it - pieceStart_.begin()) - 1;
}

int64_t CompiledHunkMapper::pieceEnd(size_t i) const {
  return i + 1 < pieceStart_.size() ? pieceStart_[i + 1] - 1 : kMax;
}

int64_t CompiledHunkMapper::mapBaselineLine(int64_t line) const {
  if (line < 1) return 1;
  return eval(pieces_[pieceIndex(line)], line);
}

std::vector<int64_t> CompiledHunkMapper::mapBaselineLines(const std::vector<int64_t>& lines) const {
  std::vector<int64_t> out;
  out.reserve(lines.size());
  size_t i = 0;
  const size_t n = pieceStart_.size();
  for (int64_t line : lines) {
    if (line < 1) {
      out.push_back(1);
      continue;
    }
    // Callers mostly ask for ascending lines: try the previous piece and the one after
    // it before searching.
    auto holds = [&](size_t k) { return line >= pieceStart_[k] && (k + 1 == n || line < pieceStart_[k + 1]); };
    if (!holds(i)) i = (i + 1 < n && holds(i + 1)) ? i + 1 : pieceIndex(line);
    out.push_back(eval(pieces_[i], line));
  }
  return out;
}

int64_t CompiledHunkMapper::mapCurrentToBaseline(int64_t line) const {
  if (line < 1) return 1;
  auto it = std::upper_bound(heldStart_.begin(), heldStart_.end(), line);
  if (it != heldStart_.begin()) {
    size_t k = static_cast<size_t>(it - heldStart_.begin()) - 1;
    if (line <= heldEnd_[k]) return eval(heldValue_[k], line);
  }
  if (events_.empty()) return line;
  return walk(line);
}

std::vector<int64_t> CompiledHunkMapper::mapCurrentToBaselineLines(const std::vector<int64_t>& lines) const {
  std::vector<int64_t> out;
  out.reserve(lines.size());
  for (int64_t line : lines) out.push_back(mapCurrentToBaseline(line));
  return out;
}

// The walk, guess by guess: the guess starts at the current line C; each probe maps
// the guess; a match is the answer, a mapping below C moves the guess up by one, above
// C down by one, and a guess that falls to 0 answers 1; after the last probe the guess
// stands. Walking up, every guess maps below C until the first one that maps to C or
// above: a match ends the walk, an overshoot makes the guess swing between that line
// and the one below it for the remaining probes (and likewise walking down). So the
// answer follows from that one line, found by search instead of by single steps.
int64_t CompiledHunkMapper::walk(int64_t current) const {
  const int64_t probes = walkProbes_;
  int64_t first = mapBaselineLine(current);
  if (first == current) return current;
  if (first < current) {
    int64_t hi = add(current, probes - 1);
    int64_t g = current < kMax ? firstMappingAtLeast(current, current + 1, hi) : 0;
    if (g == 0) return add(current, probes);
    if (mapBaselineLine(g) == current) return g;
    int64_t probeOfG = sub(g, current) + 1;
    return (probes - probeOfG) % 2 == 0 ? g - 1 : g;
  }
  int64_t lo = std::max<int64_t>(1, sub(current, probes - 1));
  int64_t g = current > 1 ? lastMappingAtMost(current, lo, current - 1) : 0;
  if (g == 0) return std::max<int64_t>(1, sub(current, probes));
  if (mapBaselineLine(g) == current) return g;
  int64_t probeOfG = current - g + 1;
  return (probes - probeOfG) % 2 == 0 ? g + 1 : g;
}

int64_t CompiledHunkMapper::firstMappingAtLeast(int64_t target, int64_t lo, int64_t hi) const {
  if (lo > hi) return 0;
  const size_t n = pieces_.size();
  // The first line of piece j, from `from` on, whose value reaches the target; the
  // piece's last value must reach it.
  auto solve = [&](size_t j, int64_t from) {
    const Piece& p = pieces_[j];
    int64_t end = pieceEnd(j);
    if (eval(p, from) >= target) return from;
    // value >= target needs base + (line - ref) >= target.
    int64_t guess = std::clamp(add(p.ref, sub(target, p.base)), from, end);
    if (eval(p, guess) >= target && (guess == from || eval(p, guess - 1) < target)) return guess;
    int64_t a = from, b = end;  // eval(a) < target <= eval(b)
    while (b - a > 1) {
      int64_t mid = a + (b - a) / 2;
      (eval(p, mid) >= target ? b : a) = mid;
    }
    return b;
  };
  size_t i = pieceIndex(lo);
  if (monotone_) {
    auto it = std::lower_bound(pieceLastValue_.begin() + static_cast<std::ptrdiff_t>(i), pieceLastValue_.end(), target);
    if (it == pieceLastValue_.end()) return 0;
    size_t j = static_cast<size_t>(it - pieceLastValue_.begin());
    int64_t from = std::max(lo, pieceStart_[j]);
    if (from > hi) return 0;
    int64_t g = solve(j, from);
    return g <= hi ? g : 0;
  }
  for (size_t j = i; j < n && pieceStart_[j] <= hi; ++j) {
    if (pieceLastValue_[j] < target) continue;
    int64_t g = solve(j, std::max(lo, pieceStart_[j]));
    return g <= hi ? g : 0;
  }
  return 0;
}

int64_t CompiledHunkMapper::lastMappingAtMost(int64_t target, int64_t lo, int64_t hi) const {
  if (lo > hi) return 0;
  // The last line of piece j, up to `to`, whose value stays within the target; the
  // piece's first value must stay within it.
  auto solve = [&](size_t j, int64_t to) {
    const Piece& p = pieces_[j];
    int64_t start = pieceStart_[j];
    if (eval(p, to) <= target) return to;
    int64_t guess = std::clamp(add(p.ref, sub(target, p.base)), start, to);
    if (eval(p, guess) <= target && (guess == to || eval(p, guess + 1) > target)) return guess;
    int64_t a = start, b = to;  // eval(a) <= target < eval(b)
    while (b - a > 1) {
      int64_t mid = a + (b - a) / 2;
      (eval(p, mid) <= target ? a : b) = mid;
    }
    return a;
  };
  size_t i = pieceIndex(hi);
  if (monotone_) {
    // The last piece up to i whose first value is within the target.
    auto begin = pieceFirstValue_.begin();
    auto it = std::upper_bound(begin, begin + static_cast<std::ptrdiff_t>(i) + 1, target);
    if (it == begin) return 0;
    size_t j = static_cast<size_t>(it - begin) - 1;
    int64_t to = std::min(hi, pieceEnd(j));
    int64_t g = solve(j, to);
    return g >= lo ? g : 0;
  }
  for (size_t j = i + 1; j-- > 0;) {
    if (pieceEnd(j) < lo) break;
    if (pieceFirstValue_[j] > target) continue;
    int64_t g = solve(j, std::min(hi, pieceEnd(j)));
    return g >= lo ? g : 0;
  }
  return 0;
}

CompiledHunkMapper compileHunks(std::vector<DiffHunk> hunks) { return CompiledHunkMapper(std::move(hunks)); }

int64_t mapBaselineLineToCurrentLine(int64_t line, const std::vector<DiffHunk>& hunks) {
  if (hunks.empty()) return line < 1 ? 1 : line;
  return CompiledHunkMapper(hunks).mapBaselineLine(line);
}

size_t CompiledHunkMapper::memoryBytes() const {
  auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return sizeof(*this) + bytes(hunks_) + bytes(spans_) + bytes(events_) + bytes(prefix_) + bytes(pieceStart_) +
         bytes(pieces_) + bytes(pieceFirstValue_) + bytes(pieceLastValue_) + bytes(bucketPiece_);
}

}  // namespace rerev::mapping
