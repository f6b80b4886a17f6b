#include "codecs/path_glob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace rerev::codecs {
namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool match;
};

TEST(PathGlob, MatchesAsTheTableSays) {
  const GlobCase cases[] = {
      {"**/package-lock.json", "package-lock.json", true},
      {"**/package-lock.json", "web/package-lock.json", true},
      {"**/package-lock.json", "web/xpackage-lock.json", false},
      {"dist/**", "dist/a/b.js", true},
      {"dist/**", "dist", false},
      {"dist/**", "dist/", false},  // the path normalises to "dist"
      {"**/*.map", "x.map", true},
      {"**/*.map", "a/b/x.map", true},
      {"*.map", "a/x.map", false},
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/a/b.ts", false},
      {"a?.txt", "a?.txt", true},  // "?" is literal
      {"a?.txt", "ab.txt", false},
      {"[ab].txt", "[ab].txt", true},
      {"[ab].txt", "a.txt", false},
      {"{a,b}.txt", "{a,b}.txt", true},
      {"a+b(c)|d$.^", "a+b(c)|d$.^", true},
      {"**/*.PNG", "x.png", false},  // case-sensitive
      {"ünï/*.txt", "ünï/a.txt", true},
      {"**", "anything/at/all", true},
      {"  ./docs/**/ ", "docs/a/b.md", true},
      {"", "a", false},
      {"a", "", false},
      {"/", "a", false},  // normalises to nothing
      {"**/**/**/**/**/**/**/**/**/**/**/**/**/**/x", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/y", false},
      // "**" never spans a line feed, "*" does; a line feed of the glob matches itself.
      {"a/**", "a/b\nc", false},
      {"a\nb/**", "a\nb/c", true},
      {"a\nb/**", "a\nb/c\nd", false},
      {"**/x", "a\nb/x", false},
      {"**/x\ny", "a/x\ny", true},
      {"**/*.js", "a\nb/c.js", false},
      {"**/*.js", "a/b\nc.js", true},
      {"a*", "a\nb", true},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesPathPattern(c.path, c.pattern), c.match) << c.pattern << " ~ " << c.path;
    GlobList list({c.pattern});
    EXPECT_EQ(list.firstMatch(c.path) == 0, c.match) << c.pattern << " ~ " << c.path;
  }
}

TEST(PathGlob, RegexpText) {
  EXPECT_EQ(globToRegexp("**/*.min.js"), "^(?:.*/)?[^/]*\\.min\\.js$");
  EXPECT_EQ(globToRegexp("dist/**"), "^dist/.*$");
}

TEST(PathGlob, ExplosivePatternsOnLongPathsStayFast) {
  std::string path(20000, 'a');
  std::vector<std::string> globs;
  for (int i = 0; i < 50; ++i) globs.push_back(std::string(30, '*').insert(0, "a") + "b" + std::to_string(i));
  GlobList list(globs);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(list.firstMatch(path), -1);
  // A backtracking matcher would not finish in the test's lifetime; this is a sanity
  // bound, not a timing assertion on speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(PathGlob, FirstMatchWinsOverLaterOnes) {
  GlobList list({"**/*.js", "dist/**", "**"});
  EXPECT_EQ(list.firstMatch("dist/app.js"), 0);
  EXPECT_EQ(list.firstMatch("dist/app.css"), 1);
  EXPECT_EQ(list.firstMatch("x"), 2);
  EXPECT_EQ(list.firstMatch(""), -1);
}

}  // namespace
}  // namespace rerev::codecs
