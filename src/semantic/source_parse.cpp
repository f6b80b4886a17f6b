#include "semantic/source_parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "semantic/semantic_helpers.h"

namespace rerev::semantic {
namespace {

// The patterns only name ASCII characters, and every class that can meet other
// characters is negated, so matching byte by byte (Latin-1) finds exactly what
// matching by UTF-8 characters finds, and bytes that are not valid UTF-8 still match
// the negated classes as the replacement character would.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct SourcePatterns {
  RE2 fromImport{R"((?m)(?:import|export)\s+[^;]*?\sfrom\s+['"]([^'"]+)['"])", patternOptions()};
  RE2 require{R"((?m)require\(\s*['"]([^'"]+)['"]\s*\))", patternOptions()};
  RE2 dynamicImport{R"((?m)import\(\s*['"]([^'"]+)['"]\s*\))", patternOptions()};
  RE2 exportFunction{R"((?m)^export\s+(?:async\s+)?function\s+([A-Za-z0-9_$]+)\s*\(([^)]*)\))", patternOptions()};
  RE2 exportValue{R"((?m)^export\s+(?:const|let|var)\s+([A-Za-z0-9_$]+)(\s*:\s*[^=\n]+)?)", patternOptions()};
  RE2 exportType{R"((?m)^export\s+(?:type|interface|class|enum)\s+([A-Za-z0-9_$]+)([^{=\n]*))", patternOptions()};
  RE2 exportDefault{R"((?m)^export\s+default\s+)", patternOptions()};
};

const SourcePatterns& patterns() {
  static const SourcePatterns compiled;
  return compiled;
}

// Every first group of the non-overlapping matches, left to right.
void collectFirstGroups(const RE2& re, std::string_view content, std::vector<std::string>& out) {
  re2::StringPiece text(content.data(), content.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    out.emplace_back(groups[1].data(), groups[1].size());
    size_t end = static_cast<size_t>(groups[0].data() + groups[0].size() - text.data());
    pos = end > pos ? end : pos + 1;
  }
}

std::string groupText(const re2::StringPiece& g) { return std::string(g.data(), g.size()); }

}  // namespace

std::vector<std::string> semanticParseImports(std::string_view content) {
  const auto& p = patterns();
  std::vector<std::string> importPaths;
  // Each pattern needs its keyword; a text without it cannot match, and skipping the
  // search keeps plain files cheap.
  if (content.find("from") != std::string_view::npos) collectFirstGroups(p.fromImport, content, importPaths);
  if (content.find("require(") != std::string_view::npos) collectFirstGroups(p.require, content, importPaths);
  if (content.find("import(") != std::string_view::npos) collectFirstGroups(p.dynamicImport, content, importPaths);
  std::sort(importPaths.begin(), importPaths.end());
  importPaths.erase(std::unique(importPaths.begin(), importPaths.end()), importPaths.end());
  return importPaths;
}

std::vector<SemanticExport> semanticParseExports(std::string_view content) {
  const auto& p = patterns();
  std::vector<SemanticExport> out;
  int64_t lineNo = 0;
  size_t start = 0;
  while (true) {
    size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    ++lineNo;
    // Every pattern begins at the start of the line with "export".
    if (line.starts_with("export")) {
      re2::StringPiece text(line.data(), line.size());
      re2::StringPiece g[3];
      SemanticExport e;
      bool found = false;
      std::string signature;
      if (p.exportFunction.Match(text, 0, text.size(), RE2::UNANCHORED, g, 3)) {
        e.name = groupText(g[1]);
        e.key = "function#" + e.name;
        signature = trimSpace(std::string_view(g[2].data(), g[2].size()));
        found = true;
      } else if (p.exportValue.Match(text, 0, text.size(), RE2::UNANCHORED, g, 3)) {
        e.name = groupText(g[1]);
        e.key = "value#" + e.name;
        signature = trimSpace(std::string_view(g[2].data(), g[2].size()));
        found = true;
      } else if (p.exportType.Match(text, 0, text.size(), RE2::UNANCHORED, g, 3)) {
        e.name = groupText(g[1]);
        std::string_view kind = "type";
        if (line.find("interface ") != std::string_view::npos) {
          kind = "interface";
        } else if (line.find("class ") != std::string_view::npos) {
          kind = "class";
        } else if (line.find("enum ") != std::string_view::npos) {
          kind = "enum";
        }
        e.key = std::string(kind) + "#" + e.name;
        signature = trimSpace(std::string_view(g[2].data(), g[2].size()));
        found = true;
      } else if (p.exportDefault.Match(text, 0, text.size(), RE2::UNANCHORED, g, 1)) {
        e.name = "default";
        e.key = "default#default";
        signature = trimSpace(line);
        found = true;
      }
      if (found) {
        e.hash = semanticHash(signature);
        e.line = lineNo;
        out.push_back(std::move(e));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace rerev::semantic
