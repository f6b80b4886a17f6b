#pragma once
// The value of a result a test cannot go on without: a failure is recorded and the test
// stops there (the exception unwinds to GoogleTest, which reports it).
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "common/error.h"

namespace rerev::testing {

template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

}  // namespace rerev::testing
