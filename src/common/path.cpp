/*
 * Edits path strings with clean as the shared core: both join overloads, rel, dir and abs pass
 * their text through it, while base and ext slice the last element directly. Apart from abs, which
 * asks the system for the working directory, the functions work on the text alone. Failures of rel
 * and abs come back through Result.
 */
#include "common/path.h"

#include <climits>
#include <cerrno>
#include <unistd.h>

#include "common/os_error.h"

namespace rerev::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  // out is the cleaned prefix; dotdot marks where ".." can no longer back up.
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    // Both positions start past the slash, so ".." finds nothing to drop at the root and "/.."
    // stays "/".
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // For "a/../../b" the first ".." empties out, the second is kept and moves dotdot to 2, and
      // "b" then gives "../b".
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element and the separator before it.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The separator goes in before an element, not after it, so no trailing slash is left; a
      // rooted out of size 1 already ends in one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined += part;
    any = true;
  }
  // With nothing to join the result is "", not the "." that clean would give.
  return any ? clean(joined) : std::string();
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  bool any = false;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined += part;
    any = true;
  }
  return any ? clean(joined) : std::string();
}

Result<std::string> rel(std::string_view basepath, std::string_view targpath) {
  std::string base = clean(basepath);
  std::string targ = clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto cannot = [&] {
    return fail("cannot make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Whole elements are compared, so "ab" and "abc" share nothing. The cleaned paths are known to
  // differ, which guarantees a mismatch that ends the loop. For "/a/b" and "/a/c/d" it stops with
  // b0 and t0 at 3, and the result is "../c/d".
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in base stands for a directory whose name is unknown, so there is no way back
  // down, as from "../a" to "b".
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string dir(std::string_view p) {
  size_t i = p.rfind('/');
  // The slash stays in the substring so that "/a" gives "/" and not ".".
  return clean(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    // A dot in an earlier element does not count: "a.d/f" has no extension.
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::string toSlash(std::string_view p) { return std::string(p); }

Result<std::string> abs(std::string_view p) {
  if (isAbs(p)) return clean(p);
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::unexpected(pathError("getwd", "", errno));
  // Cut at the NUL that getcwd wrote, or the padding would end up inside the joined path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return join({buf, p});
}

}  // namespace rerev::path
