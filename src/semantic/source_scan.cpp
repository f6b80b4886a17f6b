#include "semantic/source_scan.h"

#include <algorithm>
#include <array>

#include "common/file_ops.h"
#include "common/path.h"
#include "common/text.h"
#include "semantic/parse_cache.h"
#include "semantic/semantic_helpers.h"

namespace rerev::semantic {
namespace {

constexpr std::array<std::string_view, 12> kSkippedFolders = {
    "out",   ".git",   ".turbo",  ".stress",      ".tmp-tests",     "node_modules",
    "dist",  ".next",  ".venv",   "build",        ".tmp_cli_tests", ".tmp_runner_tests"};

bool skippedFolder(std::string_view name) {
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

std::string childPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct Walk {
  std::string root;
  ParseCache* cache = nullptr;
  FileProbe probe;
  std::vector<SemanticFile> files;

  Status readSource(const std::string& full, const std::string& relative) {
    // Only what is a regular file once links are followed is read: a dangling link
    // or a link to a folder under a source name is not a source file.
    auto info = fs::stat(full);
    if (!info || info->type != fs::FileType::kRegular) return ok();
    auto content = fs::readFile(full);
    if (!content) return fail(content.error());
    SemanticFile f;
    f.path = normalizeSemanticPath(relative);
    f.hash = semanticHash(*content);
    if (cache != nullptr) {
      auto parsed = cache->parse(f.hash, *content);
      f.imports = semanticResolveImports(root, relative, parsed->specifiers, &probe);
      f.exports = parsed->exports;
    } else {
      f.imports = semanticResolveImports(root, relative, semanticParseImports(*content), &probe);
      f.exports = semanticParseExports(*content);
    }
    files.push_back(std::move(f));
    return ok();
  }

  Status walkFolder(const std::string& full, const std::string& relative) {
    auto entries = fs::readDir(full);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
      std::string childFull = childPath(full, e.name);
      std::string childRel = relative.empty() ? e.name : relative + "/" + e.name;
      if (e.isDir()) {
        if (skippedFolder(e.name)) continue;
        if (auto st = walkFolder(childFull, childRel); !st) return st;
        continue;
      }
      if (!semanticSourceFile(e.name)) continue;
      if (auto st = readSource(childFull, childRel); !st) return st;
    }
    return ok();
  }
};

}  // namespace

bool FileProbe::isFile(const std::string& path) {
  if (auto it = known_.find(path); it != known_.end()) return it->second;
  auto info = fs::stat(path);
  bool file = info.has_value() && !info->isDir();
  known_.emplace(path, file);
  return file;
}

bool semanticSourceFile(std::string_view name) {
  std::string lower = toLower(name);
  return hasSuffix(lower, ".ts") || hasSuffix(lower, ".tsx") || hasSuffix(lower, ".js") || hasSuffix(lower, ".jsx");
}

std::vector<std::string> semanticResolveImports(const std::string& workspaceRoot, const std::string& relativePath,
                                                const std::vector<std::string>& specifiers, FileProbe* probe) {
  FileProbe local;
  FileProbe& files = probe != nullptr ? *probe : local;
  const std::string base = path::dir(path::join({workspaceRoot, relativePath}));
  static constexpr std::array<std::string_view, 4> kExtensions = {".ts", ".tsx", ".js", ".jsx"};
  static constexpr std::array<std::string_view, 4> kIndexFiles = {"index.ts", "index.tsx", "index.js", "index.jsx"};
  std::vector<std::string> resolved;
  for (const auto& spec : specifiers) {
    if (spec.empty() || spec.front() != '.') continue;
    std::vector<std::string> candidates;
    candidates.reserve(9);
    candidates.push_back(spec);
    for (auto ext : kExtensions) candidates.push_back(spec + std::string(ext));
    for (auto index : kIndexFiles) candidates.push_back(spec + "/" + std::string(index));
    for (const auto& candidate : candidates) {
      std::string full = path::join({base, candidate});
      if (!files.isFile(full)) continue;
      auto rel = path::rel(workspaceRoot, full);
      if (rel) resolved.push_back(normalizeSemanticPath(*rel));
      break;
    }
  }
  return uniqueStrings(resolved);
}

Result<std::vector<SemanticFile>> semanticCollectFiles(const std::string& workspaceRoot, ParseCache* cache) {
  Walk walk;
  walk.root = workspaceRoot;
  walk.cache = cache;
  auto info = fs::lstat(workspaceRoot);
  if (!info) return fail(info.error());
  bool folder = info->isDir();
  if (info->isSymlink()) {
    // A workspace reached through a link is still that workspace.
    auto target = fs::stat(workspaceRoot);
    folder = target.has_value() && target->isDir();
  }
  if (folder) {
    if (skippedFolder(path::base(workspaceRoot))) return std::vector<SemanticFile>{};
    if (auto st = walk.walkFolder(workspaceRoot, ""); !st) return fail(st.error());
  } else if (semanticSourceFile(path::base(workspaceRoot))) {
    if (auto st = walk.readSource(workspaceRoot, "."); !st) return fail(st.error());
  }
  std::sort(walk.files.begin(), walk.files.end(),
            [](const SemanticFile& a, const SemanticFile& b) { return a.path < b.path; });
  return std::move(walk.files);
}

}  // namespace rerev::semantic
