#include "git/runner.h"

#include "common/context.h"
#include "common/subprocess.h"
#include "common/text.h"

namespace rerev {
namespace {

enum class Capture { kCombined, kStdout };

struct RawRun {
  std::string out;  // combined output, or stdout
  std::string err;  // stderr when captured apart
  std::optional<Error> error;
};

RawRun runGit(const std::string& dir, const std::vector<std::string>& args, Capture capture,
              const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("git");
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.dir = dir;
  opts.env = env;
  opts.output = capture == Capture::kCombined ? OutputMode::kCombined : OutputMode::kSeparate;
  RunResult partial;
  auto result = runProcess(Context::background(), argv, opts, &partial);
  RawRun raw;
  if (result) {
    raw.out = std::move(result->out);
    raw.err = std::move(result->err);
  } else {
    raw.out = std::move(partial.out);
    raw.err = std::move(partial.err);
    raw.error = std::move(result.error());
  }
  return raw;
}

Error wrapGitError(const std::vector<std::string>& args, const Error& cause, const std::string& output) {
  std::string text = "git " + join(args, " ") + " failed: " + cause.text() + "\n" + output;
  return Error::wrapping(std::move(text), cause);
}

GitResult wrapped(const std::vector<std::string>& args, RawRun raw, const std::string& errorOutput) {
  GitResult r;
  if (raw.error) r.err = wrapGitError(args, *raw.error, errorOutput);
  r.out = std::move(raw.out);
  return r;
}

GitResult unwrapped(RawRun raw) {
  return GitResult{std::move(raw.out), std::move(raw.error)};
}

}  // namespace

GitResult gitOutput(const std::string& dir, const std::vector<std::string>& args) {
  RawRun raw = runGit(dir, args, Capture::kCombined);
  std::string output = raw.out;
  return wrapped(args, std::move(raw), output);
}

GitResult gitOutputAllowFailure(const std::string& dir, const std::vector<std::string>& args) {
  return unwrapped(runGit(dir, args, Capture::kCombined));
}

GitResult gitStdoutAllowFailure(const std::string& dir, const std::vector<std::string>& args) {
  return unwrapped(runGit(dir, args, Capture::kStdout));
}

GitResult gitBytesAllowFailure(const std::string& dir, const std::vector<std::string>& args) {
  // std::string holds the bytes unchanged; the two differ only in what callers do.
  return unwrapped(runGit(dir, args, Capture::kStdout));
}

GitResult gitStdout(const std::string& dir, const std::vector<std::string>& args) {
  RawRun raw = runGit(dir, args, Capture::kStdout);
  std::string output = raw.out + raw.err;
  return wrapped(args, std::move(raw), output);
}

GitResult gitOutputNoPrompt(const std::string& dir, const std::vector<std::string>& args) {
  RawRun raw = runGit(dir, args, Capture::kCombined, {{"GIT_TERMINAL_PROMPT", "0"}});
  std::string output = raw.out;
  return wrapped(args, std::move(raw), output);
}

}  // namespace rerev
