/*
 * Rewrites a file path against a workspace root by its text alone, so neither has to exist.
 */
#include "git/git_path.h"

#include "common/path.h"
#include "common/text.h"

namespace rerev::git {

std::string normalizeGitPath(std::string_view filePath, std::string_view workspaceRoot) {
  std::string cleaned = path::clean(filePath);
  std::string out = cleaned;
  if (path::isAbs(cleaned)) {
    auto relative = path::rel(path::clean(workspaceRoot), cleaned);
    if (relative) {
      const std::string& r = *relative;
      // The slash in the prefix keeps a name such as "..notes" inside the root.
      bool outside = r == ".." || hasPrefix(r, "../");
      out = outside ? cleaned : r;
    }
  }
  return replaceAll(out, "\\", "/");
}

}  // namespace rerev::git
