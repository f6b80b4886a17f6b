#include "codecs/path_glob.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "common/text.h"

namespace rerev::codecs {
namespace {

// The expression without its anchors.
std::string globBody(std::string_view pattern) {
  std::string p = normalizeZenkPath(pattern);
  std::string out;
  out.reserve(p.size() * 2);
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        if (i + 2 < p.size() && p[i + 2] == '/') {
          out += "(?:.*/)?";
          i += 3;
        } else {
          out += ".*";
          i += 2;
        }
        continue;
      }
      out += "[^/]*";
      ++i;
      continue;
    }
    switch (c) {
      case '|': case '\\': case '{': case '}': case '(': case ')': case '[': case ']':
      case '^': case '$': case '+': case '?': case '.':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

// A glob as the matcher compiles it: normalised as a workspace path, then once more,
// as its expression is made of it. Empty when the glob normalises to nothing.
std::string normalizedGlob(std::string_view pattern) {
  std::string g = normalizeZenkPath(pattern);
  return g.empty() ? g : normalizeZenkPath(g);
}

}  // namespace

std::string globToRegexp(std::string_view pattern) { return "^" + globBody(pattern) + "$"; }

// Not in an anonymous namespace: GlobList::Impl, which has external linkage, holds them.
namespace glob_match {

// The pieces of a glob, each the expression globToRegexp writes for it.
enum class Piece : uint8_t {
  kByte,     // itself
  kSegment,  // "*": [^/]*, which spans line feeds
  kAny,      // "**": .*, which spans no line feed
  kFolders,  // "**/": (?:.*/)?
};

struct Token {
  Piece piece;
  unsigned char byte = 0;
};

// The glob's pieces in order. Two of "**" and "**/" in a row are one: ".*.*" and
// ".*(?:.*/)?" and "(?:.*/)?.*" match what ".*" matches, "(?:.*/)?(?:.*/)?" what
// "(?:.*/)?" does. A single "*" is never followed by another star, so after this no more
// than two pieces that may match nothing stand together.
std::vector<Token> tokensOf(std::string_view g) {
  std::vector<Token> out;
  out.reserve(g.size());
  auto wide = [](const Token& t) { return t.piece == Piece::kAny || t.piece == Piece::kFolders; };
  for (size_t i = 0; i < g.size();) {
    Token t{Piece::kByte, static_cast<unsigned char>(g[i])};
    if (g[i] != '*') {
      ++i;
    } else if (i + 1 < g.size() && g[i + 1] == '*') {
      bool folders = i + 2 < g.size() && g[i + 2] == '/';
      t.piece = folders ? Piece::kFolders : Piece::kAny;
      i += folders ? 3 : 2;
      if (!out.empty() && wide(out.back())) {
        if (out.back().piece != t.piece) out.back().piece = Piece::kAny;
        continue;
      }
    } else {
      t.piece = Piece::kSegment;
      ++i;
    }
    out.push_back(t);
  }
  return out;
}

// Most globs are one of four plain shapes, answered without an automaton. Each gives
// exactly what its expression would: the folders that "**/" or "/**" span hold no line
// feed.
enum class Shape { kNever, kAutomaton, kLiteral, kBaseName, kSuffix, kPrefix };

bool plainLiteral(std::string_view s) {
  return !s.empty() && s.find('*') == std::string_view::npos && s.find('/') == std::string_view::npos;
}

// What the plain shapes look at, worked out once per path.
struct PathParts {
  std::string_view whole;
  std::string_view last;  // the last segment
  bool foldersHaveNewline = false;
  size_t firstNewline = std::string_view::npos;

  explicit PathParts(std::string_view p) : whole(p), last(p) {
    size_t slash = p.rfind('/');
    firstNewline = p.find('\n');
    if (slash != std::string_view::npos) {
      last = p.substr(slash + 1);
      foldersHaveNewline = firstNewline < slash;
    }
  }
};

enum class Outcome { kNo, kYes, kPast };

// The automaton of a glob that no plain shape covers. The literal bytes at its ends are
// compared as they are; the pieces between them are the automaton's positions, one bit
// each (bit i: the pieces before position i have matched the path so far; the last bit:
// all of them have). "**/" takes two positions, the folders ".*" and their "/", and may
// also be passed over whole, but only on entering it: once it has taken a byte, only
// its "/" ends it.
class Automaton {
 public:
  explicit Automaton(const std::vector<Token>& tokens) {
    size_t first = 0;
    while (first < tokens.size() && tokens[first].piece == Piece::kByte) {
      prefix_.push_back(static_cast<char>(tokens[first++].byte));
    }
    size_t end = tokens.size();
    while (end > first && tokens[end - 1].piece == Piece::kByte) --end;
    for (size_t i = end; i < tokens.size(); ++i) suffix_.push_back(static_cast<char>(tokens[i].byte));
    positions_ = 0;
    for (size_t i = first; i < end; ++i) {
      const Token& t = tokens[i];
      positions_ += t.piece == Piece::kFolders ? 2 : 1;
      unsigned char b = t.piece == Piece::kFolders ? '/' : t.byte;
      if (t.piece == Piece::kByte || t.piece == Piece::kFolders) present_[b / 64] |= uint64_t{1} << (b % 64);
      if (t.piece == Piece::kByte) literals_.push_back(static_cast<char>(b));
    }
    words_ = positions_ / 64 + 1;
    size_t distinct = 0;
    for (uint64_t w : present_) distinct += static_cast<size_t>(std::popcount(w));
    masks_.assign((kFirstByteMask + distinct) * words_, 0);
    size_t bit = 0;
    for (size_t i = first; i < end; ++i) {
      switch (tokens[i].piece) {
        case Piece::kByte: set(kFirstByteMask + rank(tokens[i].byte), bit); break;
        case Piece::kSegment:
          set(kStaysUnlessSlash, bit);
          set(kSkips, bit);
          break;
        case Piece::kAny:
          set(kStaysUnlessNewline, bit);
          set(kSkips, bit);
          break;
        case Piece::kFolders:
          set(kStaysUnlessNewline, bit);
          set(kSkips, bit);
          set(kSkipsOnEntry, bit);
          ++bit;
          set(kFirstByteMask + rank('/'), bit);
          break;
      }
      ++bit;
    }
  }

  size_t bytes() const {
    return sizeof(Automaton) + prefix_.capacity() + suffix_.capacity() + literals_.capacity() +
           masks_.capacity() * sizeof(uint64_t);
  }

  // Whether the glob matches `p`, or kPast once the steps it takes would pass `left`
  // (which it lowers by those it took).
  Outcome matches(std::string_view p, uint64_t& left) const {
    if (p.size() < prefix_.size() + suffix_.size() + literals_.size()) return Outcome::kNo;
    if (!p.starts_with(prefix_) || !p.ends_with(suffix_)) return Outcome::kNo;
    std::string_view mid = p.substr(prefix_.size(), p.size() - prefix_.size() - suffix_.size());
    // The literal bytes must come in the path in their order; most paths fail here.
    uint64_t scan = mid.size() / 8 + 1;
    if (scan > left) return Outcome::kPast;
    left -= scan;
    size_t next = 0;
    for (size_t i = 0; i < mid.size() && next < literals_.size(); ++i) {
      if (mid[i] == literals_[next]) ++next;
    }
    if (next < literals_.size()) return Outcome::kNo;

    // Three rows of `words_` each, on the stack for any glob of common length.
    std::array<uint64_t, 3 * kInlineWords> inlineRows;
    std::vector<uint64_t> heapRows;
    uint64_t* rows = inlineRows.data();
    if (words_ > kInlineWords) {
      heapRows.assign(3 * words_, 0);
      rows = heapRows.data();
    } else {
      std::fill_n(rows, 3 * words_, uint64_t{0});
    }
    uint64_t* arrived = rows;            // positions reached by this byte or by skipping
    uint64_t* stayed = rows + words_;    // positions whose piece took this byte and goes on
    uint64_t* cur = rows + 2 * words_;
    arrived[0] = 1;
    close(arrived, stayed, cur);
    for (char ch : mid) {
      if (left < words_) return Outcome::kPast;
      left -= words_;
      const auto c = static_cast<unsigned char>(ch);
      const uint64_t* byteMask = has(c) ? mask(kFirstByteMask + rank(c)) : nullptr;
      const uint64_t* segmentStays = c != '/' ? mask(kStaysUnlessSlash) : nullptr;
      const uint64_t* anyStays = c != '\n' ? mask(kStaysUnlessNewline) : nullptr;
      bool any = false;
      uint64_t carry = 0;
      for (size_t w = 0; w < words_; ++w) {
        uint64_t moved = byteMask ? cur[w] & byteMask[w] : 0;
        arrived[w] = (moved << 1) | carry;
        carry = moved >> 63;
        uint64_t v = 0;
        if (segmentStays) v |= cur[w] & segmentStays[w];
        if (anyStays) v |= cur[w] & anyStays[w];
        stayed[w] = v;
        any = any || arrived[w] != 0 || v != 0;
      }
      if (!any) return Outcome::kNo;
      close(arrived, stayed, cur);
    }
    return ((cur[positions_ / 64] >> (positions_ % 64)) & 1) != 0 ? Outcome::kYes : Outcome::kNo;
  }

 private:
  // The masks, `words_` each: the positions a byte other than "/", or other than a line
  // feed, leaves where they are; those that may match nothing (passed over to the next
  // position); the "**/" passed over whole (to the position after its "/"); then one per
  // distinct byte, in byte order.
  enum : size_t { kStaysUnlessSlash, kStaysUnlessNewline, kSkips, kSkipsOnEntry, kFirstByteMask };
  // Globs of up to 512 positions step without allocating; longer ones allocate once a call.
  static constexpr size_t kInlineWords = 8;

  void set(size_t m, size_t bit) { masks_[m * words_ + bit / 64] |= uint64_t{1} << (bit % 64); }
  const uint64_t* mask(size_t m) const { return masks_.data() + m * words_; }
  bool has(unsigned char b) const { return (present_[b / 64] >> (b % 64)) & 1; }
  size_t rank(unsigned char b) const {
    size_t r = 0;
    for (size_t w = 0; w < b / 64; ++w) r += static_cast<size_t>(std::popcount(present_[w]));
    uint64_t below = (uint64_t{1} << (b % 64)) - 1;
    return r + static_cast<size_t>(std::popcount(present_[b / 64] & below));
  }

  // Adds to `arrived` what skipping reaches, and sets `cur` to all positions held. A
  // "**/" is passed over whole only from a position just arrived at, never from one its
  // folders stayed at. No more than a few skipping pieces stand together, so this ends
  // after a few rounds.
  void close(uint64_t* arrived, const uint64_t* stayed, uint64_t* cur) const {
    const uint64_t* skips = mask(kSkips);
    const uint64_t* entry = mask(kSkipsOnEntry);
    for (;;) {
      bool grew = false;
      uint64_t carry1 = 0;
      uint64_t carry2 = 0;
      for (size_t w = 0; w < words_; ++w) {
        uint64_t one = (arrived[w] | stayed[w]) & skips[w];
        uint64_t two = arrived[w] & entry[w];
        uint64_t reached = (one << 1) | carry1 | (two << 2) | carry2;
        carry1 = one >> 63;
        carry2 = two >> 62;
        if (reached & ~arrived[w]) grew = true;
        arrived[w] |= reached;
      }
      if (!grew) break;
    }
    for (size_t w = 0; w < words_; ++w) cur[w] = arrived[w] | stayed[w];
  }

  std::string prefix_;
  std::string suffix_;
  std::string literals_;  // the bytes between them that every match holds, in order
  size_t positions_ = 0;
  size_t words_ = 1;
  std::array<uint64_t, 4> present_{};  // the bytes that have a mask
  std::vector<uint64_t> masks_;
};

struct Compiled {
  Shape shape = Shape::kNever;
  std::string literal;
  std::unique_ptr<Automaton> automaton;

  size_t bytes() const { return sizeof(Compiled) + literal.capacity() + (automaton ? automaton->bytes() : 0); }
};

// `g` is the glob normalised as the expression is made of it.
Compiled compileGlob(const std::string& g) {
  std::string_view v = g;
  if (g.empty()) return {};
  if (g.find('*') == std::string::npos) return {Shape::kLiteral, g, nullptr};
  if (v.starts_with("**/*") && plainLiteral(v.substr(4))) return {Shape::kSuffix, std::string(v.substr(4)), nullptr};
  if (v.starts_with("**/") && plainLiteral(v.substr(3))) return {Shape::kBaseName, std::string(v.substr(3)), nullptr};
  if (v.ends_with("/**") && v.size() > 3 && v.substr(0, v.size() - 3).find('*') == std::string_view::npos) {
    return {Shape::kPrefix, std::string(v.substr(0, v.size() - 2)), nullptr};  // keeps the "/"
  }
  return {Shape::kAutomaton, {}, std::make_unique<Automaton>(tokensOf(g))};
}

bool matchesCompiled(const Compiled& c, const PathParts& p);

Outcome matchesCompiled(const Compiled& c, const PathParts& p, uint64_t& left) {
  if (c.shape == Shape::kAutomaton) return c.automaton->matches(p.whole, left);
  // A plain shape compares no more than its literal, and looks for a line feed only
  // in a path that has one.
  uint64_t cost = 1 + c.literal.size() / 64 + (p.firstNewline != std::string_view::npos ? p.whole.size() / 8 : 0);
  if (cost > left) return Outcome::kPast;
  left -= cost;
  return matchesCompiled(c, p) ? Outcome::kYes : Outcome::kNo;
}

bool matchesCompiled(const Compiled& c, const PathParts& p) {
  switch (c.shape) {
    case Shape::kLiteral:
      return p.whole == c.literal;
    case Shape::kBaseName:
      return !p.last.empty() && p.last.back() == c.literal.back() && !p.foldersHaveNewline && p.last == c.literal;
    case Shape::kSuffix:
      return !p.last.empty() && p.last.back() == c.literal.back() && !p.foldersHaveNewline &&
             p.last.ends_with(c.literal);
    case Shape::kPrefix:
      // The literal part may hold a line feed of its own; what "**" spans may not.
      return p.whole.starts_with(c.literal) &&
             (p.firstNewline == std::string_view::npos ||
              p.whole.find('\n', c.literal.size()) == std::string_view::npos);
    case Shape::kAutomaton: {
      uint64_t unbounded = UINT64_MAX;
      return c.automaton->matches(p.whole, unbounded) == Outcome::kYes;
    }
    default:
      return false;
  }
}

}  // namespace glob_match

using glob_match::Compiled;
using glob_match::Outcome;
using glob_match::PathParts;

bool matchesPathPattern(std::string_view path, std::string_view pattern) {
  std::string p = normalizeZenkPath(path);
  std::string g = normalizedGlob(pattern);
  if (p.empty() || g.empty()) return false;
  return glob_match::matchesCompiled(glob_match::compileGlob(g), PathParts(p));
}

struct GlobList::Impl {
  std::vector<Compiled> globs;
  size_t bytes = 0;
};

GlobList::GlobList() : impl_(std::make_unique<Impl>()) {}

GlobList::GlobList(const std::vector<std::string>& patterns) : GlobList() {
  impl_->globs.reserve(patterns.size());
  for (const auto& pattern : patterns) {
    impl_->globs.push_back(glob_match::compileGlob(normalizedGlob(pattern)));
    impl_->bytes += impl_->globs.back().bytes();
  }
}

Result<GlobList> GlobList::compile(const std::vector<std::string>& patterns, const GlobBudget& budget) {
  if (patterns.size() > budget.maxGlobs) {
    return fail(fmt::format("{} path patterns, more than {}", patterns.size(), budget.maxGlobs));
  }
  GlobList list;
  list.impl_->globs.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    const std::string g = normalizedGlob(patterns[i]);
    if (g.size() > budget.maxGlobBytes) {
      return fail(
          fmt::format("path pattern {} is {} bytes long, longer than {}", i + 1, g.size(), budget.maxGlobBytes));
    }
    list.impl_->globs.push_back(glob_match::compileGlob(g));
    list.impl_->bytes += list.impl_->globs.back().bytes();
    if (list.impl_->bytes > budget.maxAutomatonBytes) {
      return fail(fmt::format("the path patterns need more than {} bytes compiled", budget.maxAutomatonBytes));
    }
  }
  return list;
}

GlobList::~GlobList() = default;
GlobList::GlobList(GlobList&&) noexcept = default;
GlobList& GlobList::operator=(GlobList&&) noexcept = default;

size_t GlobList::size() const { return impl_->globs.size(); }

size_t GlobList::automatonBytes() const { return impl_->bytes; }

int GlobList::firstMatch(std::string_view path) const { return firstMatchNormalized(normalizeZenkPath(path)); }

int GlobList::firstMatchNormalized(std::string_view p) const {
  if (p.empty()) return -1;
  PathParts parts(p);
  const auto& globs = impl_->globs;
  for (size_t i = 0; i < globs.size(); ++i) {
    if (glob_match::matchesCompiled(globs[i], parts)) return static_cast<int>(i);
  }
  return -1;
}

Result<int> GlobList::firstMatchWithin(std::string_view p, const GlobMatchBudget& budget) const {
  uint64_t left = budget.maxSteps;
  return firstMatchSpending(p, budget.maxPathBytes, left);
}

Result<int> GlobList::firstMatchSpending(std::string_view p, size_t maxPathBytes, uint64_t& stepsLeft) const {
  if (p.empty()) return -1;
  if (p.size() > maxPathBytes) {
    return fail(fmt::format("the path is {} bytes long, longer than {}", p.size(), maxPathBytes));
  }
  PathParts parts(p);
  const uint64_t given = stepsLeft;
  const auto& globs = impl_->globs;
  for (size_t i = 0; i < globs.size(); ++i) {
    switch (glob_match::matchesCompiled(globs[i], parts, stepsLeft)) {
      case Outcome::kYes: return static_cast<int>(i);
      case Outcome::kNo: break;
      case Outcome::kPast:
        // What is left could not pay for the next step: it counts as spent.
        stepsLeft = 0;
        return fail(fmt::format("matching the path takes more than {} steps, past pattern {}", given, i + 1));
    }
  }
  return -1;
}

}  // namespace rerev::codecs
