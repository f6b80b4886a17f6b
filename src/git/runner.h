#pragma once
// The one seam through which the program starts git. Every git command runs through a
// GitRunner: the git found on PATH (systemGitRunner) unless a caller hands in another,
// which is how the tracker counts its git runs and how tests fake a git that fails or
// cannot start. git runs with the daemon's environment (plus the command's overlay),
// stdin from /dev/null, "git" looked up on PATH.
//
// On top of it, the run shapes the git layer and the task and merge code use. Each takes
// the context it runs under first: a call's git runs end at the call's deadline (the
// child and everything it started are killed, and the run fails with the context's
// error); a run outside any call spells Context::background() at its call site, with
// the reason beside it. They come back as a Result: the printed text (or bytes) or the
// error. Callers that also need what git printed before it failed pass `printed`, which
// receives the captured output of the run (the same text as the value on success).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/subprocess.h"

namespace rerev::git {

// One git command: "git <args>" in `dir` (empty: the daemon's own directory).
struct GitCommand {
  std::string dir;
  std::vector<std::string> args;
  OutputMode output = OutputMode::kSeparate;  // stdout and stderr apart, or together
  std::map<std::string, std::string> env;     // on top of the daemon's environment
  std::optional<std::string> stdinData;       // bytes for git's stdin; none: /dev/null
  // None of the credential variables, even for a command that may merge: one whose
  // merges run no driver of ours (git's text merge alone).
  bool withoutCredentials = false;
};

// The daemon's credentials in its environment: the collaboration database's URL, which
// may carry a password, and the PostgreSQL client's password variable. A git child
// does not get them (its hooks, filters and fsmonitor are the repository's programs),
// except a command that may run a content merge (merge, pull, rebase, cherry-pick,
// revert, am, merge-tree, stash apply/pop/branch, checkout or switch with --merge):
// the merge driver git starts there reads the structured-sync database the daemon
// writes, which ZENK_DATABASE_URL names; a command marked withoutCredentials does not get
// them either. A command's own env overlay still wins.
inline constexpr const char* kCredentialVariables[] = {"ZENK_DATABASE_URL", "PGPASSWORD"};
bool runsContentMerges(const std::vector<std::string>& args);

// How a git command runs as a child: its folder, output and env overlay, less the
// credential variables it is not to see.
RunOptions gitRunOptions(const GitCommand& cmd);

// Runs a command under `ctx`. Fails as runProcess does; `partial` (when given)
// receives what git printed before a failure.
using GitRunner = std::function<Result<RunResult>(const Context& ctx, const GitCommand& cmd, RunResult* partial)>;

// The git found on PATH.
const GitRunner& systemGitRunner();
// Runs `cmd` with `program` (looked up on PATH) in git's place: what systemGitRunner does
// with "git", and what a test git that is some other program needs.
Result<RunResult> runGitCommandWith(const std::string& program, const Context& ctx, const GitCommand& cmd,
                                    RunResult* partial);

// The failure of a git run as the wrapping shapes report it:
// "git <args joined by blanks> failed: <cause>\n<output>", wrapping `cause`.
Error gitRunError(const std::vector<std::string>& args, const Error& cause, const std::string& output);

// The context of a step that puts back what a call began (a merge aborted, a stash
// restored, the branch checked out again) once the call has been cut: it must run to its
// end after the call's deadline, and ends by kCleanupLimit itself.
inline constexpr std::chrono::seconds kCleanupLimit{20};
Context cleanupContext();

// True for a revision, branch or commit name that git would read as an option.
inline bool looksLikeOption(std::string_view name) { return !name.empty() && name[0] == '-'; }

// stdout and stderr together, in the order git wrote them. The error is
// "git <args joined by blanks> failed: <process error>\n<output>" wrapping the
// process error.
Result<std::string> gitOutput(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                              const GitRunner& git = systemGitRunner());
Result<std::string> gitOutput(const Context& ctx, const std::string& dir, const std::vector<std::string>& args, std::string& printed,
                              const GitRunner& git = systemGitRunner());

// As gitOutput, but the error is the process error itself.
Result<std::string> gitOutputAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                          const GitRunner& git = systemGitRunner());
Result<std::string> gitOutputAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                          std::string& printed, const GitRunner& git = systemGitRunner());

// Standard output only, as text; the error is the process error itself.
Result<std::string> gitStdoutAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                          const GitRunner& git = systemGitRunner());
Result<std::string> gitStdoutAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                          std::string& printed, const GitRunner& git = systemGitRunner());

// Standard output only, as raw bytes; the error is the process error itself.
Result<std::string> gitBytesAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                         const GitRunner& git = systemGitRunner());
Result<std::string> gitBytesAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                         std::string& printed, const GitRunner& git = systemGitRunner());

// For commands whose output is parsed as data: standard output only, so a warning on
// stderr can never be taken for data, with gitOutput's wrapped error (whose text
// carries stdout followed by stderr). `printed` receives stdout only.
Result<std::string> gitStdout(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                              const GitRunner& git = systemGitRunner());
Result<std::string> gitStdout(const Context& ctx, const std::string& dir, const std::vector<std::string>& args, std::string& printed,
                              const GitRunner& git = systemGitRunner());

// gitOutput for commands that may talk to a remote: GIT_TERMINAL_PROMPT=0 so that git
// fails instead of waiting for credentials.
Result<std::string> gitOutputNoPrompt(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                      const GitRunner& git = systemGitRunner());
Result<std::string> gitOutputNoPrompt(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                      std::string& printed, const GitRunner& git = systemGitRunner());

}  // namespace rerev::git
