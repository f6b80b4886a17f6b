// The structured documents' codecs (YAML, TOML and the JSON resolver's flat tree) on
// their own, with no git and no merge: a text a codec reads in full (nothing it holds is
// beyond what the tree carries) is written, read again and written again. The second
// read must give the first value, kind for kind, and the second write the first text,
// byte for byte. Every input is tried in all three formats.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/flat_json.h"
#include "codecs/tree_codecs.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "common/utf8.h"

namespace {

using rerev::json::Value;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The same value of the same kinds: an integer is not a float, NaN is itself, and -0.0
// is not 0.0. Walked without recursion.
bool identical(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Value::value_t::object: {
        if (x->size() != y->size()) return false;
        for (auto it = x->begin(), jt = y->begin(); it != x->end(); ++it, ++jt) {
          if (it.key() != jt.key()) return false;
          todo.emplace_back(&it.value(), &jt.value());
        }
        break;
      }
      case Value::value_t::array: {
        if (x->size() != y->size()) return false;
        for (size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      }
      case Value::value_t::number_float: {
        double p = x->get<double>(), q = y->get<double>();
        if (std::isnan(p) != std::isnan(q)) return false;
        if (!std::isnan(p) && std::memcmp(&p, &q, sizeof p) != 0) return false;
        break;
      }
      default:
        if (*x != *y) return false;
    }
  }
  return true;
}

using Decoder = rerev::Result<Value> (*)(std::string_view, std::string*);
using Encoder = rerev::Result<std::string> (*)(const Value&);

void checkTree(std::string_view text, Decoder decode, Encoder encode) {
  std::string lost;
  auto first = decode(text, &lost);
  if (!first || !lost.empty()) return;
  auto once = encode(*first);
  if (!once) return;  // a tree the writer declines (a null in TOML) is no wrong text
  auto second = decode(*once, &lost);
  check(second.has_value() && lost.empty());
  check(identical(*first, *second));
  auto twice = encode(*second);
  check(twice.has_value() && *twice == *once);
}

// The JSON resolver reads a side in full when it is UTF-8 without lone surrogate
// escapes, and writes with two-space indentation.
std::string writeFlat(const rerev::codecs::FlatJson& doc) {
  std::string out;
  rerev::json::Writer w(out, 2);
  rerev::codecs::FlatJson::write(doc.root(), w);
  check(!w.failed());
  return out;
}

void checkJson(std::string_view text) {
  using rerev::codecs::FlatJson;
  if (!rerev::utf8::isValid(text) || rerev::json::holdsLoneSurrogateEscape(text)) return;
  auto first = FlatJson::parse(text);
  if (!first) return;
  std::string once = writeFlat(*first);
  auto second = FlatJson::parse(once);
  check(second.has_value());
  check(FlatJson::equal(first->root(), second->root()));
  check(writeFlat(*second) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkTree(text, &rerev::codecs::decodeYaml, &rerev::codecs::encodeYaml);
  checkTree(text, &rerev::codecs::decodeToml, &rerev::codecs::encodeToml);
  checkJson(text);
  return 0;
}
