#pragma once
// The three-way merge of a list that both sides changed, element by element, the way a
// line merge unites lines: each side's changes against the base list are found by a
// shortest edit script over elements (two elements are the same when the structured
// merge takes them for the same), and changes at different positions are all kept.
// Where both sides replaced the same single element with one element each, those three
// elements are merged by the structured merge's own rules (when the caller says they
// can be). Insertions of both sides at one position are all kept, ours' before theirs',
// what both inserted alike (the same leading or trailing elements) once: neither side
// changed an element the other kept. Changes that still overlap (replacements or
// removals of shared elements) take theirs' side for the part they cover, and only for
// that part.
//
// The plan speaks of element indices only, so the JSON resolver's flat trees and the
// generic trees of the YAML and TOML resolvers carry it out alike.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace rerev::merge {

enum class ListSide : uint8_t { kBase, kOurs, kTheirs };

// One stretch of the merged list.
struct ListPiece {
  enum class Kind : uint8_t { kCopy, kMerge };
  Kind kind = Kind::kCopy;
  // kCopy: the elements [begin, end) of `side`, in order.
  ListSide side = ListSide::kBase;
  size_t begin = 0;
  size_t end = 0;
  // kMerge: one element, the merge of these three.
  size_t base = 0;
  size_t ours = 0;
  size_t theirs = 0;
  friend bool operator==(const ListPiece&, const ListPiece&) = default;
};

struct ListMergeInput {
  // A hash of each element; equal elements hash alike.
  std::span<const uint64_t> base;
  std::span<const uint64_t> ours;
  std::span<const uint64_t> theirs;
  // Whether element `i` of one side is the same as element `j` of another (asked only
  // when their hashes agree).
  std::function<bool(ListSide, size_t, ListSide, size_t)> equal;
  // Whether these three elements may be merged as one (both sides replaced the base
  // element `base` with one element each).
  std::function<bool(size_t base, size_t ours, size_t theirs)> mergeable;
};

// Base elements [begin, end).
struct ListRange {
  size_t begin = 0;
  size_t end = 0;
  friend bool operator==(const ListRange&, const ListRange&) = default;
};

// `oursDropped`, when given, receives the parts of the base where theirs' version was
// taken over a different change of ours, in base order.
std::vector<ListPiece> planListMerge(const ListMergeInput& in, std::vector<ListRange>* oursDropped = nullptr);

// Above this many element changes between the base and one side the edit script is not
// searched further: the rest of that side counts as one replacement.
inline constexpr size_t kMaxListEdits = 4000;

}  // namespace rerev::merge
