#pragma once
// Git's C-style quoting of path names in its output ("a/t\303\251st \"x\".txt" in double
// quotes), as git writes it for names with quotes, backslashes or control characters,
// and for non-ASCII names unless core.quotePath is false.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rerev::git {

// The name a quoted token at the start of `text` stands for. `text` must begin with a
// double quote; the token ends at the matching unescaped quote, and `consumed` (when
// given) receives its length with both quotes. nullopt for an unterminated token or
// an escape git never writes.
std::optional<std::string> unquoteGitPath(std::string_view text, size_t* consumed = nullptr);

}  // namespace rerev::git
