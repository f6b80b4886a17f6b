#pragma once
// Readings of the daemon's environment.
#include <cstdlib>
#include <string>

namespace rerev {

// The variable's value; an unset variable reads as "".
inline std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace rerev
