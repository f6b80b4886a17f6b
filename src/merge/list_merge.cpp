#include "merge/list_merge.h"

#include <algorithm>
#include <utility>

namespace rerev::merge {
namespace {

// Base elements [b0, b1) replaced by the side's elements [s0, s1); an insertion has
// b0 == b1, a removal s0 == s1.
struct ListHunk {
  size_t b0, b1, s0, s1;
  ListSide side;
};

class ListDiff {
 public:
  ListDiff(const ListMergeInput& in, ListSide side)
      : in_(in), side_(side), other_(side == ListSide::kOurs ? in.ours : in.theirs) {}

  // The side's changes against the base, in base order, none touching another.
  std::vector<ListHunk> hunks() {
    size_t nb = in_.base.size(), ns = other_.size();
    size_t lo = 0;
    while (lo < nb && lo < ns && same(lo, lo)) ++lo;
    size_t hb = nb, hs = ns;
    while (hb > lo && hs > lo && same(hb - 1, hs - 1)) --hb, --hs;
    std::vector<ListHunk> out;
    if (lo == hb && lo == hs) return out;
    // The matched pairs of the middle, in order.
    std::vector<std::pair<size_t, size_t>> matches;
    if (!shortestScript(lo, hb, lo, hs, matches)) matches.clear();
    size_t pb = lo, ps = lo;
    auto gap = [&](size_t b, size_t s) {
      if (b > pb || s > ps) out.push_back(ListHunk{pb, b, ps, s, side_});
    };
    for (auto [b, s] : matches) {
      gap(b, s);
      pb = b + 1;
      ps = s + 1;
    }
    gap(hb, hs);
    return splitReplacements(std::move(out));
  }

 private:
  bool same(size_t b, size_t s) const {
    return in_.base[b] == other_[s] && in_.equal(ListSide::kBase, b, side_, s);
  }

  // Myers' greedy search for the shortest edit script of base [b0, b1) into the side's
  // [s0, s1), keeping each round's furthest reaches to walk the path back. False when
  // the script is longer than kMaxListEdits.
  bool shortestScript(size_t b0, size_t b1, size_t s0, size_t s1, std::vector<std::pair<size_t, size_t>>& matches) {
    const long n = static_cast<long>(b1 - b0), m = static_cast<long>(s1 - s0);
    const long maxD = std::min<long>(n + m, static_cast<long>(kMaxListEdits));
    // trace[d][k + d]: how far along the base diagonal k reaches after d edits, -1 where
    // no path of d edits stays within both lists.
    std::vector<std::vector<long>> trace;
    long found = -1;
    for (long d = 0; d <= maxD && found < 0; ++d) {
      std::vector<long> reach(static_cast<size_t>(2 * d + 1), -1);
      for (long k = -d; k <= d; k += 2) {
        long x = 0;
        if (d > 0) {
          bool down = false;
          x = lastStep(trace.back(), d, k, n, m, down);
          if (x < 0) continue;
        }
        long y = x - k;
        while (x < n && y < m && same(b0 + static_cast<size_t>(x), s0 + static_cast<size_t>(y))) ++x, ++y;
        reach[static_cast<size_t>(k + d)] = x;
        if (x == n && y == m) found = d;
      }
      trace.push_back(std::move(reach));
    }
    if (found < 0) return false;
    long x = n, y = m;
    std::vector<std::pair<size_t, size_t>> reversed;
    for (long d = found; d >= 0; --d) {
      long startX = 0, startY = 0, px = 0, py = 0;
      if (d > 0) {
        long k = x - y;
        bool down = false;
        lastStep(trace[static_cast<size_t>(d - 1)], d, k, n, m, down);
        long pk = down ? k + 1 : k - 1;
        px = trace[static_cast<size_t>(d - 1)][static_cast<size_t>(pk + d - 1)];
        py = px - pk;
        startX = down ? px : px + 1;
        startY = down ? py + 1 : py;
      }
      while (x > startX && y > startY) {
        --x, --y;
        reversed.emplace_back(b0 + static_cast<size_t>(x), s0 + static_cast<size_t>(y));
      }
      x = px;
      y = py;
    }
    matches.assign(reversed.rbegin(), reversed.rend());
    return true;
  }

  // The reach on diagonal k after the d-th edit, before its run of equal elements: an
  // insertion from diagonal k + 1 or a removal from k - 1, whichever gets further
  // (the insertion on a tie); -1 when neither stays within the lists.
  static long lastStep(const std::vector<long>& prev, long d, long k, long n, long m, bool& down) {
    auto at = [&](long kk) { return kk < -(d - 1) || kk > d - 1 ? -1L : prev[static_cast<size_t>(kk + d - 1)]; };
    long fromAbove = at(k + 1);
    if (fromAbove >= 0 && fromAbove - k > m) fromAbove = -1;
    long fromLeft = at(k - 1);
    if (fromLeft >= 0) fromLeft = fromLeft + 1 > n ? -1 : fromLeft + 1;
    down = fromAbove >= 0 && fromAbove >= fromLeft;
    return down ? fromAbove : fromLeft;
  }

  // A run of n elements replaced by n others is n replacements of one element each, so
  // that each can meet the other side's change of the same element on its own.
  static std::vector<ListHunk> splitReplacements(std::vector<ListHunk> hunks) {
    std::vector<ListHunk> out;
    out.reserve(hunks.size());
    for (const ListHunk& h : hunks) {
      if (h.b1 - h.b0 > 1 && h.b1 - h.b0 == h.s1 - h.s0) {
        for (size_t i = 0; i < h.b1 - h.b0; ++i) out.push_back(ListHunk{h.b0 + i, h.b0 + i + 1, h.s0 + i, h.s0 + i + 1, h.side});
      } else {
        out.push_back(h);
      }
    }
    return out;
  }

  const ListMergeInput& in_;
  ListSide side_;
  std::span<const uint64_t> other_;
};

// Whether `h`, which starts at or after `lo`, overlaps the changes of a cluster that
// covers base [lo, hi): a replacement or removal must share an element with it, an
// insertion must fall strictly inside it, or on the same position as the cluster's
// insertions.
bool joinsCluster(size_t lo, size_t hi, const ListHunk& h) {
  if (lo == hi) return h.b0 == lo && h.b1 == lo;
  if (h.b0 == h.b1) return h.b0 > lo && h.b0 < hi;
  return h.b0 < hi;
}

bool sameAcross(const ListMergeInput& in, size_t ours, size_t theirs) {
  return in.ours[ours] == in.theirs[theirs] && in.equal(ListSide::kOurs, ours, ListSide::kTheirs, theirs);
}

// Whether ours' and theirs' versions of base [lo, hi) hold the same elements, each
// version the base with that side's hunks of the cluster applied.
bool sameVersions(const ListMergeInput& in, std::span<const ListHunk> cluster, size_t lo, size_t hi) {
  using Element = std::pair<ListSide, size_t>;
  auto version = [&](ListSide side) {
    std::vector<Element> out;
    size_t p = lo;
    for (const ListHunk& h : cluster) {
      if (h.side != side) continue;
      for (; p < h.b0; ++p) out.emplace_back(ListSide::kBase, p);
      for (size_t i = h.s0; i < h.s1; ++i) out.emplace_back(side, i);
      p = h.b1;
    }
    for (; p < hi; ++p) out.emplace_back(ListSide::kBase, p);
    return out;
  };
  std::vector<Element> o = version(ListSide::kOurs), t = version(ListSide::kTheirs);
  if (o.size() != t.size()) return false;
  auto hashOf = [&](Element e) {
    return e.first == ListSide::kBase   ? in.base[e.second]
           : e.first == ListSide::kOurs ? in.ours[e.second]
                                        : in.theirs[e.second];
  };
  for (size_t i = 0; i < o.size(); ++i) {
    if (o[i] == t[i]) continue;
    if (hashOf(o[i]) != hashOf(t[i]) || !in.equal(o[i].first, o[i].second, t[i].first, t[i].second)) return false;
  }
  return true;
}

}  // namespace

std::vector<ListPiece> planListMerge(const ListMergeInput& in, std::vector<ListRange>* oursDropped) {
  std::vector<ListHunk> all = ListDiff(in, ListSide::kOurs).hunks();
  std::vector<ListHunk> theirs = ListDiff(in, ListSide::kTheirs).hunks();
  all.insert(all.end(), theirs.begin(), theirs.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const ListHunk& a, const ListHunk& b) { return a.b0 != b.b0 ? a.b0 < b.b0 : a.b1 < b.b1; });

  std::vector<ListPiece> out;
  auto copy = [&](ListSide side, size_t begin, size_t end) {
    if (begin < end) out.push_back(ListPiece{ListPiece::Kind::kCopy, side, begin, end});
  };
  size_t pos = 0;  // base elements before this one are settled
  for (size_t i = 0; i < all.size();) {
    size_t lo = all[i].b0, hi = all[i].b1;
    size_t j = i + 1;
    while (j < all.size() && joinsCluster(lo, hi, all[j])) hi = std::max(hi, all[j++].b1);
    copy(ListSide::kBase, pos, lo);
    pos = hi;
    std::span<const ListHunk> cluster(all.data() + i, j - i);
    i = j;
    if (cluster.size() == 1) {
      copy(cluster[0].side, cluster[0].s0, cluster[0].s1);
      continue;
    }
    // Both sides changed this part. Each replaced the same one element with one:
    // merge the three when they may be.
    if (cluster.size() == 2) {
      const ListHunk& a = cluster[0].side == ListSide::kOurs ? cluster[0] : cluster[1];
      const ListHunk& b = cluster[0].side == ListSide::kOurs ? cluster[1] : cluster[0];
      bool single = a.side != b.side && a.b0 == b.b0 && a.b1 == a.b0 + 1 && b.b1 == b.b0 + 1 && a.s1 == a.s0 + 1 &&
                    b.s1 == b.s0 + 1;
      if (single && in.mergeable && in.mergeable(a.b0, a.s0, b.s0)) {
        ListPiece p;
        p.kind = ListPiece::Kind::kMerge;
        p.base = a.b0;
        p.ours = a.s0;
        p.theirs = b.s0;
        out.push_back(p);
        continue;
      }
    }
    // Both inserted at one position: ours' elements, then theirs', what both inserted
    // alike at either end once.
    if (lo == hi) {
      const ListHunk& o = cluster[0].side == ListSide::kOurs ? cluster[0] : cluster[1];
      const ListHunk& t = cluster[0].side == ListSide::kOurs ? cluster[1] : cluster[0];
      size_t shorter = std::min(o.s1 - o.s0, t.s1 - t.s0);
      size_t lead = 0;
      while (lead < shorter && sameAcross(in, o.s0 + lead, t.s0 + lead)) ++lead;
      size_t trail = 0;
      while (lead + trail < shorter && sameAcross(in, o.s1 - trail - 1, t.s1 - trail - 1)) ++trail;
      copy(ListSide::kOurs, o.s0, o.s1 - trail);
      copy(ListSide::kTheirs, t.s0 + lead, t.s1 - trail);
      copy(ListSide::kOurs, o.s1 - trail, o.s1);
      continue;
    }
    // Otherwise the part is theirs' version of it: where both made the same change that
    // is the change itself.
    size_t p = lo;
    for (const ListHunk& h : cluster) {
      if (h.side != ListSide::kTheirs) continue;
      copy(ListSide::kBase, p, h.b0);
      copy(ListSide::kTheirs, h.s0, h.s1);
      p = h.b1;
    }
    copy(ListSide::kBase, p, hi);
    if (oursDropped != nullptr && !sameVersions(in, cluster, lo, hi)) oursDropped->push_back(ListRange{lo, hi});
  }
  copy(ListSide::kBase, pos, in.base.size());
  return out;
}

}  // namespace rerev::merge
