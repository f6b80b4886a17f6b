// The record decoder and encoder: any text either decodes or fails with an error; a
// decoded record is written as valid JSON that decodes to the same record. The same
// holds for a record decoded from a parsed value.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/record_stream.h"

namespace {

using rerev::json::field;

struct Leaf {
  int64_t n = 0;
  int small = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  std::optional<std::vector<std::string>> names;
  static constexpr auto fields() {
    using R = Leaf;
    return rerev::json::Fields{field("n", &R::n), field("small", &R::small), field("u32", &R::u32),
                               field("u64", &R::u64), field("names", &R::names, rerev::json::kOmitEmpty)};
  }
};

struct Base {
  std::string url;
  static constexpr auto fields() { return rerev::json::Fields{field("url", &Base::url)}; }
};

struct Tree {
  std::string name;
  bool flag = false;
  double ratio = 0;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> byName;
  rerev::json::RawJson raw;
  rerev::json::Value free;
  std::optional<int64_t> maybe;
  Base base;
  static constexpr auto fields() {
    using R = Tree;
    return rerev::json::Fields{
        field("name", &R::name),     field("flag", &R::flag),     field("ratio", &R::ratio),
        field("leaves", &R::leaves), field("byName", &R::byName), field("raw", &R::raw),
        field("free", &R::free),     field("maybe", &R::maybe),   field("base", &R::base, rerev::json::kEmbed)};
  }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A decoded record writes, and what it writes decodes to what writes the same text.
void roundTrip(const Tree& t) {
  auto text = rerev::json::toText(t);
  check(text.has_value());
  Tree again;
  check(rerev::json::decodeInto(*text, again).has_value());
  auto second = rerev::json::toText(again);
  check(second.has_value() && *second == *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Tree streamed;
  auto st = rerev::json::decodeInto(text, streamed);
  if (st) roundTrip(streamed);
  auto v = rerev::json::parse(text);
  if (!v) {
    // A text that does not parse never decodes, but for a number beyond the float range:
    // no value tree holds it, while a record passes it over where no member reads it.
    if (v.error().text() != "number beyond the range of a 64-bit float") check(!st.has_value());
    return 0;
  }
  Tree built;
  if (rerev::json::fromValue(*v, built)) roundTrip(built);
  return 0;
}
