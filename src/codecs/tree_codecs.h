#pragma once
// YAML and TOML to and from the generic tree of the structured resolvers.
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace rerev::codecs {

// Subtypes of the binary values that carry TOML dates and times.
enum class TomlTimeKind : uint8_t { kDate = 1, kTime = 2, kLocalDateTime = 3, kOffsetDateTime = 4 };

// One YAML document. Several documents, duplicate keys, aliases that expand past
// kMaxYamlNodes nodes or kMaxYamlExpandedBytes bytes beyond the text's own size, and
// nesting deeper than kMaxYamlDepth are decode errors.
//
// When `uncarried` is given it receives what the text holds that the tree cannot (a
// comment, a tag outside the core schema, a merge key, bytes that are not UTF-8, text in
// UTF-16 or UTF-32), empty when the tree carries it all; for the last two the text is not
// read and the tree is null. Without it those two are decode errors.
inline constexpr size_t kMaxYamlNodes = 1000000;
inline constexpr size_t kMaxYamlExpandedBytes = size_t{64} << 20;
inline constexpr int kMaxYamlDepth = 512;
Result<json::Value> decodeYaml(std::string_view text, std::string* uncarried = nullptr);
// Block style, four-space indentation, mapping keys in byte order; texts that would
// read back as another kind are quoted.
Result<std::string> encodeYaml(const json::Value& v);

// A tree as written, and whether that text reads back (decodeYaml, noting what is
// uncarried) as the same tree with nothing uncarried: what a merge checks before it
// keeps the text. A large mapping is written and read back in pieces at once.
struct WrittenTree {
  std::string text;
  bool readsBack = false;
};
Result<WrittenTree> encodeYamlReadBack(const json::Value& v);

// `uncarried` as for YAML: comments and bytes that are not UTF-8.
Result<json::Value> decodeToml(std::string_view text, std::string* uncarried = nullptr);
// Keys in byte order. The top level must be a table; nulls cannot be written.
Result<std::string> encodeToml(const json::Value& v);

}  // namespace rerev::codecs
