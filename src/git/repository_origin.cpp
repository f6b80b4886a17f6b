#include "git/repository_origin.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/env.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "common/text.h"

namespace rerev::git {
namespace {

// The folders between the root and the file, outermost first (".zenk", ".zenk/db").
std::vector<std::string> foldersOnTheWay(std::string_view relative) {
  std::vector<std::string> out;
  for (size_t slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', slash + 1)) {
    out.emplace_back(relative.substr(0, slash));
  }
  return out;
}

// Whether `dir` has an entry `.git` (a folder, a file naming a git folder, or anything
// else); an lstat that fails for another reason than absence counts as one.
bool holdsGitEntry(const std::string& dir) {
  auto info = fs::lstat(path::join({dir, ".git"}));
  return info || !info.error().is(ErrorKind::kNotExist);
}

// Whether git has a say over the root: a `.git` at or above it, or GIT_DIR naming one.
bool inARepository(const std::string& workspaceRoot) {
  if (!trimSpace(envValue("GIT_DIR")).empty()) return true;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(workspaceRoot.c_str(), nullptr), &std::free);
  // A root that cannot be resolved is asked of git, which then decides.
  if (!real) return true;
  std::string dir = real.get();
  while (true) {
    if (holdsGitEntry(dir)) return true;
    std::string up = path::dir(dir);
    if (up == dir) return false;
    dir = up;
  }
}

// The paths `git ls-files -z` printed.
std::vector<std::string> splitNul(std::string_view out) {
  std::vector<std::string> paths;
  for (std::string_view rest = out; !rest.empty();) {
    size_t nul = rest.find('\0');
    paths.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return paths;
}

}  // namespace

std::optional<std::string> cameWithRepository(const Context& ctx, const std::string& workspaceRoot,
                                              std::string_view relative, const GitRunner& git) {
  const std::string_view one[] = {relative};
  return cameWithRepository(ctx, workspaceRoot, std::span<const std::string_view>(one), git);
}

std::optional<std::string> cameWithRepository(const Context& ctx, const std::string& workspaceRoot,
                                              std::span<const std::string_view> relatives, const GitRunner& git) {
  if (relatives.empty()) return std::nullopt;
  std::vector<std::string> folders;
  for (std::string_view relative : relatives) {
    for (std::string& folder : foldersOnTheWay(relative)) {
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    }
  }
  // A checked-out submodule, or a repository cloned inside the workspace: the
  // superproject's git lists nothing below it, so it is seen on disk first.
  for (const std::string& folder : folders) {
    if (holdsGitEntry(path::join({workspaceRoot, folder}))) return folder + " holds a repository of its own";
  }
  if (!inARepository(workspaceRoot)) return std::nullopt;
  const std::string first(relatives.front());
  std::vector<std::string> files(relatives.begin(), relatives.end());
  // Tracked in the index, or in HEAD though no longer in the index; a repository
  // without a HEAD yet is asked about its index alone.
  std::optional<Error> failure;
  bool answered = false;
  for (std::vector<std::string> args : {std::vector<std::string>{"--literal-pathspecs", "ls-files", "-z", "--with-tree=HEAD", "--"},
                                        std::vector<std::string>{"--literal-pathspecs", "ls-files", "-z", "--"}}) {
    args.insert(args.end(), files.begin(), files.end());
    auto run = git(ctx, GitCommand{.dir = workspaceRoot, .args = args}, nullptr);
    if (!run) {
      failure = run.error();
      continue;
    }
    if (!run->out.empty()) {
      const std::vector<std::string> listed = splitNul(run->out);
      if (std::find(listed.begin(), listed.end(), first) != listed.end() || listed.front().empty()) return "git tracks it";
      return "git tracks " + listed.front();
    }
    answered = true;
    break;
  }
  if (!answered) return "git could not tell whether it tracks it: " + failure->text();
  // A submodule that is not checked out leaves an empty folder, but its entry in the
  // index says what the folder is. So does a link git tracks in a folder's place: git
  // lists nothing below a link, yet the files it leads to are the repository's.
  if (!folders.empty()) {
    std::vector<std::string> args = {"--literal-pathspecs", "ls-files", "-z", "--stage", "--"};
    args.insert(args.end(), folders.begin(), folders.end());
    auto run = git(ctx, GitCommand{.dir = workspaceRoot, .args = args}, nullptr);
    if (!run) return "git could not tell whether " + folders.front() + " is a submodule: " + run.error().text();
    for (const std::string& entry : splitNul(run->out)) {
      // "MODE OBJECT STAGE\tPATH"; a submodule's mode is 160000, a link's 120000.
      size_t tab = entry.find('\t');
      const bool submodule = hasPrefix(entry, "160000 ");
      if (tab == std::string::npos || (!submodule && !hasPrefix(entry, "120000 "))) continue;
      const std::string at = entry.substr(tab + 1);
      for (const std::string& folder : folders) {
        if (at == folder) return folder + (submodule ? " is a submodule" : " is a link git tracks");
      }
    }
  }
  return std::nullopt;
}

}  // namespace rerev::git
