#pragma once
// Diagnostics on standard error, written straight to the descriptor.
#include <string_view>

namespace rerev {

// Writes all of `text` to stderr, looping over partial and interrupted writes; a
// failed write loses the rest (there is nowhere left to report it).
void writeStderr(std::string_view text);

}  // namespace rerev
