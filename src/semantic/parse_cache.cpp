#include "semantic/parse_cache.h"

namespace rerev::semantic {

std::shared_ptr<const ParsedSource> ParseCache::parse(const std::string& hash, std::string_view content) {
  if (auto it = current_.find(hash); it != current_.end()) return it->second;
  std::shared_ptr<const ParsedSource> entry;
  if (auto it = previous_.find(hash); it != previous_.end()) {
    entry = it->second;
  } else {
    auto fresh = std::make_shared<ParsedSource>();
    fresh->specifiers = semanticParseImports(content);
    fresh->exports = semanticParseExports(content);
    entry = std::move(fresh);
  }
  current_.emplace(hash, entry);
  return entry;
}

void ParseCache::finishRun() {
  previous_ = std::move(current_);
  current_.clear();
}

}  // namespace rerev::semantic
