#pragma once
// Making auto-stashes in test repositories.
#include <filesystem>
#include <string>
#include <vector>

#include "support/git_repo.h"

namespace rerev::markers::testing {

// Writes a working-tree file with an mtime unlike the one git last saw, so that git
// notices the change even when size and second match what it has (a racily clean
// entry would make "stash push" find nothing to save).
inline void writeChanged(const rerev::testing::GitRepo& repo, const std::string& relative,
                         const std::string& content) {
  repo.write(relative, content);
  auto p = std::filesystem::path(repo.path(relative));
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) - std::chrono::seconds(30));
}

// Stashes every change under `message`.
inline void stashAs(const rerev::testing::GitRepo& repo, const std::string& message, bool untracked = false) {
  std::vector<std::string> args{"stash", "push", "-q"};
  if (untracked) args.push_back("--include-untracked");
  args.insert(args.end(), {"-m", message});
  repo.git(args);
}

}  // namespace rerev::markers::testing
