#pragma once
// The path rule for handing a request's file path to git.
#include <string>
#include <string_view>

namespace rerev::git {

// Cleans both lexically; a relative path stays as cleaned; an absolute path inside
// the root becomes root-relative ("." for the root itself), one outside it (or one
// that cannot be made relative) stays absolute; backslashes become "/".
std::string normalizeGitPath(std::string_view filePath, std::string_view workspaceRoot);

}  // namespace rerev::git
