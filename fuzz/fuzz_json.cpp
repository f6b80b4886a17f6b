// The JSON reader and writer: what reads, writes; what is written reads back as the
// same value and is written again byte for byte; the token scan and the value parse
// agree on what is well-formed (but for numbers beyond the float range, which only the
// parse refuses).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/json_tokens.h"
#include "common/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool stringsValid(const rerev::json::Value& v) {
  if (v.is_string()) return rerev::utf8::isValid(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!rerev::utf8::isValid(it.key()) || !stringsValid(it.value())) return false;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (!stringsValid(e)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = rerev::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  json::DiscardSink discard;
  // A number beyond the float range is well-formed JSON that no value tree holds: the
  // value parse stops there, while the token scan takes it and reads on. Otherwise the
  // two agree.
  const bool scanned = json::scan(text, discard).has_value();
  const bool beyondRange = !v && v.error().text() == "number beyond the range of a 64-bit float";
  if (v) {
    check(scanned);
  } else if (!beyondRange) {
    check(!scanned);
  }
  if (!v) return 0;
  // Deep values are checked by the writer and the reader alone (the walk below recurses).
  const bool shallow = size < 4096;
  if (shallow) check(stringsValid(*v));
  auto once = json::encode(*v);
  check(once.has_value());  // never a non-finite number
  auto back = json::parse(*once);
  check(back.has_value());
  auto twice = json::encode(*back);
  check(twice.has_value() && *twice == *once);
  auto indented = json::encodeIndent(*v);
  check(indented.has_value());
  auto fromIndented = json::parse(*indented);
  check(fromIndented.has_value() && json::encode(*fromIndented).value() == *once);
  return 0;
}
