#pragma once
// The reading side of the analysis: the walk over a workspace's TypeScript and
// JavaScript sources and the resolution of their relative imports.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/file_ops.h"
#include "common/workspace_write.h"
#include "semantic/parse_cache.h"
#include "semantic/scan_memory.h"
#include "semantic/semantic_records.h"
#include "semantic/source_parse.h"

namespace rerev::semantic {

// One scanned source file.
struct SemanticFile {
  std::string path;  // relative to the workspace root, normalised
  std::vector<std::string> imports;  // resolved workspace-relative paths, sorted, unique
  std::shared_ptr<const ParsedSource> parsed;  // the hash, specifiers and exports of its text

  const std::string& hash() const { return parsed->hash; }
  const std::vector<SemanticExport>& exports() const { return parsed->exports; }
};

// What one run has learnt about the file system while resolving imports: whether a
// candidate path is a file, and what a specifier resolves to from a folder. Files of
// one folder import much the same modules, so most look-ups are answered from here.
// A candidate in a folder the walk listed is answered from that listing; any other
// (outside the walk, through a link) takes a status call.
class ImportResolver {
 public:
  explicit ImportResolver(std::string workspaceRoot, const FolderListings* listings = nullptr);
  // What a specifier resolved to: a workspace path, or "" for none.
  struct Resolution {
    std::string path;
    bool fromListings = true;  // decided without a status call
  };
  // What the specifiers of a file in `baseFolder` resolve to.
  class Folder {
   public:
    const Resolution& resolve(const std::string& specifier);

   private:
    friend class ImportResolver;
    Folder(ImportResolver& resolver, const std::string& base, std::unordered_map<std::string, Resolution>& known)
        : resolver_(resolver), base_(base), known_(known) {}
    ImportResolver& resolver_;
    const std::string& base_;
    std::unordered_map<std::string, Resolution>& known_;
  };
  Folder folder(const std::string& baseFolder);
  const std::string& root() const { return root_; }

 private:
  // Whether `path` (clean) names something that is not a folder; `fromListings` is
  // cleared when the answer took a status call.
  bool isFile(const std::string& path, bool& fromListings);
  // Whether the listings show that `folder` (clean) does not exist as a folder.
  bool folderAbsent(std::string_view folder) const;
  std::string relative(const std::string& full) const;

  std::string root_;
  std::string cleanRootSlash_;  // the cleaned root and "/", for the common in-root case
  const FolderListings* listings_;
  std::unordered_map<std::string, bool> statted_;
  // folder -> specifier -> resolution
  std::unordered_map<std::string, std::unordered_map<std::string, Resolution>> resolved_;
};

// A name ending in .ts, .tsx, .js or .jsx, in any letter case.
bool semanticSourceFile(std::string_view name);

// The workspace paths that the relative specifiers of the file at `relativePath`
// resolve to (the specifier itself, with a source extension, or its index file; failing
// those, a ".js", ".jsx", ".mjs" or ".cjs" specifier's stem with the TypeScript
// extensions that compile to it).
std::vector<std::string> semanticResolveImports(const std::string& workspaceRoot, const std::string& relativePath,
                                                const std::vector<std::string>& specifiers,
                                                ImportResolver* resolver = nullptr, bool* fromListings = nullptr);

// How a scan reads the workspace: the entries of a folder the walk holds open (its
// path() the root and the folder's relative path joined), and the text of a source.
// A source is `relative` below the workspace root held open for the scan (`path`: the
// root and `relative` joined, as errors name it), read as fs::readWorkspaceFileIn reads
// it; with no root, the workspace is that single file, read at `path` where it leads.
// `readSource` is called from several threads at once.
struct SourceReader {
  std::function<Result<std::vector<fs::DirEntry>>(const fs::WorkspaceFolder& folder)> listFolder;
  std::function<Result<std::string>(const fs::WorkspaceFolder* root, const std::string& relative,
                                    const std::string& path)>
      readSource;
};
// The file system: fs::readDirAt, and fs::readWorkspaceFileIn or fs::readRegularFile.
const SourceReader& fileSystemSourceReader();

// The most source files one scan takes. A large monorepo's own sources are some tens
// of thousands; past this a scan would hold gigabytes and outlast its call.
inline constexpr size_t kMaxScannedFiles = 50000;

// What one scan may take: the call's context, looked at as the scan goes (a scan it
// ends fails with its error and takes nothing), and the most source files it reads.
struct ScanLimits {
  Context ctx;
  size_t maxFiles = kMaxScannedFiles;
};

// What a scan found, and where it stopped short of the workspace when it did.
struct SemanticScan {
  std::vector<SemanticFile> files;
  std::optional<SemanticScanStop> stoppedShort;
};

// Every source file below the root, in path order. Dependency and build folders are
// not entered, links to folders are not followed, and an entry that is not a regular
// file once followed (a dangling link such as an editor's lock file) is passed over.
// The walk holds the root open and opens each folder from the one above it, never
// through a link, and every source is read below the held root, so a folder swapped
// for a link during the scan is passed over or read where it stays inside; what lies
// outside is never listed or read. `cache` may serve the parse of texts an earlier run
// has seen; `memory`, when given, serves what the previous scan of the same root learnt
// and is replaced by what this scan learnt (a scan that fails leaves it as it was).
// Folders and sources are read through `reader`; the kinds of entries and where links
// lead are looked up directly. The walk goes in path order and takes the first
// `limits.maxFiles` source entries; the first it leaves out is named in `stoppedShort`.
Result<SemanticScan> semanticCollectFiles(const ScanLimits& limits, const std::string& workspaceRoot,
                                          ParseCache* cache = nullptr, ScanMemory* memory = nullptr,
                                          const SourceReader& reader = fileSystemSourceReader());

}  // namespace rerev::semantic
