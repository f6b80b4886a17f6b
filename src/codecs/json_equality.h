#pragma once
// When the structured merge takes two values for the same: when their compact JSON
// texts are the same. Object member order never matters, a number and a text never
// compare equal, and numbers compare by their written form: the integer 1 and the
// float 1.0 are both written 1 and are the same, while -1 and 18446744073709551615, or
// 9007199254740993 and the float 9007199254740992, are not, however a cast between
// their kinds would meet. Numbers kept as their own text compare by their exact
// decimal value, so two long integers that differ only in their last digits differ.
// NaN and the infinities, which JSON cannot write, are the same as themselves only.
#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace rerev::codecs {

struct JsonNumber {
  // kText: a number no float64 holds, by its own text (json::literalNumber).
  enum class Kind : uint8_t { kInt, kUint, kFloat, kText };
  Kind kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view text;
};

bool sameNumber(const JsonNumber& a, const JsonNumber& b);

// A hash that equal numbers share.
uint64_t numberHash(const JsonNumber& n);

// The equality above on json::Value trees, without native recursion.
bool sameValue(const json::Value& a, const json::Value& b);

// A hash that values sameValue takes for the same share, without native recursion.
uint64_t valueHash(const json::Value& v);

}  // namespace rerev::codecs
