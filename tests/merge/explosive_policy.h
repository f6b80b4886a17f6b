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

}  // namespace rerev::merge::testing
