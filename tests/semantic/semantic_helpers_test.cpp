/*
 * Checks small text helpers by exact result: path cleaning, key and folder names, hashing, HTML
 * escaping and JSON output. The first tests feed literals to the functions, while the last writes
 * a sample into a temporary folder and reads the text and mode back.
 */
#include "semantic/semantic_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace rerev::semantic {
namespace {

TEST(SemanticHelpers, NormalizesPaths) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  .\\src\\a.ts  ", "src/a.ts"}, {"/src/ui/", "src/ui"}, {"./", ""},        {"././a", "./a"},
      {"//a", "/a"},                     {"a//", "a/"},          {".", "."},       {"", ""},
      {"src/a.ts", "src/a.ts"},
  };
  // After trimming and turning backslashes into slashes, at most one ./ or / leaves the front and
  // one / the end: ././a gives ./a, and a// gives a/.
  for (const auto& c : cases) EXPECT_EQ(normalizeSemanticPath(c.in), c.want) << c.in;
}

TEST(SemanticHelpers, UniqueStringsNormalisesDropsAndSorts) {
  EXPECT_EQ(uniqueStrings({" b ", "a", "./a", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(uniqueStrings({}).empty());
  // The list of paths is normalised once more than a plain unique list.
  EXPECT_EQ(uniqueStrings({"././x"}), (std::vector<std::string>{"./x"}));
  EXPECT_EQ(normalizeSemanticPaths({"././x", " "}), (std::vector<std::string>{"x"}));
}

TEST(SemanticHelpers, KeysZonesHashesAndEscapes) {
  EXPECT_EQ(semanticKeyName("function#run"), "run");
  EXPECT_EQ(semanticKeyName("plain"), "plain");
  EXPECT_EQ(semanticKeyName("a#b#c"), "b#c");
  EXPECT_EQ(semanticTopLevelFolder("index.ts"), "(root)");
  EXPECT_EQ(semanticTopLevelFolder("src/ui/a.ts"), "src");
  // Cleaning takes one slash off //a/b.ts, and the empty name before the next slash counts as the
  // root.
  EXPECT_EQ(semanticTopLevelFolder("//a/b.ts"), "(root)");
  EXPECT_EQ(semanticHash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(htmlEscape("a<b>&\"c\"&amp;"), "a&lt;b&gt;&amp;\"c\"&amp;amp;");
}

struct Sample {
  std::string edge;
  // Stays empty in the test to show that an empty list is written as [] and not dropped.
  std::vector<std::string> empty;
  static constexpr auto fields() {
    return json::Fields{json::field("edge", &Sample::edge), json::field("empty", &Sample::empty)};
  }
};

TEST(SemanticHelpers, WritesIndentedJsonWithHtmlEscapes) {
  testing::TempDir dir;
  ASSERT_TRUE(semanticWriteJson(fs::FileTarget::byPath(dir.file("out.json")), Sample{"imports:a->b", {}}));
  EXPECT_EQ(dir.read("out.json"), "{\n  \"edge\": \"imports:a-\\u003eb\",\n  \"empty\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("out.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Missing parent folders are not created, so the write fails.
  auto missing = semanticWriteJson(fs::FileTarget::byPath(dir.file("no/such/out.json")), Sample{});
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace rerev::semantic
