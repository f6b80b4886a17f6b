#pragma once
// What parsing one source text gives, kept by the text's hash from one run to the
// next, so that a run over a mostly unchanged tree parses only the files that changed.
// Parsing depends on the text alone, so an entry serves any workspace.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "semantic/source_parse.h"

namespace rerev::semantic {

struct ParsedSource {
  std::string hash;  // semanticHash of the text
  std::vector<std::string> specifiers;
  std::vector<SemanticExport> exports;
};

// Parses a text whose hash is known.
std::shared_ptr<const ParsedSource> parseSource(std::string hash, std::string_view content);

class ParseCache {
 public:
  // The parse of the text with `hash`, parsing `content` when no run has seen it.
  std::shared_ptr<const ParsedSource> parse(const std::string& hash, std::string_view content);
  // Keeps only the entries the finished run used, so the cache never outgrows one
  // workspace's sources.
  void finishRun();

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<const ParsedSource>>;
  Map previous_;
  Map current_;
};

}  // namespace rerev::semantic
