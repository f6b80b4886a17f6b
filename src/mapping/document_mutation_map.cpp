#include "mapping/document_mutation_map.h"

#include <algorithm>

#include "mapping/document_mutation.h"

namespace rerev {
namespace {

struct Span {
  int64_t lo, hi;  // inclusive
  bool constant;
  int64_t value;
};

// One edit as pieces over the lines it receives.
std::vector<Span> editSpans(const DocumentLineMutation& m, int64_t limit) {
  const int64_t s = std::max<int64_t>(m.startLine, 1);
  const int64_t r = std::max<int64_t>(m.removedLineCount, 0);
  const int64_t i = std::max<int64_t>(m.insertedLineCount, 0);
  std::vector<Span> out;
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
  for (const auto& m : mutations_) {
    std::vector<Span> spans = editSpans(m, outLimit);
    std::vector<Piece> next;
    next.reserve(pieces_.size() + 4);
    auto add = [&](int64_t start, bool constant, int64_t value) {
      if (!next.empty() && next.back().constant == constant && next.back().value == value) return;
      next.push_back(Piece{start, constant, value});
    };
    for (size_t p = 0; p < pieces_.size(); ++p) {
      const Piece& piece = pieces_[p];
      const int64_t a = piece.start;
      const int64_t b = p + 1 < pieces_.size() ? pieces_[p + 1].start - 1 : kLimit;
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
    pieces_ = std::move(next);
  }
}

int64_t DocumentMutationMap::mapLine(int64_t line) const {
  if (line < 1) return line;
  if (!composed_ || line > kLimit) return mapLineThroughDocumentMutations(line, mutations_);
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), line,
                             [](int64_t l, const Piece& p) { return l < p.start; });
  const Piece& piece = *(it - 1);
  int64_t v = piece.constant ? piece.value : line + piece.value;
  return std::max<int64_t>(v, 1);
}

std::pair<int64_t, int64_t> DocumentMutationMap::mapRange(int64_t start, int64_t end) const {
  int64_t a = mapLine(start);
  int64_t b = mapLine(end);
  return {std::min(a, b), std::max(a, b)};
}

}  // namespace rerev
