#pragma once
// A small YAML document whose aliases expand to 10^9 elements: nine anchored lists, each
// of ten aliases of the one before. Readers must refuse it by their expansion caps.
#include <string>

namespace rerev::testing {

inline std::string yamlAliasBomb() {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  return bomb;
}

}  // namespace rerev::testing
