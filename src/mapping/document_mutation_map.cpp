#include "mapping/document_mutation_map.h"

#include <algorithm>
#include <array>

#include "mapping/document_mutation.h"

namespace rerev::mapping {
namespace {

struct Span {
  int64_t lo, hi;  // inclusive
  bool constant;
  int64_t value;
};

// One edit as pieces over the lines it receives (at most four).
struct Spans {
  std::array<Span, 4> items;
  size_t size = 0;
  void push_back(Span sp) { items[size++] = sp; }
  const Span* begin() const { return items.data(); }
  const Span* end() const { return items.data() + size; }
};

Spans editSpans(const DocumentLineMutation& m, int64_t limit) {
  const int64_t s = std::max<int64_t>(m.startLine, 1);
  const int64_t r = std::max<int64_t>(m.removedLineCount, 0);
  const int64_t i = std::max<int64_t>(m.insertedLineCount, 0);
  Spans out;
  if (s > 1) out.push_back({1, s - 1, false, 0});
  if (r == 0) {
    out.push_back({s, limit, false, i});
    return out;
  }
  const int64_t lastRemoved = s + r - 1;
  if (i == 0) {
    out.push_back({s, lastRemoved, true, s});
  } else {
    out.push_back({s, std::min(lastRemoved, s + i - 1), false, 0});
    if (i < r) out.push_back({s + i, lastRemoved, true, s + i - 1});
  }
  out.push_back({lastRemoved + 1, limit, false, i - r});
  return out;
}

// The first piece index in [from, n) for which `below` is false; `below` holds for a
// prefix of the pieces (the composed map never decreases), so a binary search finds it.
template <class Below>
size_t firstPieceNotBelow(size_t from, size_t n, Below below) {
  size_t count = n - from;
  while (count > 0) {
    const size_t half = count / 2;
    if (below(from + half)) {
      from += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return from;
}

}  // namespace

DocumentMutationMap::DocumentMutationMap(std::vector<DocumentLineMutation> mutations)
    : mutations_(std::move(mutations)) {
  auto big = [](int64_t v) { return v > kLimit || v < -kLimit; };
  for (const auto& m : mutations_) {
    if (big(m.startLine) || big(m.removedLineCount) || big(m.insertedLineCount)) composed_ = false;
  }
  if (mutations_.size() > 4096) composed_ = false;
  if (!composed_) return;
  // Outputs stay below kLimit * (edits + 1): far from saturating.
  const int64_t outLimit = kLimit * static_cast<int64_t>(mutations_.size() + 2);
  std::vector<Piece> middle;
  for (const auto& m : mutations_) {
    const int64_t s = std::max<int64_t>(m.startLine, 1);
    const int64_t r = std::max<int64_t>(m.removedLineCount, 0);
    const int64_t i = std::max<int64_t>(m.insertedLineCount, 0);
    // Lines the edit leaves alone lie below s; from `tail` on it only shifts them by
    // `delta`. The composed map never decreases, so the pieces whose lines all land
    // below s come first and those whose lines all land from `tail` on come last:
    // only the pieces between them are cut anew, the last ones are shifted in place.
    const int64_t tail = r == 0 ? s : s + r;
    const int64_t delta = i - r;
    const size_t n = pieces_.size();
    auto end = [&](size_t p) { return p + 1 < n ? pieces_[p + 1].start - 1 : kLimit; };
    auto lowest = [&](size_t p) { return pieces_[p].constant ? pieces_[p].value : pieces_[p].start + pieces_[p].value; };
    auto highest = [&](size_t p) { return pieces_[p].constant ? pieces_[p].value : end(p) + pieces_[p].value; };
    const size_t first = firstPieceNotBelow(0, n, [&](size_t p) { return highest(p) < s; });  // reaches s
    const size_t last = firstPieceNotBelow(first, n, [&](size_t p) { return lowest(p) < tail; });  // wholly from tail on
    const Spans spans = editSpans(m, outLimit);
    middle.clear();
    auto previous = [&]() -> const Piece* {
      if (!middle.empty()) return &middle.back();
      return first > 0 ? &pieces_[first - 1] : nullptr;
    };
    auto add = [&](int64_t start, bool constant, int64_t value) {
      const Piece* prev = previous();
      if (prev != nullptr && prev->constant == constant && prev->value == value) return;
      middle.push_back(Piece{start, constant, value});
    };
    for (size_t p = first; p < last; ++p) {
      const Piece& piece = pieces_[p];
      const int64_t a = piece.start;
      const int64_t b = end(p);
      if (piece.constant) {
        add(a, true, mapLineThroughDocumentMutation(piece.value, m));
        continue;
      }
      const int64_t o = piece.value;
      // Outputs a+o .. b+o, increasing with the line.
      for (const Span& sp : spans) {
        int64_t lo = std::max(a, sp.lo - o);
        int64_t hi = std::min(b, sp.hi - o);
        if (lo > hi) continue;
        add(lo, sp.constant, sp.constant ? sp.value : o + sp.value);
      }
    }
    // Shifted, the last pieces stay distinct from each other; the first of them may now
    // continue the piece before it.
    for (size_t p = last; p < n; ++p) pieces_[p].value += delta;
    size_t keepFrom = last;
    if (last < n) {
      const Piece* prev = previous();
      if (prev != nullptr && prev->constant == pieces_[last].constant && prev->value == pieces_[last].value) {
        ++keepFrom;
      }
    }
    pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(first),
                  pieces_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(first), middle.begin(), middle.end());
  }
  starts_.clear();
  starts_.reserve(pieces_.size());
  for (const Piece& p : pieces_) starts_.push_back(p.start);
}

int64_t DocumentMutationMap::mapLine(int64_t line) const {
  if (line < 1) return line;
  if (!composed_ || line > kLimit) return mapLineThroughDocumentMutations(line, mutations_);
  // The last piece starting at or before the line (the first starts at 1), found
  // without branches over the starts alone.
  const int64_t* base = starts_.data();
  for (size_t n = starts_.size(); n > 1;) {
    size_t half = n / 2;
    base = base[half] <= line ? base + half : base;
    n -= half;
  }
  const Piece& piece = pieces_[static_cast<size_t>(base - starts_.data())];
  int64_t v = piece.constant ? piece.value : line + piece.value;
  return std::max<int64_t>(v, 1);
}

std::pair<int64_t, int64_t> DocumentMutationMap::mapRange(int64_t start, int64_t end) const {
  int64_t a = mapLine(start);
  int64_t b = mapLine(end);
  return {std::min(a, b), std::max(a, b)};
}

}  // namespace rerev::mapping
