#pragma once
// Random identifiers.
#include <string>
#include <string_view>

namespace rerev {

// A random UUID of version 4 from a CSPRNG, lowercase with dashes.
std::string newUuid();
// A kind word, "-" and a random UUID ("task-…", "conflict-…").
std::string newId(std::string_view kind);

}  // namespace rerev
