/*
 * Keeps parses in two generations, the running run's and the one before. A hit in the older map is
 * carried into the current one, so finishRun, called once after each run, drops whatever that run
 * did not ask for.
 */
#include "semantic/parse_cache.h"

namespace rerev::semantic {

std::shared_ptr<const ParsedSource> parseSource(std::string hash, std::string_view content) {
  auto parsed = std::make_shared<ParsedSource>();
  parsed->hash = std::move(hash);
  parsed->specifiers = semanticParseImports(content);
  parsed->exports = semanticParseExports(content);
  return parsed;
}

std::shared_ptr<const ParsedSource> ParseCache::parse(const std::string& hash, std::string_view content) {
  if (auto it = current_.find(hash); it != current_.end()) return it->second;
  std::shared_ptr<const ParsedSource> entry;
  if (auto it = previous_.find(hash); it != previous_.end()) {
    entry = it->second;
  } else {
    entry = parseSource(hash, content);
  }
  current_.emplace(hash, entry);
  return entry;
}

void ParseCache::finishRun() {
  previous_ = std::move(current_);
  // A moved-from map is not guaranteed to be empty.
  current_.clear();
}

}  // namespace rerev::semantic
