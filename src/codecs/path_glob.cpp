#include "codecs/path_glob.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

#include "common/text.h"

namespace rerev::codecs {
namespace {

// The expression without its anchors; the matchers anchor at both ends themselves.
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

// Paths are matched byte by byte (Latin-1): a character of several bytes in a glob is
// its byte sequence, and an invalid byte in a path is one character like any other.
RE2::Options globOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

}  // namespace

std::string globToRegexp(std::string_view pattern) { return "^" + globBody(pattern) + "$"; }

bool matchesPathPattern(std::string_view path, std::string_view pattern) {
  std::string p = normalizeZenkPath(path);
  std::string g = normalizeZenkPath(pattern);
  if (p.empty() || g.empty()) return false;
  RE2 re(globBody(g), globOptions());
  return re.ok() && RE2::FullMatch(p, re);
}

// Not in an anonymous namespace: GlobList::Impl, which has external linkage, holds them.
namespace glob_shapes {

// Most globs are one of four plain shapes, answered without an automaton. Each gives
// exactly what its expression would: "." never matches a line feed, so the folders
// that "**/" or "/**" span must hold none.
enum class Shape { kNever, kRegex, kLiteral, kBaseName, kSuffix, kPrefix };

struct Compiled {
  Shape shape = Shape::kNever;
  std::string literal;
};

bool plainLiteral(std::string_view s) {
  return !s.empty() && s.find('*') == std::string_view::npos && s.find('/') == std::string_view::npos;
}

Compiled classify(const std::string& g) {
  std::string_view v = g;
  if (g.find('*') == std::string::npos) return {Shape::kLiteral, g};
  if (v.starts_with("**/*") && plainLiteral(v.substr(4))) return {Shape::kSuffix, std::string(v.substr(4))};
  if (v.starts_with("**/") && plainLiteral(v.substr(3))) return {Shape::kBaseName, std::string(v.substr(3))};
  if (v.ends_with("/**") && v.size() > 3 && v.substr(0, v.size() - 3).find('*') == std::string_view::npos) {
    return {Shape::kPrefix, std::string(v.substr(0, v.size() - 2))};  // keeps the "/"
  }
  return {Shape::kRegex, {}};
}

// What the plain shapes look at, worked out once per path.
struct PathParts {
  std::string_view whole;
  std::string_view last;         // the last segment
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

bool matchesShape(const Compiled& c, const PathParts& p) {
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
    default:
      return false;
  }
}

}  // namespace glob_shapes

using namespace glob_shapes;

struct GlobList::Impl {
  std::vector<Compiled> shapes;
  std::vector<std::unique_ptr<RE2>> each;  // the expressions of kRegex globs
  std::unique_ptr<RE2::Set> set;           // every kRegex glob, for one pass per path
  std::vector<int> setToIndex;             // set entry -> list index
  std::vector<int> plain;                  // indexes of the globs of a plain shape
  bool anyRegex = false;
};

GlobList::GlobList(const std::vector<std::string>& patterns) : impl_(std::make_unique<Impl>()) {
  auto opts = globOptions();
  impl_->set = std::make_unique<RE2::Set>(opts, RE2::ANCHOR_BOTH);
  bool setOk = true;
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::string g = normalizeZenkPath(patterns[i]);
    Compiled c;
    std::unique_ptr<RE2> re;
    if (!g.empty()) {
      std::string body = globBody(g);
      g = normalizeZenkPath(g);  // what the expression itself was made of
      c = classify(g);
      if (c.shape == Shape::kRegex) {
        re = std::make_unique<RE2>(body, opts);
        if (!re->ok()) {
          c.shape = Shape::kNever;
          re.reset();
        } else if (setOk) {
          if (impl_->set->Add(body, nullptr) < 0) {
            setOk = false;
          } else {
            impl_->setToIndex.push_back(static_cast<int>(i));
          }
        }
      }
    }
    if (c.shape == Shape::kRegex) impl_->anyRegex = true;
    if (c.shape != Shape::kRegex && c.shape != Shape::kNever) impl_->plain.push_back(static_cast<int>(i));
    impl_->shapes.push_back(std::move(c));
    impl_->each.push_back(std::move(re));
  }
  if (!setOk || !impl_->anyRegex || !impl_->set->Compile()) impl_->set.reset();
}

GlobList::~GlobList() = default;
GlobList::GlobList(GlobList&&) noexcept = default;
GlobList& GlobList::operator=(GlobList&&) noexcept = default;

size_t GlobList::size() const { return impl_->shapes.size(); }

int GlobList::firstMatch(std::string_view path) const { return firstMatchNormalized(normalizeZenkPath(path)); }

int GlobList::firstMatchNormalized(std::string_view p) const {
  if (p.empty()) return -1;
  const auto& shapes = impl_->shapes;
  // The first glob an automaton matches bounds the plain shapes worth trying.
  int limit = static_cast<int>(shapes.size());
  bool regexDone = !impl_->anyRegex;
  if (impl_->anyRegex && impl_->set) {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (impl_->set->Match(p, &hits, &info)) {
      for (int h : hits) limit = std::min(limit, impl_->setToIndex[static_cast<size_t>(h)]);
      regexDone = true;
    } else if (info.kind == RE2::Set::kNoError) {
      regexDone = true;
    }
    // Otherwise the automaton ran out of memory for this path: the globs are tried
    // one by one below.
  }
  PathParts parts(p);
  if (regexDone) {
    for (int i : impl_->plain) {
      if (i >= limit) break;
      if (matchesShape(shapes[static_cast<size_t>(i)], parts)) return i;
    }
  } else {
    for (int i = 0; i < limit; ++i) {
      const Compiled& c = shapes[static_cast<size_t>(i)];
      if (c.shape == Shape::kRegex) {
        if (RE2::FullMatch(p, *impl_->each[static_cast<size_t>(i)])) return i;
        continue;
      }
      if (matchesShape(c, parts)) return i;
    }
  }
  return limit < static_cast<int>(shapes.size()) ? limit : -1;
}

}  // namespace rerev::codecs
