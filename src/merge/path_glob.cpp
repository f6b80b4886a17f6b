#include "merge/path_glob.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

#include "common/text.h"

namespace rerev::merge {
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

struct GlobList::Impl {
  std::vector<std::unique_ptr<RE2>> each;  // null for a glob that can never match
  std::unique_ptr<RE2::Set> set;           // every matchable glob, for one pass per path
  std::vector<int> setToIndex;             // set entry -> list index
};

GlobList::GlobList(const std::vector<std::string>& patterns) : impl_(std::make_unique<Impl>()) {
  auto opts = globOptions();
  impl_->set = std::make_unique<RE2::Set>(opts, RE2::ANCHOR_BOTH);
  bool setOk = true;
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::string g = normalizeZenkPath(patterns[i]);
    if (g.empty()) {
      impl_->each.push_back(nullptr);
      continue;
    }
    std::string body = globBody(g);
    auto re = std::make_unique<RE2>(body, opts);
    if (!re->ok()) {
      impl_->each.push_back(nullptr);
      continue;
    }
    impl_->each.push_back(std::move(re));
    if (setOk) {
      if (impl_->set->Add(body, nullptr) < 0) {
        setOk = false;
      } else {
        impl_->setToIndex.push_back(static_cast<int>(i));
      }
    }
  }
  if (!setOk || !impl_->set->Compile()) impl_->set.reset();
}

GlobList::~GlobList() = default;
GlobList::GlobList(GlobList&&) noexcept = default;
GlobList& GlobList::operator=(GlobList&&) noexcept = default;

size_t GlobList::size() const { return impl_->each.size(); }

int GlobList::firstMatch(std::string_view path) const {
  std::string p = normalizeZenkPath(path);
  if (p.empty()) return -1;
  if (impl_->set) {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (impl_->set->Match(p, &hits, &info)) {
      int best = -1;
      for (int h : hits) {
        int idx = impl_->setToIndex[static_cast<size_t>(h)];
        if (best < 0 || idx < best) best = idx;
      }
      return best;
    }
    if (info.kind == RE2::Set::kNoError) return -1;
    // The automaton ran out of memory for this path: try the globs one by one.
  }
  for (size_t i = 0; i < impl_->each.size(); ++i) {
    if (impl_->each[i] && RE2::FullMatch(p, *impl_->each[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace rerev::merge
