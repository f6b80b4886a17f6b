/*
 * Compares JSON values so that the way a number is held in memory does not decide: a signed and an
 * unsigned 5 are equal. `sameValue` walks both trees and leaves each pair of numbers to
 * `sameNumber`. `numberHash` has to agree with `sameNumber`, so that equal numbers get equal
 * hashes.
 */
#include "merge/json_equality.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rerev::merge {
namespace {

// The number's JSON text; empty for NaN and the infinities.
std::string numberText(const JsonNumber& n) {
  // The longest 64-bit integers take 20 characters, sign included. `to_chars` writes no
  // terminator, hence the string is built from the begin and end pointers.
  char buf[24];
  switch (n.kind) {
    case JsonNumber::Kind::kInt:
      return std::string(buf, std::to_chars(buf, buf + sizeof buf, n.i).ptr);
    case JsonNumber::Kind::kUint:
      return std::string(buf, std::to_chars(buf, buf + sizeof buf, n.u).ptr);
    case JsonNumber::Kind::kFloat: {
      std::string out;
      json::appendFloat(out, n.d);
      return out;
    }
  }
  return {};
}

std::optional<JsonNumber> asNumber(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_integer:
      return JsonNumber{JsonNumber::Kind::kInt, v.get<int64_t>()};
    case json::Value::value_t::number_unsigned:
      return JsonNumber{JsonNumber::Kind::kUint, 0, v.get<uint64_t>()};
    case json::Value::value_t::number_float:
      return JsonNumber{JsonNumber::Kind::kFloat, 0, 0, v.get<double>()};
    default:
      return std::nullopt;
  }
}

}  // namespace

bool sameNumber(const JsonNumber& a, const JsonNumber& b) {
  using K = JsonNumber::Kind;
  if (a.kind == K::kFloat && b.kind == K::kFloat) {
    // Two NaNs are equal here, unlike with `==`, so a value containing one still equals itself.
    if (std::isnan(a.d) || std::isnan(b.d)) return std::isnan(a.d) && std::isnan(b.d);
    return a.d == b.d && std::signbit(a.d) == std::signbit(b.d);  // -0 is written -0
  }
  if (a.kind != K::kFloat && b.kind != K::kFloat) {
    // Comparing a signed with an unsigned value directly would turn -1 into 18446744073709551615.
    // Negatives are therefore settled first, after which the casts to unsigned lose nothing.
    bool aNeg = a.kind == K::kInt && a.i < 0;
    bool bNeg = b.kind == K::kInt && b.i < 0;
    if (aNeg || bNeg) return aNeg && bNeg && a.i == b.i;
    uint64_t x = a.kind == K::kInt ? static_cast<uint64_t>(a.i) : a.u;
    uint64_t y = b.kind == K::kInt ? static_cast<uint64_t>(b.i) : b.u;
    return x == y;
  }
  // An integer and a float: only their texts tell.
  const JsonNumber& f = a.kind == K::kFloat ? a : b;
  if (!std::isfinite(f.d)) return false;
  // Converting the integer to double instead would make 9007199254740993 equal to
  // 9007199254740992.0, because a double cannot hold the odd number.
  return numberText(a) == numberText(b);
}

uint64_t numberHash(const JsonNumber& n) {
  // NaN and the infinities all have empty text, so fixed values keep them apart.
  if (n.kind == JsonNumber::Kind::kFloat && !std::isfinite(n.d)) return std::isnan(n.d) ? 0x6e616e : (n.d > 0 ? 1 : 2);
  return std::hash<std::string>{}(numberText(n));
}

bool sameValue(const json::Value& a, const json::Value& b) {
  // An explicit stack of pairs replaces recursion, so deeply nested values use heap rather than
  // call stack. The pointers refer into `a` and `b`.
  std::vector<std::pair<const json::Value*, const json::Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    // Numbers come before the type check, which would reject a signed 5 against an unsigned 5.
    auto nx = asNumber(*x);
    auto ny = asNumber(*y);
    if (nx || ny) {
      if (!nx || !ny || !sameNumber(*nx, *ny)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    if (x->is_object()) {
      if (x->size() != y->size()) return false;
      // Keys are compared pairwise in iteration order; the equal sizes checked before keep `j`
      // from running past its end.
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

}  // namespace rerev::merge
