/*
 * Runs git through a GitRunner and turns its output into diff hunks or baseline lines. Both diff
 * readers build their arguments with zeroContextDiffArgs and hand the text to parseDiffOutput; the
 * propagation variants read the working-tree hunks first, then filter out insertions that belong
 * to placeholders. No state is kept between calls. After a failed run, each reader separates a git
 * that ended with a failure status, which may become an empty result, from a run the context
 * ended, which stays an error.
 */
#include "mapping/diff.h"

#include <unordered_set>

#include "common/propagate.h"
#include "common/text.h"
#include "git/git_path.h"
#include "git/quiet_git.h"
#include "mapping/hunk_parser.h"

namespace rerev::mapping {
namespace {

// A path that names the whole tree: git would diff every file under it.
bool namesWholeTree(const std::string& gitPath) { return gitPath == "."; }

bool isPureInsertion(const DiffHunk& h) { return h.oldCount == 0 && h.newCount > 0; }

// Cuts at each "\n" and keeps blank lines: "a\n\nb" gives "a", "" and "b", and empty text gives no
// lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      // Text ending in a newline leaves pos at its size, so "a\n" gives one line and not a second,
      // empty one.
      if (pos < text.size()) lines.emplace_back(text, pos);
      break;
    }
    lines.emplace_back(text, pos, nl - pos);
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> zeroContextDiffArgs(const std::vector<std::string>& revisions, const std::string& path) {
  std::vector<std::string> args{"--literal-pathspecs", "diff", "-U0", "--no-color", "--no-ext-diff", "--no-textconv"};
  args.insert(args.end(), revisions.begin(), revisions.end());
  // Everything after "--" is a path to git, so a file named like a revision or an option is still
  // taken as a file.
  args.emplace_back("--");
  args.push_back(path);
  return args;
}

Result<std::vector<DiffHunk>> getDiffHunks(const Context& ctx, const std::string& baseline,
                                           const std::string& filePath, const std::string& workspaceRoot,
                                           const git::GitRunner& git) {
  if (git::looksLikeOption(baseline)) return std::vector<DiffHunk>{};
  std::string gitPath = git::normalizeGitPath(filePath, workspaceRoot);
  if (namesWholeTree(gitPath)) return std::vector<DiffHunk>{};
  // A read: the repository's hooks and file-system monitor have nothing to add to it.
  auto run = git::withoutHooksOrMonitor(git)(ctx, {workspaceRoot, zeroContextDiffArgs({baseline}, gitPath)}, nullptr);
  if (!run) {
    // A git the context stopped said nothing about the file, whatever its status.
    if (run.error().is(ErrorKind::kExit) && !ctx.err()) return std::vector<DiffHunk>{};
    return fail(run.error());
  }
  return parseDiffOutput(run->out);
}

std::vector<DiffHunk> dropPlaceholderInsertions(const std::vector<DiffHunk>& hunks,
                                                const std::vector<int64_t>& placeholderLines) {
  std::unordered_set<int64_t> placeholders;
  for (int64_t line : placeholderLines) {
    if (line > 0) placeholders.insert(line);
  }
  if (placeholders.empty()) return hunks;
  std::vector<DiffHunk> kept;
  kept.reserve(hunks.size());
  for (const DiffHunk& h : hunks) {
    // Starts false for hunks that change or delete baseline lines, so the loop is skipped and they
    // are kept.
    bool allPlaceholders = isPureInsertion(h);
    // A hunk longer than the set cannot consist of placeholders only.
    if (allPlaceholders && static_cast<uint64_t>(h.newCount) > placeholders.size()) allPlaceholders = false;
    for (int64_t i = 0; allPlaceholders && i < h.newCount; ++i) {
      allPlaceholders = placeholders.contains(saturatingAdd(h.newStart, i));
    }
    if (!allPlaceholders) kept.push_back(h);
  }
  return kept;
}

std::vector<DiffHunk> dropAnchoredInsertions(const std::vector<DiffHunk>& hunks,
                                             const std::vector<PlaceholderInfo>& placeholders) {
  std::unordered_set<int64_t> anchors;
  for (const PlaceholderInfo& p : placeholders) {
    // Leaving out anchor 0 means an insertion before the first line, whose oldStart is 0, is kept
    // by this filter.
    if (p.BaselineAnchor > 0) anchors.insert(p.BaselineAnchor);
  }
  if (anchors.empty()) return hunks;
  std::vector<DiffHunk> kept;
  kept.reserve(hunks.size());
  for (const DiffHunk& h : hunks) {
    // Matches on the baseline side alone, so unlike dropPlaceholderInsertions it needs no current
    // line numbers.
    if (!(isPureInsertion(h) && anchors.contains(h.oldStart))) kept.push_back(h);
  }
  return kept;
}

Result<std::vector<DiffHunk>> getDiffHunksForPropagation(const Context& ctx, const std::string& baseline,
                                                         const std::string& filePath,
                                                         const std::string& workspaceRoot,
                                                         const std::vector<int64_t>& placeholderLines,
                                                         const git::GitRunner& git) {
  REREV_ASSIGN_OR_RETURN(auto hunks, getDiffHunks(ctx, baseline, filePath, workspaceRoot, git));
  return dropPlaceholderInsertions(hunks, placeholderLines);
}

Result<std::vector<DiffHunk>> getDiffHunksForPropagationWithBaseline(const Context& ctx, const std::string& baseline,
                                                                     const std::string& filePath,
                                                                     const std::string& workspaceRoot,
                                                                     const std::vector<PlaceholderInfo>& placeholders,
                                                                     const git::GitRunner& git) {
  REREV_ASSIGN_OR_RETURN(auto hunks, getDiffHunks(ctx, baseline, filePath, workspaceRoot, git));
  return dropAnchoredInsertions(hunks, placeholders);
}

Result<std::vector<std::string>> getBaselineContent(const Context& ctx, const std::string& baseline,
                                                    const std::string& filePath, const std::string& workspaceRoot,
                                                    const git::GitRunner& git) {
  if (git::looksLikeOption(baseline)) return std::vector<std::string>{};
  // git separates path components in "revision:path" with forward slashes on every platform.
  std::string object = baseline + ":" + replaceAll(filePath, "\\", "/");
  auto run = git(ctx, {workspaceRoot, {"show", object}}, nullptr);
  if (!run) {
    // The context is checked too, since a stopped run must not pass for a file that is absent at
    // the baseline.
    if (run.error().is(ErrorKind::kExit) && run.error().exitCode() == 128 && !ctx.err()) {
      return std::vector<std::string>{};
    }
    return fail(run.error());
  }
  return splitLines(run->out);
}

Result<std::vector<DiffHunk>> getDiffHunksBetweenCommits(const Context& ctx, const std::string& first,
                                                         const std::string& second, const std::string& filePath,
                                                         const std::string& workspaceRoot, const git::GitRunner& git) {
  // Both commits are checked before git runs; the error quotes the first one refused.
  for (const std::string* commit : {&first, &second}) {
    if (git::looksLikeOption(*commit)) {
      Error cause("refusing commit " + quote(*commit) + ": it would be read as an option");
      return fail(Error::wrap("git diff failed", std::move(cause)));
    }
  }
  std::string gitPath = git::normalizeGitPath(filePath, workspaceRoot);
  if (namesWholeTree(gitPath)) return std::vector<DiffHunk>{};
  // Receives what the run wrote even when it fails, so that its stderr can be examined below.
  RunResult partial;
  auto run = git(ctx, {workspaceRoot, zeroContextDiffArgs({first, second}, gitPath)}, &partial);
  if (!run) {
    // Stricter than getDiffHunks: a failure status counts as no hunks only if git wrote no
    // message, so a complaint about an unknown commit reaches the caller as an error.
    if (run.error().is(ErrorKind::kExit) && partial.err.empty() && !ctx.err()) return std::vector<DiffHunk>{};
    return fail(Error::wrap("git diff failed", run.error()));
  }
  return parseDiffOutput(run->out);
}

}  // namespace rerev::mapping
