#include "git/pull_analysis.h"

#include "common/file_ops.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "git/quoted_path.h"
#include "git/ref_guard.h"
#include "git/runner.h"

namespace rerev::git {
namespace {

// True when the first line of the repository's FETCH_HEAD records a fetch of `branch`
// ("<sha>\t[not-for-merge]\tbranch '<branch>' of <url>").
bool fetchHeadNamesBranch(const Context& ctx, const std::string& workspaceRoot, const std::string& branch, const GitRunner& git) {
  auto where = gitStdoutAllowFailure(ctx, workspaceRoot, {"rev-parse", "--git-path", "FETCH_HEAD"}, git);
  if (!where) return false;
  std::string file = trimSpace(*where);
  if (file.empty()) return false;
  if (!path::isAbs(file)) file = path::join({workspaceRoot, file});
  auto content = fs::readFile(file);
  if (!content) return false;
  std::string_view first(*content);
  first = first.substr(0, first.find('\n'));
  std::vector<std::string> parts = split(first, "\t");
  if (parts.size() < 3) return false;
  return hasPrefix(parts[2], "branch '" + branch + "' of ");
}

}  // namespace

std::vector<std::string> gitPathListFromOutput(const std::string& text) {
  std::vector<std::string> out;
  std::string trimmed = trimSpace(text);
  if (trimmed.empty()) return out;
  for (const auto& line : split(trimmed, "\n")) {
    std::string p = trimSpace(line);
    if (p.empty()) continue;
    // Git quotes a name with unusual bytes, non-ASCII ones included: the list holds the name.
    if (p.front() == '"') {
      size_t used = 0;
      if (auto name = unquoteGitPath(p, &used); name && used == p.size()) p = std::move(*name);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> getUnmergedFilesTaskRuntime(const Context& ctx, const std::string& dir, const GitRunner& git) {
  std::string printed;
  ignoreFailure(gitStdoutAllowFailure(ctx, dir, {"diff", "--name-only", "--diff-filter=U"}, printed, git));
  return gitPathListFromOutput(printed);
}

std::string resolveGitRefOrEmpty(const Context& ctx, const std::string& workspaceRoot, const std::string& ref, const GitRunner& git) {
  if (!checkRefArgument(ref)) return "";
  auto r = gitStdoutAllowFailure(ctx, workspaceRoot, {"rev-parse", "--verify", ref}, git);
  if (!r) return "";
  return trimSpace(*r);
}

std::vector<std::string> changedFilesSinceMergeBase(const Context& ctx, const std::string& workspaceRoot, const std::string& mergeBase,
                                                    const std::string& ref, const GitRunner& git) {
  // The range begins with the merge base, so only its leading "-" matters.
  if (!checkRefArgument(mergeBase)) return {};
  std::string printed;
  ignoreFailure(gitStdoutAllowFailure(ctx, workspaceRoot, {"diff", "--name-only", mergeBase + ".." + ref}, printed, git));
  return gitPathListFromOutput(printed);
}

Result<Divergence> branchDivergence(const Context& ctx, const std::string& workspaceRoot, const std::string& ours,
                                    const std::string& theirs, const GitRunner& git) {
  REREV_RETURN_IF_ERROR(checkRefArgument(ours));
  REREV_ASSIGN_OR_RETURN(const std::string out,
                         gitStdout(ctx, workspaceRoot, {"rev-list", "--left-right", "--count", ours + "..." + theirs}, git));
  std::vector<std::string> parts = fields(trimSpace(out));
  if (parts.size() != 2) return fail("unexpected divergence output: " + out);
  Divergence d;
  d.ahead = parseInt(parts[0]).value_or(0);
  d.behind = parseInt(parts[1]).value_or(0);
  return d;
}

Result<std::string> resolveSyncTarget(const Context& ctx, const std::string& workspaceRoot, const std::string& ours,
                                      const std::string& theirs, bool fetch, const GitRunner& git) {
  if (ours != theirs) {
    // The caller merges what comes back, so it must not read as an option either.
    REREV_RETURN_IF_ERROR(checkRefArgument(theirs));
    return theirs;
  }
  const std::string& branch = theirs;
  // The branch goes into a fetch refspec: "+", ":" and "*" would change its meaning.
  REREV_RETURN_IF_ERROR(checkBranchName(ctx, workspaceRoot, branch, git));
  if (fetch) {
    REREV_RETURN_IF_ERROR(gitOutputNoPrompt(ctx, workspaceRoot, {"fetch", "origin", branch}, git));
  }
  // Without a fetch FETCH_HEAD may record some other branch's fetch.
  if (fetch || fetchHeadNamesBranch(ctx, workspaceRoot, branch, git)) {
    if (std::string id = resolveGitRefOrEmpty(ctx, workspaceRoot, "FETCH_HEAD", git); !id.empty()) return id;
  }
  const std::string remoteRef = "origin/" + branch;
  if (gitOutput(ctx, workspaceRoot, {"rev-parse", "--verify", remoteRef}, git)) return remoteRef;
  return fail("fetched " + branch + " but no FETCH_HEAD or " + remoteRef + " ref is available");
}

}  // namespace rerev::git
