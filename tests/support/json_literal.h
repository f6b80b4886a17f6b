#pragma once
// JSON written in a test as text, for values that read better as JSON than as
// initializer lists.
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.h"

namespace rerev::testing {

// The value of `text`; a test failure (and null) when it does not parse.
inline json::Value jsonLiteral(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

}  // namespace rerev::testing
