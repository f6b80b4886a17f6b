#include "semantic/source_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "common/file_ops.h"
#include "common/path.h"
#include "common/workspace_file.h"
#include "common/propagate.h"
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

// A source entry the walk found, read once the whole tree is listed.
struct Source {
  std::string full;
  std::string relative;
  bool regular = false;  // the entry itself is a regular file (no link to follow)
};

struct Walk {
  const SourceReader& reader;
  const ScanLimits& limits;
  std::vector<Source> sources;
  FolderListings listings;
  std::optional<SemanticScanStop> stop;  // set once the walk has as many sources as it may take

  // Takes one more source, unless the walk already has as many as it may: then the
  // walk stops, naming this one, the first it leaves out.
  void take(Source s) {
    if (sources.size() >= limits.maxFiles) {
      stop = SemanticScanStop{static_cast<int64_t>(limits.maxFiles), normalizeSemanticPath(s.relative)};
      return;
    }
    sources.push_back(std::move(s));
  }

  // Lists `folder`, held open, and walks the folders below it, each opened from its
  // parent's descriptor without following a link. Entries are walked in path order (a
  // folder's name followed by its "/"), so the sources come in path order and a walk
  // stopped at its bound has taken the first ones.
  Status walkFolder(const fs::WorkspaceFolder& folder, const std::string& relative) {
    REREV_RETURN_IF_ERROR(limits.ctx.check());
    REREV_ASSIGN_OR_RETURN(auto entries, reader.listFolder(folder));
    const std::string& full = folder.path();
    auto& listing = listings[path::clean(full)];
    listing.reserve(entries.size());
    std::vector<std::pair<std::string, const fs::DirEntry*>> order;
    order.reserve(entries.size());
    for (const auto& e : entries) {
      listing.emplace(e.name, e.type);
      order.emplace_back(e.isDir() ? e.name + "/" : e.name, &e);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, entry] : order) {
      if (stop) return ok();
      const fs::DirEntry& e = *entry;
      std::string childFull = childPath(full, e.name);
      std::string childRel = relative.empty() ? e.name : relative + "/" + e.name;
      if (e.isDir()) {
        if (skippedFolder(e.name)) continue;
        REREV_ASSIGN_OR_RETURN(auto child, fs::openChildFolder(folder, e.name, childFull));
        // A folder that a link (or a file) has taken the place of since the listing is
        // not entered, as no link to a folder is.
        if (!child) continue;
        REREV_RETURN_IF_ERROR(walkFolder(*child, childRel));
        continue;
      }
      if (!semanticSourceFile(e.name)) continue;
      take(Source{std::move(childFull), std::move(childRel), e.type == fs::FileType::kRegular});
    }
    return ok();
  }
};

// One source read and hashed. A text that the previous scan saw at the same path
// takes what that scan made of it, and its content is not kept.
struct Loaded {
  bool skipped = false;
  std::optional<Error> error;
  std::string path;
  std::string hash;
  std::string content;
  const ScanMemory::KnownFile* known = nullptr;
  std::vector<std::string> imports;  // a known file's, copied here by the reading thread
};

void load(const SourceReader& reader, const fs::WorkspaceFolder* root, const Source& s, const ScanMemory* previous,
          Loaded& out) {
  // Only what is a regular file once links are followed is read: a dangling link or a
  // link to a folder under a source name is not a source file. Where it leads is looked
  // up from the held root (its descriptor's name), never by the root's path again.
  if (!s.regular) {
    auto info = fs::stat(root != nullptr ? root->descriptorPath() + "/" + s.relative : s.full);
    if (!info || info->type != fs::FileType::kRegular) {
      out.skipped = true;
      return;
    }
  }
  // Every source is read below the held root, a link among them followed only inside
  // the workspace; the workspace that is a single file is read where it leads.
  auto content = reader.readSource(root, s.relative, s.full);
  if (!content) {
    // What is no regular file, or leads out of the workspace, is no source file (a FIFO
    // or a device put in a file's place meanwhile); a file that cannot be read fails the
    // scan.
    if (content.error().is(ErrorKind::kNotRegularFile) || content.error().is(ErrorKind::kOutsideWorkspace)) {
      out.skipped = true;
    } else {
      out.error = content.error();
    }
    return;
  }
  out.path = normalizeSemanticPath(s.relative);
  out.hash = semanticHash(*content);
  if (previous != nullptr) {
    if (auto it = previous->files.find(out.path); it != previous->files.end() && it->second.parsed->hash == out.hash) {
      out.known = &it->second;
      out.imports = *it->second.imports;
      return;
    }
  }
  out.content = std::move(*content);
}

// Reading and hashing, and copying what a known file resolved to, are most of a scan of
// a tree whose files are known; they need nothing shared, so a large tree is read by a
// few threads at once.
// A context that ends the scan stops the readers at their next file.
void loadAll(const Context& ctx, const SourceReader& reader, const fs::WorkspaceFolder* root,
             const std::vector<Source>& sources, const ScanMemory* previous, std::vector<Loaded>& loaded) {
  constexpr size_t kFilesPerThread = 256;
  constexpr size_t kMaxThreads = 4;
  loaded.resize(sources.size());
  size_t threads = std::min<size_t>({kMaxThreads, std::max(1u, std::thread::hardware_concurrency()),
                                     sources.size() / kFilesPerThread});
  if (threads <= 1) {
    for (size_t i = 0; i < sources.size() && !ctx.done(); ++i) load(reader, root, sources[i], previous, loaded[i]);
    return;
  }
  std::atomic<size_t> nextIndex{0};
  auto work = [&] {
    for (size_t i; (i = nextIndex.fetch_add(1, std::memory_order_relaxed)) < sources.size() && !ctx.done();) {
      load(reader, root, sources[i], previous, loaded[i]);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
}

// Parses and resolves what was loaded, in walk order.
struct Reader {
  const std::string& root;
  ParseCache* cache;
  ImportResolver resolver;
  ScanMemory next;
  std::vector<SemanticFile> files;

  Status add(Source& s, Loaded& l) {
    if (l.error) return fail(std::move(*l.error));
    if (l.skipped) return ok();
    SemanticFile f;
    f.path = std::move(l.path);
    if (l.known != nullptr) {
      f.parsed = l.known->parsed;
      f.imports = std::move(l.imports);
      next.files.insert_or_assign(f.path, *l.known);
      files.push_back(std::move(f));
      return ok();
    }
    f.parsed = cache != nullptr ? cache->parse(l.hash, l.content) : parseSource(std::move(l.hash), l.content);
    bool fromListings = true;
    f.imports = semanticResolveImports(root, s.relative, f.parsed->specifiers, &resolver, &fromListings);
    // An answer that took a status call may change without any listing changing: it
    // is not remembered.
    if (fromListings) {
      next.files.insert_or_assign(
          f.path, ScanMemory::KnownFile{f.parsed, std::make_shared<const std::vector<std::string>>(f.imports)});
    }
    files.push_back(std::move(f));
    return ok();
  }
};

}  // namespace

ImportResolver::ImportResolver(std::string workspaceRoot, const FolderListings* listings)
    : root_(std::move(workspaceRoot)), listings_(listings) {
  std::string clean = path::clean(root_);
  if (path::isAbs(clean) && clean != "/") cleanRootSlash_ = clean + "/";
}

namespace {

// The folder part and the name of a clean path, as path::dir and path::base give them.
std::pair<std::string_view, std::string_view> splitClean(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {".", p};
  return {slash == 0 ? std::string_view("/") : p.substr(0, slash), p.substr(slash + 1)};
}

}  // namespace

bool ImportResolver::folderAbsent(std::string_view folder) const {
  auto [parent, name] = splitClean(folder);
  if (name.empty() || name == "." || name == ".." || parent == folder) return false;
  if (auto listing = listings_->find(parent); listing != listings_->end()) {
    auto entry = listing->second.find(name);
    // Missing, or a file: nothing below it can be read. A folder the walk did not
    // enter, or a link, is not known.
    return entry == listing->second.end() || entry->second == fs::FileType::kRegular;
  }
  return folderAbsent(parent);
}

bool ImportResolver::isFile(const std::string& p, bool& fromListings) {
  if (listings_ != nullptr) {
    auto [folder, name] = splitClean(p);
    if (auto listing = listings_->find(folder); listing != listings_->end()) {
      auto entry = listing->second.find(name);
      if (entry == listing->second.end()) return false;
      if (entry->second == fs::FileType::kRegular) return true;
      if (entry->second == fs::FileType::kDirectory) return false;
      // A link (or an entry of unknown type): its target decides.
    } else if (folderAbsent(folder)) {
      return false;
    }
  }
  fromListings = false;
  if (auto it = statted_.find(p); it != statted_.end()) return it->second;
  // A status that cannot be read counts as missing, a name with a NUL byte (which the
  // file functions refuse) included.
  auto info = fs::stat(p);
  bool file = info.has_value() && !info->isDir();
  statted_.emplace(p, file);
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

const ImportResolver::Resolution& ImportResolver::Folder::resolve(const std::string& specifier) {
  auto [it, fresh] = known_.try_emplace(specifier);
  Resolution& r = it->second;
  if (!fresh) return r;
  static constexpr std::array<std::string_view, 4> kExtensions = {".ts", ".tsx", ".js", ".jsx"};
  static constexpr std::array<std::string_view, 4> kIndexFiles = {"index.ts", "index.tsx", "index.js", "index.jsx"};
  // The candidates in order: the specifier, with each extension, then its index files.
  std::string candidate;
  for (int i = 0; i < 9; ++i) {
    candidate = specifier;
    if (i >= 1 && i <= 4) candidate += kExtensions[i - 1];
    if (i >= 5) candidate.append("/").append(kIndexFiles[i - 5]);
    std::string full = path::join({base_, candidate});
    if (!resolver_.isFile(full, r.fromListings)) continue;
    r.path = resolver_.relative(full);
    return r;
  }
  // TypeScript written as ES modules names the emitted file ("./util.js" for util.ts):
  // the stem takes the TypeScript extensions that compile to the one written.
  struct Emitted {
    std::string_view written;
    std::array<std::string_view, 3> sources;
  };
  static constexpr std::array<Emitted, 4> kEmitted = {{
      {".js", {".ts", ".tsx", ".d.ts"}},
      {".jsx", {".tsx", ".ts", ".d.ts"}},
      {".mjs", {".mts", ".d.mts", ""}},
      {".cjs", {".cts", ".d.cts", ""}},
  }};
  for (const auto& e : kEmitted) {
    if (!specifier.ends_with(e.written)) continue;
    std::string_view stem = std::string_view(specifier).substr(0, specifier.size() - e.written.size());
    for (std::string_view source : e.sources) {
      if (source.empty()) break;
      candidate.assign(stem).append(source);
      std::string full = path::join({base_, candidate});
      if (!resolver_.isFile(full, r.fromListings)) continue;
      r.path = resolver_.relative(full);
      return r;
    }
    break;
  }
  return r;
}

bool semanticSourceFile(std::string_view name) {
  std::string lower = toLower(name);
  return hasSuffix(lower, ".ts") || hasSuffix(lower, ".tsx") || hasSuffix(lower, ".js") || hasSuffix(lower, ".jsx");
}

std::vector<std::string> semanticResolveImports(const std::string& workspaceRoot, const std::string& relativePath,
                                                const std::vector<std::string>& specifiers, ImportResolver* resolver,
                                                bool* fromListings) {
  std::optional<ImportResolver> local;
  if (resolver == nullptr || resolver->root() != workspaceRoot) resolver = &local.emplace(workspaceRoot);
  auto folder = resolver->folder(path::dir(path::join({workspaceRoot, relativePath})));
  std::vector<const std::string*> resolved;
  resolved.reserve(specifiers.size());
  bool normal = true;
  for (const auto& importPath : specifiers) {
    if (importPath.empty() || importPath.front() != '.') continue;
    const auto& resolution = folder.resolve(importPath);
    if (fromListings != nullptr && !resolution.fromListings) *fromListings = false;
    const std::string& target = resolution.path;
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

const SourceReader& fileSystemSourceReader() {
  static const SourceReader kFileSystem{
      [](const fs::WorkspaceFolder& folder) { return fs::readDirAt(folder.fd(), folder.path()); },
      [](const fs::WorkspaceFolder* root, const std::string& relative, const std::string& path) {
        return root != nullptr ? fs::readWorkspaceFileIn(*root, relative, path) : fs::readRegularFile(path);
      }};
  return kFileSystem;
}

Result<SemanticScan> semanticCollectFiles(const ScanLimits& limits, const std::string& workspaceRoot,
                                          ParseCache* cache, ScanMemory* memory, const SourceReader& reader) {
  REREV_RETURN_IF_ERROR(limits.ctx.check());
  Walk walk{reader, limits, {}, {}, std::nullopt};
  REREV_ASSIGN_OR_RETURN(auto info, fs::lstat(workspaceRoot));
  bool folder = info.isDir();
  if (info.isSymlink()) {
    // A workspace reached through a link is still that workspace.
    auto target = fs::stat(workspaceRoot);
    folder = target.has_value() && target->isDir();
  }
  // The root held for the whole scan: every folder and source is reached from it.
  std::optional<fs::WorkspaceFolder> root;
  if (folder) {
    if (skippedFolder(path::base(workspaceRoot))) return SemanticScan{};
    REREV_ASSIGN_OR_RETURN(auto opened, fs::openWorkspaceFolder(workspaceRoot, ""));
    root.emplace(std::move(opened));
    REREV_RETURN_IF_ERROR(walk.walkFolder(*root, ""));
  } else if (semanticSourceFile(path::base(workspaceRoot))) {
    walk.take(Source{workspaceRoot, ".", false});
  }

  std::string cleanRoot = path::clean(workspaceRoot);
  const ScanMemory* previous = nullptr;
  if (memory != nullptr && memory->root == cleanRoot && memory->listings == walk.listings) previous = memory;
  std::vector<Loaded> loaded;
  loadAll(limits.ctx, reader, root ? &*root : nullptr, walk.sources, previous, loaded);
  REREV_RETURN_IF_ERROR(limits.ctx.check());
  Reader parsed{workspaceRoot, cache, ImportResolver(workspaceRoot, &walk.listings), {}, {}};
  parsed.files.reserve(walk.sources.size());
  for (size_t i = 0; i < walk.sources.size(); ++i) {
    if (i % 256 == 0) REREV_RETURN_IF_ERROR(limits.ctx.check());
    // The first failure in walk order is the scan's.
    REREV_RETURN_IF_ERROR(parsed.add(walk.sources[i], loaded[i]));
  }
  std::sort(parsed.files.begin(), parsed.files.end(),
            [](const SemanticFile& a, const SemanticFile& b) { return a.path < b.path; });
  if (memory != nullptr) {
    parsed.next.root = std::move(cleanRoot);
    parsed.next.listings = std::move(walk.listings);
    *memory = std::move(parsed.next);
  }
  return SemanticScan{std::move(parsed.files), std::move(walk.stop)};
}

}  // namespace rerev::semantic
