#include "codecs/path_glob.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"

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

// The matcher answers as the glob's expression does under RE2, byte by byte: globs and
// paths drawn from the characters that mean something to either (stars, slashes, line
// feeds, dots, the characters an expression escapes), and a few plain letters.
TEST(PathGlob, AnswersAsTheExpressionOnRandomGlobsAndPaths) {
  std::mt19937 random(47);
  const std::string globChars = "ab/*\n.?[| \\";
  const std::string pathChars = "ab/\n.?[| \\";
  auto draw = [&](const std::string& from, size_t maxLength) {
    std::string out(std::uniform_int_distribution<size_t>(0, maxLength)(random), ' ');
    for (char& c : out) c = from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    return out;
  };
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  int matched = 0;
  for (int round = 0; round < 3000; ++round) {
    // Every other glob is long enough that its automaton spans several machine words
    // (up to 200 characters, most of them pieces between the literal ends).
    const bool longGlob = round % 2 != 0;
    const std::string glob = draw(globChars, longGlob ? 200 : 12);
    // Matching normalises the glob, and its expression is made of it normalised again.
    const RE2 expression(globToRegexp(normalizeZenkPath(glob)), options);
    ASSERT_TRUE(expression.ok()) << glob;
    const GlobList list({glob});
    // Half the paths are the glob with its stars filled in, so that many match.
    auto filled = [&] {
      std::string out;
      for (char c : glob) out += c == '*' ? draw(pathChars, 3) : std::string(1, c);
      return out;
    };
    for (int n = 0; n < 20; ++n) {
      const std::string path = n % 2 ? filled() : draw(pathChars, longGlob ? 240 : 14);
      const std::string p = normalizeZenkPath(path);
      const bool want = !p.empty() && !normalizeZenkPath(glob).empty() && RE2::FullMatch(p, expression);
      ASSERT_EQ(matchesPathPattern(path, glob), want) << "glob \"" << glob << "\" path \"" << path << "\"";
      ASSERT_EQ(list.firstMatch(path) == 0, want) << "glob \"" << glob << "\" path \"" << path << "\"";
      matched += want ? 1 : 0;
    }
  }
  EXPECT_GT(matched, 6000);  // both answers are well tried
}

// Globs of many positions span several machine words of the automaton.
TEST(PathGlob, LongGlobsMatchAcrossWords) {
  std::string glob = "src/";
  std::string path = "src/";
  for (int i = 0; i < 100; ++i) {
    glob += "*x";
    path += "yx";
  }
  glob += "/**/*.c";
  EXPECT_TRUE(matchesPathPattern(path + "/a/b.c", glob));
  EXPECT_TRUE(matchesPathPattern(path + "x/b.c", glob));
  EXPECT_FALSE(matchesPathPattern(path.substr(0, path.size() - 1) + "/b.c", glob));
  EXPECT_FALSE(matchesPathPattern(path + "/a\nb/c.c", glob));
}

struct BudgetCase {
  const char* name;
  std::vector<std::string> globs;
  const char* error;  // nullptr: within the budget
};

TEST(PathGlob, CompilingPastTheBudgetFailsNamingTheLimit) {
  const GlobBudget budget{.maxGlobs = 3, .maxGlobBytes = 16, .maxAutomatonBytes = size_t{1} << 20};
  const BudgetCase cases[] = {
      {"within", {"**/*.json", "a*b/**/c", "x"}, nullptr},
      {"too many", {"a", "b", "c", "d"}, "4 path patterns, more than 3"},
      {"too long", {"a", " ./" + std::string(17, 'b') + " "}, "path pattern 2 is 17 bytes long, longer than 16"},
  };
  for (const auto& c : cases) {
    auto list = GlobList::compile(c.globs, budget);
    if (!c.error) {
      ASSERT_TRUE(list) << c.name << ": " << list.error().text();
      EXPECT_EQ(list->size(), c.globs.size());
      EXPECT_EQ(list->firstMatch("a/b.json"), 0);
      EXPECT_EQ(list->firstMatch("aqb/r/c"), 1);
      continue;
    }
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(list.error().text(), c.error) << c.name;
  }
  // The automata of the whole list count together, each glob within its own limits.
  const std::vector<std::string> wide = {"*a*b*c*d*e*f*g*h", "*h*g*f*e*d*c*b*a", "a*/**/*b*/**/*c"};
  const size_t needed = GlobList(wide).automatonBytes();
  GlobBudget tight = budget;
  tight.maxAutomatonBytes = needed;
  EXPECT_TRUE(GlobList::compile(wide, tight));
  tight.maxAutomatonBytes = needed - 1;
  auto over = GlobList::compile(wide, tight);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "the path patterns need more than " + std::to_string(needed - 1) + " bytes compiled");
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
