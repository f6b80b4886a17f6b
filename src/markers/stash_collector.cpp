/*
 * Reads the repository's stash list through the git runner it is given and turns the automatic
 * stashes into a sorted list of markers without duplicates. getZenkStashMarkers drives the work:
 * it lists and parses the entries, looks up each one's base revision, fetches its patch and passes
 * that to the patch parser. Failures weigh differently by step: an unknown revision stays empty,
 * an unreadable patch skips its entry, and an ended context stops the whole call.
 */
#include "markers/stash_collector.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <unordered_set>

#include "common/propagate.h"
#include "common/text.h"
#include "markers/stash_patch.h"

namespace rerev::markers {
namespace {

constexpr std::string_view kAutoStash = "Zenk: Auto-stash";
constexpr std::string_view kAutoStashFor = "Zenk: Auto-stash for ";

// A fixed set of characters, so the result does not depend on the locale and a negative char is no
// problem, unlike with std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// Length of a leading "stash@{<digits>}", 0 when the text does not begin with one.
size_t stashRefLength(std::string_view s) {
  if (!hasPrefix(s, "stash@{")) return 0;
  // Seven is the length of "stash@{". For "stash@{12}:" the digits end at index 9, where the brace
  // stands, and the result is 10, the index of the colon. Digits are only counted, never
  // converted, so a long number cannot overflow.
  size_t i = 7;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= s.size() || s[i] != '}') return 0;
  return i + 1;
}

// What git's list prefix names: "stash@{N}:" blanks "On" or "WIP on" blanks, then the
// text up to the next ":".
std::string branchFromGitPrefix(std::string_view line) {
  size_t n = stashRefLength(line);
  if (n == 0 || n >= line.size() || line[n] != ':') return {};
  std::string_view s = line.substr(n + 1);
  size_t blanks = 0;
  while (blanks < s.size() && isSpace(s[blanks])) ++blanks;
  if (blanks == 0) return {};
  s.remove_prefix(blanks);
  if (hasPrefix(s, "WIP on")) {
    s.remove_prefix(6);
  } else if (hasPrefix(s, "On")) {
    s.remove_prefix(2);
  } else {
    return {};
  }
  blanks = 0;
  while (blanks < s.size() && isSpace(s[blanks])) ++blanks;
  if (blanks == 0) return {};
  // The branch takes at least one character that is not ":"; a backtracking match
  // may give back blanks to it, so "On  :" has no branch but "On   x:" does.
  s.remove_prefix(blanks);
  // Git forbids ":" in branch names, so the first one ends the name even when the message holds
  // more.
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view branch = s.substr(0, colon);
  if (branch.empty()) {
    if (blanks < 2) return {};
    branch = " ";  // a blank given back: trimmed away below
  }
  return trimSpace(branch);
}

Result<RunResult> runGit(const Context& ctx, const git::GitRunner& git, const std::string& dir,
                         const std::vector<std::string>& args) {
  return git(ctx, {dir, args}, nullptr);
}

}  // namespace

// Git's own prefix wins over the message: "stash@{0}: On main: Zenk: Auto-stash for dev" gives
// "main". The message is searched only when the prefix names no branch.
std::string extractStashSourceBranch(std::string_view line) {
  if (std::string b = branchFromGitPrefix(line); !b.empty()) return b;
  size_t at = line.find(kAutoStashFor);
  if (at == std::string_view::npos) return {};
  std::string rest = trimSpace(line.substr(at + kAutoStashFor.size()));
  if (hasSuffix(rest, ")")) {
    // Drops one trailing note in brackets, the last: "dev (a) (b)" becomes "dev (a)".
    size_t open = rest.rfind(" (");
    if (open != std::string::npos && open > 0) rest = trimSpace(std::string_view(rest).substr(0, open));
  }
  return rest;
}

std::vector<ZenkStashEntry> parseZenkStashEntries(std::string_view listText) {
  std::vector<ZenkStashEntry> out;
  for (const std::string& raw : split(listText, "\n")) {
    std::string line = trimSpace(raw);
    if (line.empty()) continue;
    size_t n = stashRefLength(line);
    if (n == 0 || n >= line.size() || line[n] != ':') continue;
    if (!contains(line, kAutoStash)) continue;
    std::string branch = extractStashSourceBranch(line);
    if (branch.empty()) continue;
    // The ref is kept without its colon, ready to pass to git. The revision stays empty until
    // getZenkStashMarkers sets it.
    out.push_back(ZenkStashEntry{line.substr(0, n), std::move(branch), {}});
  }
  return out;
}

Result<std::vector<ZenkStashEntry>> listZenkStashEntries(const Context& ctx, const git::GitRunner& git,
                                                         const std::string& workspaceRoot) {
  auto run = runGit(ctx, git, workspaceRoot, {"stash", "list"});
  if (!run) {
    // When git ran but exited with an error, the result is an empty list; other failures go to the
    // caller.
    if (run.error().kind() == ErrorKind::kExit) return std::vector<ZenkStashEntry>{};
    return std::unexpected(run.error());
  }
  return parseZenkStashEntries(run->out);
}

std::string resolveStashSourceRevision(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot,
                                       const std::string& ref) {
  // A stash commit's first parent is the commit that was checked out when the stash was made.
  auto run = runGit(ctx, git, workspaceRoot, {"rev-parse", ref + "^1"});
  if (!run) return {};
  return trimSpace(run->out);
}

Result<std::string> getStashPatch(const Context& ctx, const git::GitRunner& git, const std::string& workspaceRoot,
                                  const std::string& ref) {
  // The settings override the user's diff configuration, so paths keep their a/ and b/ prefixes
  // and non-ASCII names stay unescaped. With -U0 the hunks hold changed lines only.
  REREV_ASSIGN_OR_RETURN(
      auto run, runGit(ctx, git, workspaceRoot,
                       {"-c", "core.quotePath=false", "-c", "diff.noprefix=false", "-c", "diff.mnemonicPrefix=false",
                        "stash", "show", "-U0", "--no-color", "--no-ext-diff", "--no-textconv", "--src-prefix=a/",
                        "--dst-prefix=b/", "-p", ref}));
  return std::move(run.out);
}

Result<std::vector<StashMarker>> getZenkStashMarkers(const Context& ctx, const git::GitRunner& git,
                                                     const std::string& workspaceRoot) {
  REREV_ASSIGN_OR_RETURN(auto entries, listZenkStashEntries(ctx, git, workspaceRoot));
  std::vector<StashMarker> out;
  std::unordered_set<std::string> seen;
  for (auto& entry : entries) {
    entry.sourceRevision = resolveStashSourceRevision(ctx, git, workspaceRoot, entry.ref);
    auto patch = getStashPatch(ctx, git, workspaceRoot, entry.ref);
    // A stash whose patch cannot be read is passed over, but once the call's context has
    // ended every later one would be too, and the list would come back short unsaid.
    REREV_RETURN_IF_ERROR(ctx.check());
    if (!patch) continue;
    StashOrigin origin{entry.sourceBranch, entry.sourceRevision, entry.ref};
    for (auto& marker : parseStashPatchMarkers(*patch, origin)) {
      // The first marker with a given key stays. Git lists the newest stash first, so that is the
      // one from the newest stash.
      if (seen.insert(dedupeStashMarkerKey(marker)).second) out.push_back(std::move(marker));
    }
  }
  // The ref is compared as text, so "stash@{10}" sorts before "stash@{2}". Full ties keep the
  // order in which they were collected.
  std::stable_sort(out.begin(), out.end(), [](const StashMarker& a, const StashMarker& b) {
    return std::tie(a.filePath, a.sourceBranch, a.sourceStart, a.sourceEnd, a.stashRef) <
           std::tie(b.filePath, b.sourceBranch, b.sourceStart, b.sourceEnd, b.stashRef);
  });
  return out;
}

}  // namespace rerev::markers
