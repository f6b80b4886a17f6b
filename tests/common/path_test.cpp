/*
 * Checks path functions that work on the text of a path alone, mostly through tables of inputs and
 * expected results. Cleaning comes first, since the results expected of join, rel and dir are
 * cleaned paths too. The paths named need not exist, and each table row prints its input when it
 * fails, so a broken rule can be traced to its case.
 */
#include <gtest/gtest.h>

#include "common/path.h"

namespace rerev::path {
namespace {

// Repeated slashes, single dots and a trailing slash go, and a name followed by a double dot
// cancels out. What is left over depends on the root: abc/def/../../.. keeps one step up and gives
// "..", while /abc/def/../../.. stops at "/". An empty path becomes ".", and "..." is an ordinary
// name.
TEST(Path, CleanLikeFilepath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".../a", ".../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

// Empty elements add no slash, and with nothing but empty elements the result is empty, not the
// "." that clean gives. The joined text is cleaned as a whole, so a later element can climb out of
// an earlier one: /root/x/../../../y ends as /y.
TEST(Path, JoinIgnoresEmptyElements) {
  EXPECT_EQ(join(std::vector<std::string>{}), "");
  EXPECT_EQ(join({""}), "");
  EXPECT_EQ(join({"", ""}), "");
  EXPECT_EQ(join({"a"}), "a");
  EXPECT_EQ(join({"a", "b"}), "a/b");
  EXPECT_EQ(join({"a", ""}), "a");
  EXPECT_EQ(join({"", "b"}), "b");
  EXPECT_EQ(join({"/", "a"}), "/a");
  EXPECT_EQ(join({"/", ""}), "/");
  EXPECT_EQ(join({"//", "a"}), "/a");
  EXPECT_EQ(join({"a/", "b"}), "a/b");
  EXPECT_EQ(join({"/root", "x/../../..", "y"}), "/y");
  EXPECT_EQ(join(std::vector<std::string>{"a", "", "b/", "c"}), "a/b/c");
}

// Whole elements are compared, so ab/cd and ab/cde share only ab. Each base element left after the
// common part costs one step up: from a/b/c to a/c/d, b and c give "../..", then c/d follows.
// There is no answer when one path is absolute and the other is not, or when the base climbs
// higher than the target, as from ".." to "a", since the name of the directory to come back down
// into is unknown.
TEST(Path, RelLikeFilepath) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // null: an error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/", "/a", "a"},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = rel(c.base, c.targ);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.base << " " << c.targ;
      EXPECT_EQ(r.error().text(), std::string("cannot make ") + c.targ + " relative to " + c.base);
    } else {
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.targ << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

// base drops trailing slashes first, but dir cuts at the last slash, so "x/" gives x for both.
TEST(Path, BaseDirExtIsAbs) {
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
  } cases[] = {
      {"", ".", "."},          {".", ".", "."},         {"/.", ".", "/"},        {"/", "/", "/"},
      {"////", "/", "/"},      {"/foo", "foo", "/"},    {"x/", "x", "x"},        {"abc", "abc", "."},
      {"abc/def", "def", "abc"}, {"a/b/.x", ".x", "a/b"}, {"a/b/c.", "c.", "a/b"}, {"a//b/", "b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base(c.in), c.base) << c.in;
    EXPECT_EQ(dir(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(ext("path.go"), ".go");
  EXPECT_EQ(ext("path.pb.go"), ".go");
  // Only a dot after the last slash starts an extension.
  EXPECT_EQ(ext("a.dir/b"), "");
  EXPECT_EQ(ext("a.dir/b.go"), ".go");
  EXPECT_EQ(ext("a.dir/"), "");
  EXPECT_TRUE(isAbs("/a"));
  EXPECT_FALSE(isAbs("a/b"));
  EXPECT_FALSE(isAbs(""));
  EXPECT_EQ(toSlash("a/b"), "a/b");
}

}  // namespace
}  // namespace rerev::path
