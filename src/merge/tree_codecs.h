#pragma once
// YAML and TOML to and from the generic tree of the structured resolvers.
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace rerev::merge {

// Subtypes of the binary values that carry TOML dates and times.
enum class TomlTimeKind : uint8_t { kDate = 1, kTime = 2, kLocalDateTime = 3, kOffsetDateTime = 4 };

// One YAML document. Several documents, duplicate keys, aliases that expand past
// kMaxYamlNodes nodes and nesting deeper than kMaxYamlDepth are decode errors.
inline constexpr size_t kMaxYamlNodes = 1000000;
inline constexpr int kMaxYamlDepth = 512;
Result<json::Value> decodeYaml(std::string_view text);
// Block style, four-space indentation, mapping keys in byte order; texts that would
// read back as another kind are quoted.
Result<std::string> encodeYaml(const json::Value& v);

Result<json::Value> decodeToml(std::string_view text);
// Keys in byte order. The top level must be a table; nulls cannot be written.
Result<std::string> encodeToml(const json::Value& v);

}  // namespace rerev::merge
