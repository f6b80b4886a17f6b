#pragma once
// Reading the imports and exports of one TypeScript or JavaScript source text with the
// seven patterns of the analysis (compiled once, shared by every call).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rerev::semantic {

// One exported declaration of a file.
struct SemanticExport {
  std::string key;   // kind and name joined by "#": "function#run", "default#default"
  std::string name;  // "default" for a default export
  std::string hash;  // semanticHash of the signature text
  int64_t line = 0;  // 1-based
};

// The specifiers of import, re-export, require and dynamic import forms, each as
// written, without repeats, in byte order.
std::vector<std::string> semanticParseImports(std::string_view content);
// The exports in the order of their lines; a line gives at most one.
std::vector<SemanticExport> semanticParseExports(std::string_view content);

}  // namespace rerev::semantic
