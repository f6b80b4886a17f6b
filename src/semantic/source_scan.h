#pragma once
// The reading side of the analysis: the walk over a workspace's TypeScript and
// JavaScript sources and the resolution of their relative imports.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "semantic/source_parse.h"

namespace rerev::semantic {

class ParseCache;

// One scanned source file.
struct SemanticFile {
  std::string path;  // relative to the workspace root, normalised
  std::string hash;  // semanticHash of the whole content
  std::vector<std::string> imports;  // resolved workspace-relative paths, sorted, unique
  std::vector<SemanticExport> exports;
};

// Whether a candidate path is a file (not a folder), asked once per path in a run.
class FileProbe {
 public:
  bool isFile(const std::string& path);

 private:
  std::unordered_map<std::string, bool> known_;
};

// A name ending in .ts, .tsx, .js or .jsx, in any letter case.
bool semanticSourceFile(std::string_view name);

// The workspace paths that the relative specifiers of the file at `relativePath`
// resolve to (the specifier itself, with a source extension, or its index file).
std::vector<std::string> semanticResolveImports(const std::string& workspaceRoot, const std::string& relativePath,
                                                const std::vector<std::string>& specifiers,
                                                FileProbe* probe = nullptr);

// Every source file below the root, in path order. Dependency and build folders are
// not entered, links to folders are not followed, and an entry that is not a regular
// file once followed (a dangling link such as an editor's lock file) is passed over.
// `cache` may serve the parse of texts an earlier run has seen.
Result<std::vector<SemanticFile>> semanticCollectFiles(const std::string& workspaceRoot, ParseCache* cache = nullptr);

}  // namespace rerev::semantic
