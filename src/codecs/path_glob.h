#pragma once
// Path globs: "**/" spans any number of leading folders (none included), "**" anything,
// "*" anything within one path segment; every other character matches itself. Matching
// is case-sensitive and covers the whole path, byte by byte. A line feed is never part
// of what "**/" or "**" spans (it may be part of what "*" spans).
//
// Globs are matched by an automaton of our own, one bit per position of the glob and
// stepped a machine word at a time, so that a match takes time proportional to the path
// times the glob, whatever the glob holds; no pattern backtracks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace rerev::codecs {

// The regular expression (RE2 syntax, "^" ... "$") of a glob, after normalising it as
// a workspace path: the one the matcher answers as.
std::string globToRegexp(std::string_view pattern);

// Whether `path` matches `pattern`, both normalised first; an empty one never matches.
bool matchesPathPattern(std::string_view path, std::string_view pattern);

// What compiling a list of globs may cost: a list that a repository hands in (its policy
// file) is refused past these, since compiling and asking it costs in proportion.
struct GlobBudget {
  size_t maxGlobs = 0;
  size_t maxGlobBytes = 0;       // one glob, normalised
  size_t maxAutomatonBytes = 0;  // the compiled list, all its globs together
};

// What one look-up in a list may cost: a path longer than maxPathBytes is not looked
// up, and a look-up stops once it has taken maxSteps steps (a step is one path byte
// stepped through 64 positions of a glob's automaton; a glob of a plain shape, or eight
// bytes of the path read before an automaton runs, count as one).
struct GlobMatchBudget {
  size_t maxPathBytes = 0;
  uint64_t maxSteps = 0;
};

// An ordered list of globs compiled once, asked for the first one a path matches.
class GlobList {
 public:
  // Compiles every glob, whatever it costs (lists the program itself holds).
  explicit GlobList(const std::vector<std::string>& patterns);
  // Compiles the list, or fails naming the first limit of `budget` it passes.
  static Result<GlobList> compile(const std::vector<std::string>& patterns, const GlobBudget& budget);
  ~GlobList();
  GlobList(GlobList&&) noexcept;
  GlobList& operator=(GlobList&&) noexcept;

  // The index of the first glob that `path` matches (matchesPathPattern's rules), or -1.
  int firstMatch(std::string_view path) const;
  // The same for a path already normalised once more than the caller's (matching
  // normalises the path itself, so a caller holding the normalised form saves a pass).
  int firstMatchNormalized(std::string_view normalizedPath) const;
  // firstMatchNormalized within `budget`, or the error naming the limit it passed.
  Result<int> firstMatchWithin(std::string_view normalizedPath, const GlobMatchBudget& budget) const;
  // The same for one of several look-ups that share their steps: they are taken from
  // `stepsLeft`, which is lowered by those this look-up took, whatever its answer.
  Result<int> firstMatchSpending(std::string_view normalizedPath, size_t maxPathBytes, uint64_t& stepsLeft) const;
  size_t size() const;
  // The memory the compiled globs hold, as the budget counts it.
  size_t automatonBytes() const;

 private:
  GlobList();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rerev::codecs
