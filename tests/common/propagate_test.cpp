/*
 * Checks the two macros that return early on a failed Status or Result, through small functions
 * that fail on demand.
 */
#include "common/propagate.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace rerev {
namespace {

Result<int> number(bool good) {
  if (!good) return fail("no number");
  return 7;
}

Status check(bool good) {
  if (!good) return fail("bad check");
  return ok();
}

// The check runs before either number, so its error comes out first. Two assignments in one scope
// must not clash in the names the macro brings in. On success 7 + 7 gives "14".
Result<std::string> twice(bool numberGood, bool checkGood) {
  REREV_RETURN_IF_ERROR(check(checkGood));
  REREV_ASSIGN_OR_RETURN(int n, number(numberGood));
  REREV_ASSIGN_OR_RETURN(auto m, number(numberGood));
  return std::to_string(n + m);
}

// The target may be an existing variable, here a reference, as well as a new declaration.
Status assignsExisting(int& out) {
  REREV_ASSIGN_OR_RETURN(out, number(true));
  REREV_RETURN_IF_ERROR(number(true));  // a Result counts as well as a Status
  return ok();
}

TEST(Propagate, ReturnsTheFirstFailureOrGoesOnWithTheValue) {
  EXPECT_EQ(twice(true, true).value(), "14");
  auto a = twice(true, false);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "bad check");
  auto b = twice(false, true);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "no number");
  int out = 0;
  ASSERT_TRUE(assignsExisting(out));
  EXPECT_EQ(out, 7);
}

}  // namespace
}  // namespace rerev
