/*
 * Decides whether two JSON numbers or two whole JSON trees are the same, and hashes both so that
 * values taken for the same hash alike. Numbers held in different forms meet in one decimal key,
 * with shortcuts for two floats and for two native integers. The tree functions try each node as a
 * number first and look at its JSON type only when it is none. They keep pointers to pending nodes
 * in a vector, so deep nesting uses heap and not call stack. Whatever the comparisons accept as
 * equal, the hashes must map to one value.
 */
#include "codecs/json_equality.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/number_text.h"

namespace rerev::codecs {
namespace {

// The number's decimal value as decimalKey gives it; empty for NaN and the infinities.
std::string numberKey(const JsonNumber& n) {
  // 24 bytes hold any 64-bit integer: the longest, -9223372036854775808, takes 20.
  char buf[24];
  switch (n.kind) {
    case JsonNumber::Kind::kInt:
      return decimalKey(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, n.i).ptr));
    case JsonNumber::Kind::kUint:
      return decimalKey(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, n.u).ptr));
    case JsonNumber::Kind::kFloat: {
      std::string out;
      if (!json::appendFloat(out, n.d)) return {};
      return decimalKey(out);
    }
    case JsonNumber::Kind::kText:
      return decimalKey(n.text);
  }
  return {};
}

// decimalKey of an integer, written into `out` (room for 48 bytes): the sign, the
// digits without their trailing zeros, "e" and the count of those zeros; "0" for zero.
size_t integerKey(char* out, const JsonNumber& n) {
  bool negative = n.kind == JsonNumber::Kind::kInt && n.i < 0;
  // Subtracting from zero in unsigned arithmetic gives the magnitude even of INT64_MIN, whose
  // negation would overflow int64_t: it becomes 9223372036854775808.
  uint64_t magnitude = n.kind == JsonNumber::Kind::kUint ? n.u
                       : negative                         ? 0 - static_cast<uint64_t>(n.i)
                                                          : static_cast<uint64_t>(n.i);
  // Zero must leave here, since 0 % 10 is 0 and the loop below would never end.
  if (magnitude == 0) {
    out[0] = '0';
    return 1;
  }
  int zeros = 0;
  // For -1200 two rounds leave 12 with zeros at 2, and the key written is "-12e2".
  while (magnitude % 10 == 0) {
    magnitude /= 10;
    ++zeros;
  }
  char* at = out;
  if (negative) *at++ = '-';
  at = std::to_chars(at, out + 40, magnitude).ptr;
  *at++ = 'e';
  at = std::to_chars(at, out + 48, zeros).ptr;
  return static_cast<size_t>(at - out);
}

std::optional<JsonNumber> valueAsNumber(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_integer:
      return JsonNumber{JsonNumber::Kind::kInt, v.get<int64_t>()};
    case json::Value::value_t::number_unsigned:
      return JsonNumber{JsonNumber::Kind::kUint, 0, v.get<uint64_t>()};
    case json::Value::value_t::number_float:
      return JsonNumber{JsonNumber::Kind::kFloat, 0, 0, v.get<double>()};
    // A binary value is a number only if literalNumberText reads it as one; other binaries compare
    // as plain values.
    case json::Value::value_t::binary: {
      std::string_view text;
      if (json::literalNumberText(v, text)) return JsonNumber{JsonNumber::Kind::kText, 0, 0, 0, text};
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

bool sameNumber(const JsonNumber& a, const JsonNumber& b) {
  using K = JsonNumber::Kind;
  if (a.kind == K::kFloat && b.kind == K::kFloat) {
    // NaN is unequal to itself under ==, so a pair of NaNs needs its own test.
    if (std::isnan(a.d) || std::isnan(b.d)) return std::isnan(a.d) && std::isnan(b.d);
    return a.d == b.d && std::signbit(a.d) == std::signbit(b.d);  // -0 is written -0
  }
  if (a.kind != K::kFloat && b.kind != K::kFloat && a.kind != K::kText && b.kind != K::kText) {
    bool aNeg = a.kind == K::kInt && a.i < 0;
    bool bNeg = b.kind == K::kInt && b.i < 0;
    // Signs are settled before any cast to unsigned; otherwise -1 would become
    // 18446744073709551615 and equal that kUint. Past this line both are non-negative, so a kInt 5
    // equals a kUint 5.
    if (aNeg || bNeg) return aNeg && bNeg && a.i == b.i;
    uint64_t x = a.kind == K::kInt ? static_cast<uint64_t>(a.i) : a.u;
    uint64_t y = b.kind == K::kInt ? static_cast<uint64_t>(b.i) : b.u;
    return x == y;
  }
  // Numbers of different kinds: their decimal values tell.
  if ((a.kind == K::kFloat && !std::isfinite(a.d)) || (b.kind == K::kFloat && !std::isfinite(b.d))) return false;
  return numberKey(a) == numberKey(b);
}

uint64_t numberHash(const JsonNumber& n) {
  // Non-finite floats have no decimal key, so NaN and each infinity get a fixed hash of their own.
  if (n.kind == JsonNumber::Kind::kFloat && !std::isfinite(n.d)) return std::isnan(n.d) ? 0x6e616e : (n.d > 0 ? 1 : 2);
  if (n.kind == JsonNumber::Kind::kInt || n.kind == JsonNumber::Kind::kUint) {
    // Most numbers of a large document are integers: their key is made on the stack,
    // byte for byte the one decimalKey gives, so they hash as the floats they equal.
    char key[48];
    // The standard makes a string_view hash like a string of the same characters, so this agrees
    // with the hash of numberKey below.
    size_t len = integerKey(key, n);
    return std::hash<std::string_view>{}(std::string_view(key, len));
  }
  return std::hash<std::string>{}(numberKey(n));
}

bool sameValue(const json::Value& a, const json::Value& b) {
  std::vector<std::pair<const json::Value*, const json::Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    auto nx = valueAsNumber(*x);
    auto ny = valueAsNumber(*y);
    // This comes before the type check because equal numbers may differ in type, such as an
    // unsigned 1 and a float 1.0.
    if (nx || ny) {
      if (!nx || !ny || !sameNumber(*nx, *ny)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    if (x->is_object()) {
      if (x->size() != y->size()) return false;
      // Stepping both objects together relies on their iterating equal key sets in the same order.
      // The size check above keeps j from running past its end.
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        todo.emplace_back(&i.value(), &j.value());
      }
    } else if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

uint64_t valueHash(const json::Value& v) {
  uint64_t h = 0x84222325cbf29ce4ULL;
  // The mixing depends on order, so equal trees must feed their parts in the same sequence. Both
  // walks push children alike and pop the last one first.
  auto mixIn = [&h](uint64_t x) {
    h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
  };
  std::vector<const json::Value*> todo{&v};
  while (!todo.empty()) {
    const json::Value* x = todo.back();
    todo.pop_back();
    if (auto n = valueAsNumber(*x)) {
      // No type tag goes in for a number, or the integer 1 and the float 1.0 would hash apart.
      mixIn(numberHash(*n));
      continue;
    }
    mixIn(static_cast<uint64_t>(x->type()) + 1);
    switch (x->type()) {
      case json::Value::value_t::object:
        // The size keeps containers of different lengths apart: without it an empty array in a
        // list would add only its type tag.
        mixIn(x->size());
        for (auto it = x->begin(); it != x->end(); ++it) {
          mixIn(std::hash<std::string>{}(it.key()));
          todo.push_back(&it.value());
        }
        break;
      case json::Value::value_t::array:
        mixIn(x->size());
        for (const auto& e : *x) todo.push_back(&e);
        break;
      case json::Value::value_t::string:
        mixIn(std::hash<std::string>{}(x->get_ref<const std::string&>()));
        break;
      case json::Value::value_t::boolean:
        mixIn(x->get<bool>() ? 2 : 1);
        break;
      case json::Value::value_t::binary: {
        const auto& b = x->get_binary();
        mixIn(std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
        // 0xffff stands in when there is no subtype, so that case still mixes something in.
        mixIn(b.has_subtype() ? b.subtype() : 0xffff);
        break;
      }
      // A null adds nothing beyond its type tag.
      default:
        break;
    }
  }
  return h;
}

}  // namespace rerev::codecs
