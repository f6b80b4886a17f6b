#include "semantic/source_scan.h"

#include <algorithm>
#include <array>
#include <optional>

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
  ImportResolver resolver;
  explicit Walk(const std::string& r) : root(r), resolver(r) {}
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
    std::string hash = semanticHash(*content);
    f.parsed = cache != nullptr ? cache->parse(hash, *content) : parseSource(std::move(hash), *content);
    f.imports = semanticResolveImports(root, relative, f.parsed->specifiers, &resolver);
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

ImportResolver::ImportResolver(std::string workspaceRoot) : root_(std::move(workspaceRoot)) {
  std::string clean = path::clean(root_);
  if (path::isAbs(clean) && clean != "/") cleanRootSlash_ = clean + "/";
}

bool ImportResolver::isFile(const std::string& p) {
  if (auto it = files_.find(p); it != files_.end()) return it->second;
  // A status that cannot be read counts as missing.
  auto info = fs::stat(p);
  bool file = info.has_value() && !info->isDir();
  files_.emplace(p, file);
  return file;
}

std::string ImportResolver::relative(const std::string& full) const {
  // A clean path below the clean root is relative by dropping the root; anything else
  // takes the general rule (a path outside keeps its "../" form).
  if (!cleanRootSlash_.empty() && full.starts_with(cleanRootSlash_)) {
    return normalizeSemanticPath(std::string_view(full).substr(cleanRootSlash_.size()));
  }
  auto rel = path::rel(root_, full);
  return rel ? normalizeSemanticPath(*rel) : std::string();
}

ImportResolver::Folder ImportResolver::folder(const std::string& baseFolder) {
  auto it = resolved_.try_emplace(baseFolder).first;
  return Folder(*this, it->first, it->second);
}

const std::string& ImportResolver::Folder::resolve(const std::string& specifier) {
  auto [it, fresh] = known_.try_emplace(specifier);
  if (!fresh) return it->second;
  static constexpr std::array<std::string_view, 4> kExtensions = {".ts", ".tsx", ".js", ".jsx"};
  static constexpr std::array<std::string_view, 4> kIndexFiles = {"index.ts", "index.tsx", "index.js", "index.jsx"};
  // The candidates in order: the specifier, with each extension, then its index files.
  std::string candidate;
  for (int i = 0; i < 9; ++i) {
    candidate = specifier;
    if (i >= 1 && i <= 4) candidate += kExtensions[i - 1];
    if (i >= 5) candidate.append("/").append(kIndexFiles[i - 5]);
    std::string full = path::join({base_, candidate});
    if (!resolver_.isFile(full)) continue;
    it->second = resolver_.relative(full);
    break;
  }
  return it->second;
}

bool semanticSourceFile(std::string_view name) {
  std::string lower = toLower(name);
  return hasSuffix(lower, ".ts") || hasSuffix(lower, ".tsx") || hasSuffix(lower, ".js") || hasSuffix(lower, ".jsx");
}

std::vector<std::string> semanticResolveImports(const std::string& workspaceRoot, const std::string& relativePath,
                                                const std::vector<std::string>& specifiers, ImportResolver* resolver) {
  std::optional<ImportResolver> local;
  if (resolver == nullptr || resolver->root() != workspaceRoot) resolver = &local.emplace(workspaceRoot);
  auto folder = resolver->folder(path::dir(path::join({workspaceRoot, relativePath})));
  std::vector<const std::string*> resolved;
  resolved.reserve(specifiers.size());
  bool normal = true;
  for (const auto& importPath : specifiers) {
    if (importPath.empty() || importPath.front() != '.') continue;
    const std::string& target = folder.resolve(importPath);
    if (target.empty()) continue;
    resolved.push_back(&target);
    normal = normal && isNormalSemanticPath(target);
  }
  if (!normal) {
    std::vector<std::string> copies;
    for (const auto* r : resolved) copies.push_back(*r);
    return uniqueStrings(copies);
  }
  // Already in their normal form: sorting and dropping repeats is the list rule.
  std::sort(resolved.begin(), resolved.end(), [](const auto* a, const auto* b) { return *a < *b; });
  std::vector<std::string> out;
  out.reserve(resolved.size());
  for (const auto* r : resolved) {
    if (out.empty() || out.back() != *r) out.push_back(*r);
  }
  return out;
}

Result<std::vector<SemanticFile>> semanticCollectFiles(const std::string& workspaceRoot, ParseCache* cache) {
  Walk walk(workspaceRoot);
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
