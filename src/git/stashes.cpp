/*
 * Wraps git stash for one workspace: a push first asks git status whether the chosen paths have
 * changes, and pushStash then tells from refs/stash whether a stash was made. Positions such as
 * stash@{0} shift with every push and drop, so a caller that must find one stash again keeps its
 * commit id, and stashRefOf turns that into a position just before the pop or drop. Both restores
 * share one pop routine, which leaves conflicts marked in the files. Nothing is cached here; the
 * repository holds all the state.
 */
#include "git/stashes.h"

#include "common/propagate.h"
#include "common/text.h"
#include "git/conflict_markers.h"
#include "git/pull_analysis.h"
#include "git/runner.h"

namespace rerev::git {
namespace {

// The commit refs/stash points at, or "" when there is no stash.
std::string stashTip(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git) {
  // refs/stash itself names just the newest stash; the older ones live in its reflog, so this
  // cannot find them.
  return resolveGitRefOrEmpty(ctx, workspaceRoot, "refs/stash", git);
}

// Runs `push` and reports a stash only when refs/stash moved: git can succeed without
// stashing anything ("No local changes to save").
Result<bool> pushStash(const Context& ctx, const std::string& workspaceRoot, const std::vector<std::string>& push, const GitRunner& git) {
  // Must be read before the push, or there is nothing to compare with. With the tip at X before
  // and Y after, the result is true; X and X gives false, as does an empty tip afterwards.
  std::string before = stashTip(ctx, workspaceRoot, git);
  REREV_RETURN_IF_ERROR(gitOutput(ctx, workspaceRoot, push, git));
  std::string after = stashTip(ctx, workspaceRoot, git);
  return !after.empty() && after != before;
}

// Lines of `git stash list`, position N being stash@{N}; empty when there is none.
std::vector<std::string> stashListLines(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git) {
  std::string printed;
  // A list that fails reads as no stashes.
  ignoreFailure(gitStdoutAllowFailure(ctx, workspaceRoot, {"stash", "list"}, printed, git));
  // Trimming removes the final newline, which would otherwise add an empty last entry and make the
  // list one longer than the stashes.
  std::string trimmed = trimSpace(printed);
  if (trimmed.empty()) return {};
  return split(trimmed, "\n");
}

// True when `line` holds `text` at its end or followed by " (".
bool namesAutoStash(std::string_view line, std::string_view text) {
  // A rejected hit does not end the search, because the text may occur again later in the line.
  // For branch "main", "Auto-stash for main (pre-merge resolver)" matches, while "Auto-stash for
  // main2" leaves "2" as the rest and does not.
  for (size_t at = line.find(text); at != std::string_view::npos; at = line.find(text, at + 1)) {
    std::string_view rest = line.substr(at + text.size());
    if (rest.empty() || hasPrefix(rest, " (")) return true;
  }
  return false;
}

}  // namespace

// The clean-up functions find stashes by this wording alone, and dropLatestStashTaskRuntime spells
// its beginning out again. Change both together; stashes already made under the old wording would
// no longer be matched.
std::string autoStashMessage(const std::string& branch) { return "Zenk: Auto-stash for " + branch; }

Result<bool> createStash(const Context& ctx, const std::string& workspaceRoot, const std::string& message, const GitRunner& git) {
  REREV_ASSIGN_OR_RETURN(const std::string status, gitStdout(ctx, workspaceRoot, {"status", "--porcelain"}, git));
  if (isBlank(status)) return false;
  // Untracked files show up in the status above, so the push has to take them too: without the
  // flag, a tree holding nothing but new files would pass the check and yield no stash.
  return pushStash(ctx, workspaceRoot, {"stash", "push", "--include-untracked", "-m", message}, git);
}

Result<bool> createStashExcluding(const Context& ctx, const std::string& workspaceRoot, const std::string& message,
                                  const std::vector<std::string>& excluded, const GitRunner& git) {
  if (excluded.empty()) return createStash(ctx, workspaceRoot, message, git);
  // ":/" is the whole tree, as a plain push takes it; the exclusions are relative to
  // the workspace root, where git runs, and name files, never patterns.
  std::vector<std::string> pathspec{"--", ":/"};
  // With "docs/a*.md" excluded, the arguments end in "-- :/ :(exclude,literal)docs/a*.md", which
  // spares the one file of that name and not its look-alikes.
  for (const auto& path : excluded) pathspec.push_back(":(exclude,literal)" + path);
  std::vector<std::string> status{"status", "--porcelain"};
  // Status and push get the same pathspec, so a tree whose only changes are in excluded files
  // stops at the blank status and never reaches the push.
  status.insert(status.end(), pathspec.begin(), pathspec.end());
  REREV_ASSIGN_OR_RETURN(const std::string st, gitStdout(ctx, workspaceRoot, status, git));
  if (isBlank(st)) return false;
  std::vector<std::string> push{"stash", "push", "--include-untracked", "-m", message};
  push.insert(push.end(), pathspec.begin(), pathspec.end());
  return pushStash(ctx, workspaceRoot, push, git);
}

Result<bool> createPathStash(const Context& ctx, const std::string& workspaceRoot, const std::string& message,
                             const std::vector<std::string>& paths, const GitRunner& git) {
  std::vector<std::string> cleaned = uniqueTrimmed(paths);
  // This return also protects the rest of the tree: a stash push with nothing after "--" has no
  // path limit and would take every tracked change.
  if (cleaned.empty()) return false;
  // The paths are file names: a name like ":(top)" or "*" must not widen the stash.
  std::vector<std::string> status{"--literal-pathspecs", "status", "--porcelain", "--"};
  status.insert(status.end(), cleaned.begin(), cleaned.end());
  REREV_ASSIGN_OR_RETURN(const std::string st, gitStdout(ctx, workspaceRoot, status, git));
  if (isBlank(st)) return false;
  // --literal-pathspecs is an option of git itself, so it has to stand before the subcommand, here
  // as in the status call.
  std::vector<std::string> push{"--literal-pathspecs", "stash", "push", "-m", message, "--"};
  push.insert(push.end(), cleaned.begin(), cleaned.end());
  return pushStash(ctx, workspaceRoot, push, git);
}

void dropOrphanedZenkStashes(const Context& ctx, const std::string& workspaceRoot, const std::string& branch, const GitRunner& git) {
  std::vector<std::string> lines = stashListLines(ctx, workspaceRoot, git);
  if (lines.empty()) return;
  const std::string text = autoStashMessage(branch);
  // Dropping a position moves all higher ones down by one, so the walk starts at the top. With
  // matches at 1 and 3, dropping 3 leaves 1 where it was; dropping 1 first would turn 3 into 2.
  // The decrement inside the condition lets the unsigned index reach 0 without wrapping.
  for (size_t i = lines.size(); i-- > 0;) {
    if (!namesAutoStash(lines[i], text)) continue;
    ignoreFailure(gitOutputAllowFailure(ctx, workspaceRoot, {"stash", "drop", "stash@{" + std::to_string(i) + "}"}, git));
  }
}

std::vector<std::string> zenkAutoStashCommits(const Context& ctx, const std::string& workspaceRoot, const std::string& branch,
                                              const GitRunner& git) {
  auto r = gitStdoutAllowFailure(ctx, workspaceRoot, {"stash", "list", "--format=%H %gs"}, git);
  std::vector<std::string> ids;
  if (!r) return ids;
  const std::string text = autoStashMessage(branch);
  for (const auto& line : gitPathListFromOutput(*r)) {
    // Each line is the full commit id, one blank and the stash message, so the first blank is the
    // boundary even though the message has blanks of its own.
    size_t space = line.find(' ');
    if (space == std::string::npos || !namesAutoStash(std::string_view(line).substr(space + 1), text)) continue;
    ids.push_back(line.substr(0, space));
  }
  return ids;
}

void dropLatestStashTaskRuntime(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git) {
  std::vector<std::string> lines = stashListLines(ctx, workspaceRoot, git);
  // Looks at the newest stash alone, for whatever branch it was made. A user's stash on top means
  // nothing is dropped, even with an auto-stash right below it.
  if (lines.empty() || !contains(trimSpace(lines[0]), "Zenk: Auto-stash")) return;
  ignoreFailure(gitOutputAllowFailure(ctx, workspaceRoot, {"stash", "drop"}, git));
}

namespace {

// Pops with `pop`; a failed pop leaves conflict markers in every unmerged file.
StashRestore popWithoutAutoResolution(const Context& ctx, const std::string& workspaceRoot, const std::vector<std::string>& pop,
                                      const GitRunner& git) {
  StashRestore result;
  std::string printed;
  auto r = gitOutputAllowFailure(ctx, workspaceRoot, pop, printed, git);
  // Taken from printed rather than from the result, since a failed pop returns an error and its
  // conflict report would otherwise be lost.
  result.output = trimSpace(printed);
  if (r) {
    result.restored = true;
    return result;
  }
  // A pop that git refuses before merging, for instance because local edits would be overwritten,
  // can leave no unmerged files. Then restored is false, conflictFiles is empty and only output
  // tells the reason.
  result.conflictFiles = getUnmergedFilesTaskRuntime(ctx, workspaceRoot, git);
  for (const auto& file : result.conflictFiles) {
    // Rewrites the file from its conflict stages in the index, replacing what the working tree
    // held. Failures are ignored file by file, so one bad file does not keep the others from being
    // marked, and the step after it runs either way.
    ignoreFailure(
        gitOutputAllowFailure(ctx, workspaceRoot, {"--literal-pathspecs", "checkout", "--conflict=merge", "--", file}, git));
    ignoreFailure(writeConflictMarkersFromIndex(ctx, workspaceRoot, file, git));
  }
  return result;
}

}  // namespace

StashRestore restoreStashWithoutAutoResolution(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git) {
  // Only whether anything was printed matters here, git's complaints included: a
  // failing list still leads to the pop, whose failure is then reported.
  std::string list;
  ignoreFailure(gitOutputAllowFailure(ctx, workspaceRoot, {"stash", "list"}, list, git));
  if (isBlank(list)) return StashRestore{};
  return popWithoutAutoResolution(ctx, workspaceRoot, {"stash", "pop"}, git);
}

std::string stashTipOrEmpty(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git) {
  return stashTip(ctx, workspaceRoot, git);
}

std::optional<std::string> stashRefOf(const Context& ctx, const std::string& workspaceRoot, const std::string& commitId,
                                      const GitRunner& git) {
  // Lets a caller pass on an empty result of stashTipOrEmpty without checking it first.
  if (commitId.empty()) return std::nullopt;
  auto r = gitStdoutAllowFailure(ctx, workspaceRoot, {"stash", "list", "--format=%H"}, git);
  if (!r) return std::nullopt;
  std::vector<std::string> ids = gitPathListFromOutput(*r);
  for (size_t i = 0; i < ids.size(); ++i) {
    // The list runs from newest to oldest, so the index is the position: a match on the third line
    // gives "stash@{2}". Ids are compared whole, so an abbreviated one is not found. Use the
    // answer at once, as the next push or drop can make it point at another stash.
    if (ids[i] == commitId) return "stash@{" + std::to_string(i) + "}";
  }
  return std::nullopt;
}

StashRestore restoreStashCommitWithoutAutoResolution(const Context& ctx, const std::string& workspaceRoot, const std::string& commitId,
                                                     const GitRunner& git) {
  // git pops and drops by stash reference and refuses a bare commit id, hence the lookup.
  std::optional<std::string> ref = stashRefOf(ctx, workspaceRoot, commitId, git);
  if (!ref) return StashRestore{};
  return popWithoutAutoResolution(ctx, workspaceRoot, {"stash", "pop", *ref}, git);
}

void dropStashCommit(const Context& ctx, const std::string& workspaceRoot, const std::string& commitId, const GitRunner& git) {
  if (std::optional<std::string> ref = stashRefOf(ctx, workspaceRoot, commitId, git)) {
    ignoreFailure(gitOutputAllowFailure(ctx, workspaceRoot, {"stash", "drop", *ref}, git));
  }
}

}  // namespace rerev::git
