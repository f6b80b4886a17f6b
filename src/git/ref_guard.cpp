/*
 * Checks refs and branch names before they become git arguments: by their text alone for a ref,
 * and for a branch by its text first and then by git.
 */
#include "git/ref_guard.h"

#include "common/text.h"
#include "git/runner.h"

namespace rerev::git {

Status checkRefArgument(std::string_view ref) {
  if (looksLikeOption(ref)) return fail("invalid ref " + quote(ref) + ": must not begin with \"-\"");
  return ok();
}

Status checkBranchName(const Context& ctx, const std::string& workspaceRoot, const std::string& name, const GitRunner& git) {
  auto refused = [&] { return fail("invalid branch name " + quote(name)); };
  if (name.empty() || hasPrefix(name, "-") || hasPrefix(name, "+") || hasPrefix(name, "^") ||
      contains(name, ":") || contains(name, "*")) {
    return refused();
  }
  auto r = gitStdoutAllowFailure(ctx, workspaceRoot, {"check-ref-format", "--branch", name}, git);
  // Only kExit means that git ran and said no; other kinds of failure fall through to ok.
  if (!r && r.error().is(ErrorKind::kExit)) return refused();
  return ok();
}

}  // namespace rerev::git
