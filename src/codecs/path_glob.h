#pragma once
// Path globs: "**/" spans any number of leading folders (none included), "**" anything,
// "*" anything within one path segment; every other character matches itself. Matching
// is case-sensitive and covers the whole path. Globs are compiled to linear-time
// automata, so no pattern can make a match take more than time proportional to the path.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rerev::codecs {

// The regular expression (RE2 syntax, "^" ... "$") of a glob, after normalising it as
// a workspace path.
std::string globToRegexp(std::string_view pattern);

// Whether `path` matches `pattern`, both normalised first; an empty one never matches.
bool matchesPathPattern(std::string_view path, std::string_view pattern);

// An ordered list of globs compiled once, asked for the first one a path matches.
class GlobList {
 public:
  explicit GlobList(const std::vector<std::string>& patterns);
  ~GlobList();
  GlobList(GlobList&&) noexcept;
  GlobList& operator=(GlobList&&) noexcept;

  // The index of the first glob that `path` matches (matchesPathPattern's rules), or -1.
  int firstMatch(std::string_view path) const;
  // The same for a path already normalised once more than the caller's (matching
  // normalises the path itself, so a caller holding the normalised form saves a pass).
  int firstMatchNormalized(std::string_view normalizedPath) const;
  size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rerev::codecs
