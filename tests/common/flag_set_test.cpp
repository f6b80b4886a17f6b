/*
 * These tests run argument lists through a small flag parser and compare the bound variables, the
 * leftover arguments and the diagnostic text. Flags are registered with pointers to the variables
 * they fill, and parsing stops at the first argument that is not a flag. A failed parse returns a
 * short error and also writes the usage text into the caller's string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/flag_set.h"

namespace rerev {
namespace {

// A set with one flag of each kind, as the command-line modes use them.
struct Flags {
  // The set is given the addresses of the members below, so a copied Flags would still have its
  // set pointing into the original.
  FlagSet set{"tool"};
  std::string name;
  double ratio = 0;
  bool dry = false;

  Flags() {
    set.stringVar(&name, "name", "HEAD", "branch name");
    set.floatVar(&ratio, "ratio", 0.75, "a ratio");
    set.boolVar(&dry, "dry-run", false, "only look");
  }
};

// Flags are listed by name, not in the order they were registered, and the boolean one shows
// neither a value placeholder nor a default.
constexpr std::string_view kUsage =
    "tool flags:\n"
    "  --dry-run         only look\n"
    "  --name <text>     branch name (default \"HEAD\")\n"
    "  --ratio <number>  a ratio (default 0.75)\n";

// A lone "--" ends the flags and is dropped, while a lone "-" is itself positional and stays in
// the rest.
TEST(FlagSet, ParsesFlagsUntilTheFirstPositionalArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    double ratio;
    bool dry;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "HEAD", 0.75, false, {}},
      {{"-name", "x", "a"}, "x", 0.75, false, {"a"}},
      {{"--name=y", "--ratio=0.5", "-dry-run"}, "y", 0.5, true, {}},
      {{"--name="}, "", 0.75, false, {}},
      {{"-dry-run=false", "-ratio", "1e-1", "p", "-name", "z"}, "HEAD", 0.1, false, {"p", "-name", "z"}},
      {{"--", "-name", "x"}, "HEAD", 0.75, false, {"-name", "x"}},
      {{"-", "-name", "x"}, "HEAD", 0.75, false, {"-", "-name", "x"}},
      {{"-name", "-dry-run"}, "-dry-run", 0.75, false, {}},  // a text flag takes the next argument whatever it is
  };
  for (const auto& c : cases) {
    // A fresh set for each case keeps values parsed in one case from hiding a missing default in
    // the next.
    Flags f;
    std::string diag;
    ASSERT_TRUE(f.set.parse(c.args, diag)) << diag;
    EXPECT_EQ(diag, "");
    EXPECT_EQ(f.name, c.name);
    EXPECT_DOUBLE_EQ(f.ratio, c.ratio);
    EXPECT_EQ(f.dry, c.dry);
    EXPECT_EQ(f.set.args(), c.rest);
  }
}

TEST(FlagSet, FailuresPrintTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: a help request, which prints the usage alone
  } cases[] = {
      {{"-bogus"}, "unknown flag --bogus"},
      {{"--bogus=1", "a"}, "unknown flag --bogus"},
      {{"-name"}, "--name needs a value"},
      {{"-ratio", "abc"}, "invalid value \"abc\" for --ratio: not a number"},
      {{"-dry-run=maybe"}, "invalid value \"maybe\" for --dry-run: not true or false"},
      {{"---x"}, "cannot read \"---x\" as a flag"},
      {{"-=x"}, "cannot read \"-=x\" as a flag"},
      {{"-h"}, ""},
      {{"--help", "a"}, ""},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string diag;
    auto st = f.set.parse(c.args, diag);
    ASSERT_FALSE(st) << c.args[0];
    // Asking for help also counts as a failed parse, so callers stop, but the diagnostic then
    // holds the usage with no message line before it.
    if (c.message.empty()) {
      EXPECT_EQ(st.error().text(), "help requested");
      EXPECT_EQ(diag, kUsage);
    } else {
      EXPECT_EQ(st.error().text(), c.message);
      EXPECT_EQ(diag, c.message + "\n" + std::string(kUsage));
    }
  }
}

}  // namespace
}  // namespace rerev
