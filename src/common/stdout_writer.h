#pragma once
// The one process-wide lock over standard output: every line goes out whole.
#include <string_view>

namespace rerev {

// Ignores SIGPIPE so that a closed pipe is a write error, not the end of the process.
void ignoreSigpipe();
// Writes `text` and a line feed to stdout under the standard-output lock, looping over
// partial writes. Returns false when the write failed.
bool writeStdoutLine(std::string_view text);

}  // namespace rerev
