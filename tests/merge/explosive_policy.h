#pragma once
// A policy file whose globs are the worst a regular-expression engine meets: entry i is
// "x/" followed by 300 times "*a", then "/zz<i>" (classification "binary", resolver
// "manual"). Each glob is a few hundred bytes and the file of 2,000 entries some
// 1.3 MB: within what a policy file may hold compiled.
#include <string>

namespace rerev::merge::testing {

inline std::string explosivePolicy(int entries) {
  std::string stars;
  for (int i = 0; i < 300; ++i) stars += "*a";
  std::string doc = R"({"pathPolicies":[)";
  for (int i = 0; i < entries; ++i) {
    if (i) doc += ",";
    doc +=
        R"({"pattern":"x/)" + stars + "/zz" + std::to_string(i) + R"(","classification":"binary","resolver":"manual"})";
  }
  return doc + "]}";
}

// A policy file cheap to compile and dear to ask: each of `entries` entries is "**a" 339
// times and then "*b*" (1,020 bytes; classification "code", resolver "manual"). A path
// that holds 339 "a" and then a "b", but no "b" in its last segment, passes every quick
// test and is stepped through every glob's automaton whole (eleven words of positions)
// without a match: a few thousand bytes of it against 2,000 entries cost some 80
// million steps.
inline std::string costlyToMatchPolicy(int entries) {
  std::string glob;
  for (int i = 0; i < 339; ++i) glob += "**a";
  glob += "*b*";
  std::string doc = R"({"pathPolicies":[)";
  for (int i = 0; i < entries; ++i) {
    if (i) doc += ",";
    doc += R"({"pattern":")" + glob + R"(","classification":"code","resolver":"manual"})";
  }
  return doc + "]}";
}

// A path of `bytes` bytes or a little more that every entry of costlyToMatchPolicy is
// stepped through whole: folders of 200 "a", then "b/", then `leaf`.
inline std::string costlyPath(size_t bytes, const std::string& leaf) {
  std::string p;
  while (p.size() + leaf.size() + 2 < bytes) p += std::string(200, 'a') + "/";
  return p + "b/" + leaf;
}

}  // namespace rerev::merge::testing
