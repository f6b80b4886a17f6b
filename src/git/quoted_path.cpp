/*
 * Decodes one quoted token in a single pass from left to right and gives back either the whole
 * name or nothing.
 */
#include "git/quoted_path.h"

namespace rerev::git {

std::optional<std::string> unquoteGitPath(std::string_view text, size_t* consumed) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      // `i` is the index of the closing quote, so for "ab" in quotes it is 3 and the length
      // reported is 4.
      if (consumed != nullptr) *consumed = i + 1;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    char e = text[i];
    switch (e) {
      case 'a': out.push_back('\a'); ++i; continue;
      case 'b': out.push_back('\b'); ++i; continue;
      case 'f': out.push_back('\f'); ++i; continue;
      case 'n': out.push_back('\n'); ++i; continue;
      case 'r': out.push_back('\r'); ++i; continue;
      case 't': out.push_back('\t'); ++i; continue;
      case 'v': out.push_back('\v'); ++i; continue;
      case '\\': out.push_back('\\'); ++i; continue;
      case '"': out.push_back('"'); ++i; continue;
      default: break;
    }
    // Three octal digits, the first 0 to 3: one byte.
    if (e < '0' || e > '3' || i + 2 >= text.size()) return std::nullopt;
    // A first digit of at most 3 keeps the value within a byte: \303 gives 3, then 24, then 195,
    // and \377 gives 255.
    int value = 0;
    for (int k = 0; k < 3; ++k) {
      char d = text[i + k];
      if (d < '0' || d > '7') return std::nullopt;
      value = value * 8 + (d - '0');
    }
    out.push_back(static_cast<char>(value));
    i += 3;
  }
  // The text ended before a closing quote; `consumed` has not been written.
  return std::nullopt;
}

}  // namespace rerev::git
