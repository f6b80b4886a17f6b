#pragma once
// Relative explorer paths: "/" separated, no leading or trailing "/", "" for the
// workspace root; and the keys of the explorer caches.
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace rerev::explorer {

// Trimmed, backslashes made "/", one leading "./" and one leading "/" removed, then
// cleaned as a path rooted at "/" ("." and ".." parts resolved without climbing above
// the root, repeated "/" collapsed); the root comes out as "".
std::string normalizeExplorerPath(std::string_view p);

// The normalised path's directory part; "" for the root and for top-level names.
std::string explorerParentPath(std::string_view p);

// Both normalised: true when `base` is the root, equals `target`, or is an ancestor.
bool isExplorerPathWithin(std::string_view base, std::string_view target);

// The cache key: the workspace root exactly as given, a NUL byte, the normalised path.
std::string explorerCacheKey(std::string_view workspaceRoot, std::string_view normalizedPath);
// Splits a key at its first NUL; a key without NUL is all workspace root.
std::pair<std::string, std::string> parseExplorerCacheKey(std::string_view key);

// The absolute path of a relative path inside the workspace root. Errors:
// "workspaceRoot is required" for a blank root, "path escapes workspace root".
Result<std::string> resolveExplorerAbsolutePath(std::string_view workspaceRoot, std::string_view relativePath);

}  // namespace rerev::explorer
