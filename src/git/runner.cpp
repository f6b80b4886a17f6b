/*
 * Turns a list of git arguments into a process run, and the run into a string or an error. The
 * public functions at the end each hand a fixed Shape to runShaped, which builds the GitCommand,
 * calls the given GitRunner and chooses the form of the error. The system runner puts the program
 * name in front and takes its options from gitRunOptions, which removes the credential variables
 * unless the arguments name a command that may merge file contents. A caller's own GitRunner
 * replaces or wraps that last stage.
 */
#include "git/runner.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "common/text.h"

namespace rerev::git {

// Judges by the arguments alone, and gitRunOptions keeps the credentials on a true answer. A
// merging command that is not recognised here therefore runs its merge driver without them.
bool runsContentMerges(const std::vector<std::string>& args) {
  // git's own options come before the command; these take the next argument as value.
  static constexpr std::string_view kValued[] = {"-C",          "-c",           "--git-dir",     "--work-tree",
                                                 "--namespace", "--config-env", "--super-prefix"};
  // Steps over git's own options to find the command. For {"-c", "k=v", "merge", "x"} `i` goes
  // from 0 to 2 and stops at "merge"; were "-c" not in kValued, "k=v" would be taken for the
  // command. The joined form "--git-dir=x" is not in the list and counts as one argument, which is
  // right since it carries its value itself.
  size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) {
    bool valued = std::find(std::begin(kValued), std::end(kValued), args[i]) != std::end(kValued);
    i += valued ? 2 : 1;
  }
  // Nothing but options, as in {"--version"}, or no arguments at all.
  if (i >= args.size()) return false;
  const std::string& command = args[i];
  auto rest = std::span(args).subspan(i + 1);
  static constexpr std::string_view kMerging[] = {"merge",  "pull", "rebase",    "cherry-pick",
                                                  "revert", "am",   "merge-tree"};
  if (std::find(std::begin(kMerging), std::end(kMerging), command) != std::end(kMerging)) return true;
  if (command == "stash") {
    // The first word that is not an option is the subcommand, so "stash push -m pop" is judged by
    // "push" and gives false. A bare "stash" has no such word and gives false too.
    auto sub = std::find_if(rest.begin(), rest.end(), [](const std::string& a) { return !a.starts_with("-"); });
    return sub != rest.end() && (*sub == "apply" || *sub == "pop" || *sub == "branch");
  }
  if (command == "checkout" || command == "switch") {
    for (const std::string& a : rest) {
      // What follows "--" is a path, so in "checkout -- -m" the "-m" names a file and does not ask
      // for a merge.
      if (a == "--") break;
      if (a == "-m" || a == "--merge") return true;
    }
  }
  return false;
}

// Copies the command's settings and decides about credentials: withoutCredentials wins even for a
// merging command, and without it only the commands runsContentMerges accepts keep the variables.
RunOptions gitRunOptions(const GitCommand& cmd) {
  RunOptions opts;
  opts.dir = cmd.dir;
  opts.env = cmd.env;
  opts.output = cmd.output;
  opts.stdinData = cmd.stdinData;
  // The merge driver opens the database with both, when its URL leaves the password out.
  if (cmd.withoutCredentials || !runsContentMerges(cmd.args))
    opts.unsetEnv.assign(std::begin(kCredentialVariables), std::end(kCredentialVariables));
  return opts;
}

Result<RunResult> runGitCommandWith(const std::string& program, const Context& ctx, const GitCommand& cmd,
                                    RunResult* partial) {
  std::vector<std::string> argv;
  argv.reserve(cmd.args.size() + 1);
  // The program takes the first place and each git argument stays an element of its own, so a path
  // with spaces is still one argument.
  argv.push_back(program);
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  return runProcess(ctx, argv, gitRunOptions(cmd), partial);
}

// Built on the first call and kept until the program ends, so the reference can serve as a default
// argument and be held by callers.
const GitRunner& systemGitRunner() {
  static const GitRunner runner = [](const Context& ctx, const GitCommand& cmd, RunResult* partial) {
    return runGitCommandWith("git", ctx, cmd, partial);
  };
  return runner;
}

Context cleanupContext() {
  return Context::withTimeout(Context::background(), kCleanupLimit);  // undoing a cut call outlives its deadline
}

// For {"fetch", "origin"} the text reads "git fetch origin failed: <cause>", then a line break and
// the output. The cause is wrapped along with the text.
Error gitRunError(const std::vector<std::string>& args, const Error& cause, const std::string& output) {
  std::string text = "git " + join(args, " ") + " failed: " + cause.text() + "\n" + output;
  return Error::wrapping(std::move(text), cause);
}

namespace {

// kBare hands on the runner's error untouched, so a caller can test its kind, as checkBranchName
// does with kExit; kWrapped adds the command line and the output to the text.
enum class Failure { kWrapped, kBare };

struct Shape {
  OutputMode output = OutputMode::kCombined;
  Failure failure = Failure::kWrapped;
  bool noPrompt = false;
};

// "AllowFailure" in a name does not turn a failure into success: the result is still an error,
// only a bare one.
constexpr Shape kOutput{OutputMode::kCombined, Failure::kWrapped, false};
constexpr Shape kOutputAllowFailure{OutputMode::kCombined, Failure::kBare, false};
constexpr Shape kStdoutAllowFailure{OutputMode::kSeparate, Failure::kBare, false};
constexpr Shape kStdout{OutputMode::kSeparate, Failure::kWrapped, false};
constexpr Shape kOutputNoPrompt{OutputMode::kCombined, Failure::kWrapped, true};

// The common path of the functions below. `printed` may be null; otherwise it is set on success
// and on failure alike, so a caller can use what git wrote before it failed.
Result<std::string> runShaped(const Context& ctx, const std::string& dir, const std::vector<std::string>& args, Shape shape,
                              std::string* printed, const GitRunner& git) {
  GitCommand cmd{dir, args, shape.output, {}};
  // With this variable at 0 git fails instead of waiting at the terminal for a user name or
  // password.
  if (shape.noPrompt) cmd.env["GIT_TERMINAL_PROMPT"] = "0";
  RunResult partial;
  auto run = git(ctx, cmd, &partial);
  if (run) {
    // The copy has to come before the next line, which moves the output away.
    if (printed) *printed = run->out;
    return std::move(run->out);
  }
  // Standard output alone in kSeparate mode; what went to stderr is found only in the wrapped
  // error text.
  if (printed) *printed = partial.out;
  if (shape.failure == Failure::kBare) return fail(std::move(run.error()));
  // In kSeparate the wrapped text carries stdout followed by stderr.
  return fail(gitRunError(args, run.error(), partial.out + partial.err));
}

}  // namespace

Result<std::string> gitOutput(const Context& ctx, const std::string& dir, const std::vector<std::string>& args, const GitRunner& git) {
  return runShaped(ctx, dir, args, kOutput, nullptr, git);
}
Result<std::string> gitOutput(const Context& ctx, const std::string& dir, const std::vector<std::string>& args, std::string& printed,
                              const GitRunner& git) {
  return runShaped(ctx, dir, args, kOutput, &printed, git);
}

Result<std::string> gitOutputAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                          const GitRunner& git) {
  return runShaped(ctx, dir, args, kOutputAllowFailure, nullptr, git);
}
Result<std::string> gitOutputAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                          std::string& printed, const GitRunner& git) {
  return runShaped(ctx, dir, args, kOutputAllowFailure, &printed, git);
}

Result<std::string> gitStdoutAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                          const GitRunner& git) {
  return runShaped(ctx, dir, args, kStdoutAllowFailure, nullptr, git);
}
Result<std::string> gitStdoutAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                          std::string& printed, const GitRunner& git) {
  return runShaped(ctx, dir, args, kStdoutAllowFailure, &printed, git);
}

// std::string holds the bytes unchanged: the bytes and the text runs differ only in
// what callers do with the result.
Result<std::string> gitBytesAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                         const GitRunner& git) {
  return runShaped(ctx, dir, args, kStdoutAllowFailure, nullptr, git);
}
Result<std::string> gitBytesAllowFailure(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                         std::string& printed, const GitRunner& git) {
  return runShaped(ctx, dir, args, kStdoutAllowFailure, &printed, git);
}

Result<std::string> gitStdout(const Context& ctx, const std::string& dir, const std::vector<std::string>& args, const GitRunner& git) {
  return runShaped(ctx, dir, args, kStdout, nullptr, git);
}
Result<std::string> gitStdout(const Context& ctx, const std::string& dir, const std::vector<std::string>& args, std::string& printed,
                              const GitRunner& git) {
  return runShaped(ctx, dir, args, kStdout, &printed, git);
}

Result<std::string> gitOutputNoPrompt(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                      const GitRunner& git) {
  return runShaped(ctx, dir, args, kOutputNoPrompt, nullptr, git);
}
Result<std::string> gitOutputNoPrompt(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                      std::string& printed, const GitRunner& git) {
  return runShaped(ctx, dir, args, kOutputNoPrompt, &printed, git);
}

}  // namespace rerev::git
