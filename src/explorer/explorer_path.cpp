/*
 * Turns the paths a caller sends into one normal form, relative to the workspace root and with ""
 * for the root itself, and builds cache keys and absolute paths from it. The helpers that compare
 * or resolve paths normalise their input themselves, but explorerCacheKey() takes its path as
 * given, so callers normalise first. All of this works on text alone and never touches the disk.
 */
#include "explorer/explorer_path.h"

#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"

namespace rerev::explorer {

std::string normalizeExplorerPath(std::string_view p) {
  std::string s = replaceAll(trimSpace(p), "\\", "/");
  if (s.size() > 1 && hasPrefix(s, "./")) s.erase(0, 2);
  if (hasPrefix(s, "/")) s.erase(0, 1);
  // Slash-separated cleaning; on this platform filepath's rules are path's rules.
  std::string cleaned = path::clean("/" + s);
  if (cleaned == "/" || cleaned == ".") return "";
  return cleaned.substr(1);
}

std::string explorerParentPath(std::string_view p) {
  std::string n = normalizeExplorerPath(p);
  size_t slash = n.rfind('/');
  // A top-level name has the root as its parent, and so does the root itself.
  if (slash == std::string::npos) return "";
  return n.substr(0, slash);
}

bool isExplorerPathWithin(std::string_view base, std::string_view target) {
  std::string b = normalizeExplorerPath(base);
  std::string t = normalizeExplorerPath(target);
  if (b.empty() || t == b) return true;
  // The slash test keeps siblings apart: "src2/a" starts with "src" but is not within it. The
  // length is compared first, so the index stays in range.
  return t.size() > b.size() && hasPrefix(t, b) && t[b.size()] == '/';
}

std::string explorerCacheKey(std::string_view workspaceRoot, std::string_view normalizedPath) {
  std::string key;
  key.reserve(workspaceRoot.size() + 1 + normalizedPath.size());
  // A NUL cannot occur in a file path, so the key splits in just one way and two different pairs
  // cannot share a key.
  key.append(workspaceRoot).push_back('\0');
  key.append(normalizedPath);
  return key;
}

std::pair<std::string, std::string> parseExplorerCacheKey(std::string_view key) {
  size_t nul = key.find('\0');
  if (nul == std::string_view::npos) return {std::string(key), ""};
  return {std::string(key.substr(0, nul)), std::string(key.substr(nul + 1))};
}

Result<std::string> resolveExplorerAbsolutePath(std::string_view workspaceRoot, std::string_view relativePath) {
  if (isBlank(workspaceRoot)) return fail("workspaceRoot is required");
  std::string root = path::clean(workspaceRoot);
  std::string joined = path::join({root, normalizeExplorerPath(relativePath)});
  REREV_ASSIGN_OR_RETURN(auto rel, path::rel(root, joined));
  // Compares whole leading parts, so a name such as "..a" is not taken for a step upwards.
  if (rel == ".." || hasPrefix(rel, "../")) return fail("path escapes workspace root");
  return joined;
}

}  // namespace rerev::explorer
