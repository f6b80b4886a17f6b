#pragma once
// The git runners: every git command of the program runs through one of these. They
// run "git" from PATH in a directory (empty = the daemon's own current directory) with
// the daemon's environment, stdin from /dev/null, and always run to the end: git
// commands here take no deadline. Whatever git printed comes back also on failure.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace rerev {

// What a runner returns: the printed text (or bytes) and, on failure, the error.
struct GitResult {
  std::string out;
  std::optional<Error> err;
  bool ok() const { return !err.has_value(); }
};

// stdout and stderr together, in the order git wrote them. The error is
// "git <args joined by blanks> failed: <process error>\n<output>" wrapping the
// process error.
GitResult gitOutput(const std::string& dir, const std::vector<std::string>& args);
// As gitOutput, but the error is the process error itself.
GitResult gitOutputAllowFailure(const std::string& dir, const std::vector<std::string>& args);
// Standard output only, as text; the error is the process error itself.
GitResult gitStdoutAllowFailure(const std::string& dir, const std::vector<std::string>& args);
// Standard output only, as raw bytes; the error is the process error itself.
GitResult gitBytesAllowFailure(const std::string& dir, const std::vector<std::string>& args);

// For commands whose output is parsed as data: standard output only, so a warning on
// stderr can never be taken for data, with gitOutput's wrapped error (whose text
// carries stdout followed by stderr).
GitResult gitStdout(const std::string& dir, const std::vector<std::string>& args);

// gitOutput for commands that may talk to a remote: GIT_TERMINAL_PROMPT=0 so that git
// fails instead of waiting for credentials.
GitResult gitOutputNoPrompt(const std::string& dir, const std::vector<std::string>& args);

}  // namespace rerev
