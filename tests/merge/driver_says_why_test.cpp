// What the driver says on standard error, through the binary and real `git merge`: every
// conflict it leaves without markers names the file, why and the way out; a value rule's
// decision names the side the file holds and the rule; a replace decision says so every
// time it decides; the more-recent rule says when the other side's time is unknown; and a
// line names every place it settled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/context.h"
#include "merge/binary_replace.h"
#include "merge/path_policy.h"
#include "merge/structured_sync_state.h"
#include "driver_repo.h"
#include "support/git_repo.h"

namespace rerev::merge {
namespace {

// The refusal lines, word for word.
// What the driver said about the file: its own lines, without the log records (such
// as the warning that the test's policy file names a resolver rerev does not know).
std::string driverLines(const std::string& err) {
  std::string out;
  for (size_t start = 0; start < err.size();) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(start, 5, "time=") != 0) out += err.substr(start, end - start);
    start = end;
  }
  return out;
}

std::string refused(const std::string& file, const std::string& why, const std::string& wayOut) {
  return "rerev: " + file + ": not merged: " + why + "; " + wayOut + "\n";
}
const std::string kByHand = "resolve it by hand (git checkout --ours/--theirs, or git mergetool)";

std::string textRowRefusal(const std::string& file, const std::string& pattern) {
  return refused(file,
                 "both sides changed it, and its path policy (\"" + pattern +
                     "\", classification \"structured\", resolver \"text\") takes only one side's change",
                 kByHand +
                     ", or give it a row in .zenk/merge-policy.json with a classification other than \"structured\", "
                     "which merges it by lines");
}

class DriverSaysWhyTest : public testing::DriverRepoTest {
 protected:
  void TearDown() override {
    ::unsetenv("ZENK_THEIRS_BRANCH");
    DriverRepoTest::TearDown();
  }

  // Branch `branch` from the current commit with `theirs`, then `ours` on main, and a
  // real `git merge` of the branch (aborted when it conflicts).
  rerev::testing::GitRun mergeBranch(const std::string& branch, const std::string& path, const std::string& ours,
                                     const std::string& theirs, int64_t at) {
    repo_.git({"checkout", "-q", "-b", branch});
    commitAt(path, theirs, "theirs", at + 200);
    repo_.checkout("main");
    commitAt(path, ours, "ours", at + 100);
    auto run = repo_.tryGit({"merge", "--no-edit", branch});
    if (!run.ok()) repo_.git({"merge", "--abort"});
    return run;
  }

  void routeEverything() {
    testing::registerMergeDriver(repo_);
    repo_.write(".gitattributes", "* merge=zenk\n");
    repo_.commitAll("attributes");
  }
};

TEST_F(DriverSaysWhyTest, EveryConflictWithoutMarkersSaysWhyAndTheWayOut) {
  repo_.write(".zenk/merge-policy.json",
              R"({"pathPolicies": [{"pattern": "notes/*.md", "classification": "code", "resolver": "manual"},
                                   {"pattern": "odd/*.dat", "classification": "structured", "resolver": "csv_rows"}]})");
  struct Row {
    std::string path, base, ours, theirs, said;
  };
  const Row rows[] = {
      {"yarn.lock", "a@1:\n  v 1\n", "a@1:\n  v 2\nb@1:\n", "a@1:\n  v 3\n",
       refused("yarn.lock",
               "its path policy (\"**/*.lock\") never merges it, and no resolved replace decision names it",
               kByHand + ", or resolve a replace decision (git.resolveBinaryReplaceDecision)")},
      {"notes/a.md", "1\n2\n", "o\n2\n", "1\nt\n",
       refused("notes/a.md", "its path policy (\"notes/*.md\") has the resolver \"manual\"", kByHand)},
      {"odd/a.dat", "1\n2\n", "o\n2\n", "1\nt\n",
       refused("odd/a.dat", "both sides changed it, and its resolver \"csv_rows\" merges no structured file", kByHand)},
      {"blob.txt", std::string("a\0b\n", 4), std::string("a\0o\n", 4), std::string("a\0t\n", 4),
       refused("blob.txt", "a side is binary (a NUL byte)", kByHand)},
      // The seven formats the built-in rows make structured with the resolver "text".
      {"a.jsonc", "1\n2\n3\n", "o\n2\n3\n", "1\n2\nt\n", textRowRefusal("a.jsonc", "**/*.jsonc")},
      {"a.xml", "1\n2\n3\n", "o\n2\n3\n", "1\n2\nt\n", textRowRefusal("a.xml", "**/*.xml")},
      {"a.ini", "1\n2\n3\n", "o\n2\n3\n", "1\n2\nt\n", textRowRefusal("a.ini", "**/*.ini")},
      {"a.cfg", "1\n2\n3\n", "o\n2\n3\n", "1\n2\nt\n", textRowRefusal("a.cfg", "**/*.cfg")},
      {"a.properties", "1\n2\n3\n", "o\n2\n3\n", "1\n2\nt\n", textRowRefusal("a.properties", "**/*.properties")},
      {"a.conf", "1\n2\n3\n", "o\n2\n3\n", "1\n2\nt\n", textRowRefusal("a.conf", "**/*.conf")},
      {".editorconfig", "1\n2\n3\n", "o\n2\n3\n", "1\n2\nt\n", textRowRefusal(".editorconfig", "**/.editorconfig")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto run = drive(row.path, row.base, row.ours, row.theirs);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out, row.ours);
    EXPECT_EQ(driverLines(run.err), row.said);
  }
  // A policy row that is not "structured" merges the same file by lines.
  repo_.write(".zenk/merge-policy.json",
              R"({"pathPolicies": [{"pattern": "**/*.xml", "classification": "code", "resolver": "text"}]})");
  auto byLines = drive("a.xml", "1\n2\n3\n", "o\n2\n3\n", "1\n2\nt\n");
  EXPECT_EQ(byLines.code, 0) << byLines.err;
  EXPECT_EQ(byLines.out, "o\n2\nt\n");
  EXPECT_EQ(byLines.err, "");
}

// A diff git reports as binary (its attributes say so) has no hunks to merge by.
TEST_F(DriverSaysWhyTest, ADiffGitTreatsAsBinarySaysSo) {
  repo_.write(".gitattributes", "* -diff\n");
  auto run = drive("a.txt", "1\n2\n3\n", "o\n2\n3\n", "1\n2\nt\n");
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(run.out, "o\n2\n3\n");
  EXPECT_EQ(run.err, refused("a.txt", "git diffs a side as binary", kByHand));
}

// The README's own setup with `.zenk/` kept: a JSON file merged once, then a second
// branch forked from the same base is fenced off, and says so; a paused file says that.
TEST_F(DriverSaysWhyTest, TheFenceSaysWhichAndTheWayOut) {
  ::unsetenv("ZENK_DATABASE_URL");
  routeEverything();
  const std::string base = "{\"a\": 1, \"b\": 1, \"c\": 1}\n";
  commitAt("cfg.json", base, "base", 1700000000);
  repo_.git({"branch", "second"});
  auto first = mergeBranch("first", "cfg.json", "{\"a\": 2, \"b\": 1, \"c\": 1}\n", "{\"a\": 1, \"b\": 2, \"c\": 1}\n",
                           1700000000);
  ASSERT_TRUE(first.ok()) << first.err;
  repo_.checkout("second");
  commitAt("cfg.json", "{\"a\": 1, \"b\": 1, \"c\": 3}\n", "second", 1700000500);
  repo_.checkout("main");
  const std::string oursBefore = repo_.read("cfg.json");
  auto run = repo_.tryGit({"merge", "--no-edit", "second"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("CONFLICT"), std::string::npos) << run.out;
  EXPECT_EQ(repo_.read("cfg.json"), oursBefore);
  const std::string fenced =
      refused("cfg.json", "its merge base is not the content rerev last recorded for it (structured-sync fence)",
              kByHand +
                  ", or give it a row in .zenk/merge-policy.json with its resolver and a classification other than "
                  "\"structured\", which merges it without the fence");
  EXPECT_NE(run.err.find(fenced), std::string::npos) << run.err;
  repo_.git({"merge", "--abort"});

  // The way out the line names: a row that is not "structured" merges it, fence or not.
  repo_.write(".zenk/merge-policy.json",
              R"({"pathPolicies": [{"pattern": "*.json", "classification": "code", "resolver": "json_object"}]})");
  auto routed = repo_.tryGit({"merge", "--no-edit", "second"});
  ASSERT_TRUE(routed.ok()) << routed.out << routed.err;
  EXPECT_EQ(repo_.read("cfg.json"), "{\n  \"a\": 2,\n  \"b\": 2,\n  \"c\": 3\n}\n");
  repo_.remove(".zenk/merge-policy.json");

  PathPolicies policies;
  ASSERT_TRUE(setStructuredSyncPause(Context::background(), policies, repo_.root(), "cfg.json", true, "alice"));
  auto paused = mergeBranch("third", "cfg.json", "{\"a\": 9, \"b\": 2, \"c\": 3}\n", "{\"a\": 2, \"b\": 9, \"c\": 3}\n",
                            1700001000);
  EXPECT_EQ(paused.exitCode, 1);
  EXPECT_NE(paused.err.find(refused("cfg.json", "its structured sync is paused (structured-sync fence)",
                                    "resume it (git.setStructuredSyncPause, paused false), or " + kByHand)),
            std::string::npos)
      << paused.err;
}

// The README's own value rule, and strategy "theirs": the line names the side whose
// value the file holds, and the rule.
TEST_F(DriverSaysWhyTest, AValueRuleNamesTheSideItKeptAndItself) {
  repo_.write(".zenk/merge-policy.json",
              R"({"jsonValueRules": [{"path": "package.json", "pointer": "/version", "strategy": "semver_max"},
                                     {"path": "app.json", "pointer": "/version", "strategy": "theirs"},
                                     {"path": "app.json", "pointer": "/deps/1", "strategy": "ours"}]})");
  struct Row {
    std::string path, base, ours, theirs, merged, said;
  };
  const Row rows[] = {
      // Numbers are no versions: semver_max keeps ours.
      {"package.json", R"({"version": 1})", R"({"version": 2})", R"({"version": 3})", "{\n  \"version\": 2\n}\n",
       "rerev: package.json: key version changed on both sides; kept ours (value rule semver_max)\n"},
      {"package.json", R"({"version": "1.0.0"})", R"({"version": "2.0.0"})", R"({"version": "3.0.0"})",
       "{\n  \"version\": \"3.0.0\"\n}\n",
       "rerev: package.json: key version changed on both sides; kept theirs (value rule semver_max)\n"},
      // The merge alone keeps ours' higher version; the rule takes theirs.
      {"app.json", R"({"version": "1.0.0"})", R"({"version": "2.0.0"})", R"({"version": "1.5.0"})",
       "{\n  \"version\": \"1.5.0\"\n}\n",
       "rerev: app.json: key version changed on both sides; kept theirs (value rule theirs)\n"},
      // One side changed each value; each rule keeps the other side, and says so.
      {"app.json", R"({"deps": ["a", "b"], "version": "1"})", R"({"deps": ["a", "b"], "version": "2"})",
       R"({"deps": ["a", "B"], "version": "1"})",
       "{\n  \"deps\": [\n    \"a\",\n    \"b\"\n  ],\n  \"version\": \"1\"\n}\n",
       "rerev: app.json: key version changed on ours; kept theirs (value rule theirs); key deps[1] changed on theirs; "
       "kept ours (value rule ours)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " " + row.theirs);
    // Each row is the first merge of its file for the fence.
    ::setenv("ZENK_DATABASE_URL", db_.file(std::to_string(&row - rows) + ".sqlite3").c_str(), 1);
    auto run = drive(row.path, row.base, row.ours, row.theirs);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, row.merged);
    EXPECT_EQ(run.err, row.said);
  }
}

// A resolved decision decides every later merge of its path, and says so each time.
TEST_F(DriverSaysWhyTest, AReplaceDecisionSaysSoEveryTimeItDecides) {
  auto d = resolveBinaryReplaceDecision(Context::background(), repo_.root(), "yarn.lock", "", "theirs", "u");
  ASSERT_TRUE(d);
  const std::string said = "rerev: yarn.lock: replaced by theirs (replace decision " + d->decisionId + ")\n";
  for (int merge = 0; merge < 2; ++merge) {
    SCOPED_TRACE(merge);
    std::string n = std::to_string(merge);
    auto run = drive("yarn.lock", "a@1:\n", "a@1:\nours" + n + "@1:\n", "a@1:\ntheirs" + n + "@1:\n");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "a@1:\ntheirs" + n + "@1:\n");
    EXPECT_EQ(run.err, said);
  }
}

// ZENK_THEIRS_BRANCH naming a ref git does not know: ours is kept, and the line says it
// is for want of theirs' commit time.
TEST_F(DriverSaysWhyTest, AnUnknownTheirsBranchSaysTheTimeIsUnknown) {
  testing::registerMergeDriver(repo_);
  repo_.write(".gitattributes", "*.txt merge=zenk\n");
  repo_.commitAll("attributes");
  commitAt("notes.txt", "v1\nv2\nv3\n", "base", 1700000000);
  ::setenv("ZENK_THEIRS_BRANCH", "no-such-branch", 1);
  auto run = mergeBranch("feat", "notes.txt", "v1\nours\nv3\n", "v1\ntheirs\nv3\n", 1700000000);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("notes.txt"), "v1\nours\nv3\n");
  EXPECT_NE(
      run.err.find("rerev: notes.txt: lines 2-2 changed on both sides; kept ours (theirs' commit time unknown)\n"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("more recent"), std::string::npos) << run.err;
}

// Twelve keys both sides changed: every one is named.
TEST_F(DriverSaysWhyTest, ALineNamesEveryPlace) {
  std::string base = "{", ours = "{", theirs = "{", keys;
  for (int i = 0; i < 12; ++i) {
    std::string k = "\"k" + std::to_string(10 + i) + "\": ";
    const char* sep = i == 0 ? "" : ", ";
    base += sep + k + "0";
    ours += sep + k + "1";
    theirs += sep + k + "2";
    keys += std::string(i == 0 ? "" : ", ") + "k" + std::to_string(10 + i);
  }
  base += "}";
  ours += "}";
  theirs += "}";
  auto run = drive("many.json", base, ours, theirs);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "rerev: many.json: keys " + keys + " changed on both sides; kept theirs (incoming side)\n");
}

// A JSON file merged by lines (a row with another classification and the resolver
// "text") whose version both sides changed: the more-recent rule keeps theirs' line, and
// the value rule then sets ours' version. The line names the side the file holds and the
// rule, not the side the rule overrode; where the sides met elsewhere too, the line
// merge's clause for those lines stays beside the rule's.
TEST_F(DriverSaysWhyTest, AValueRuleOverALineMergeNamesTheSideTheFileHolds) {
  routeEverything();
  repo_.write(".zenk/merge-policy.json",
              R"({"pathPolicies": [{"pattern": "**/*.json", "classification": "code", "resolver": "text"}],
                  "jsonValueRules": [{"path": "app.json", "pointer": "/version", "strategy": "semver_max"}]})");
  struct Row {
    std::string base, ours, theirs, merged, said;
  };
  const Row rows[] = {
      {"{\n  \"name\": \"a\",\n  \"version\": \"1.0.0\"\n}\n", "{\n  \"name\": \"a\",\n  \"version\": \"2.0.0\"\n}\n",
       "{\n  \"name\": \"a\",\n  \"version\": \"1.5.0\"\n}\n", "{\n  \"name\": \"a\",\n  \"version\": \"2.0.0\"\n}\n",
       "rerev: app.json: key version changed on both sides; kept ours (value rule semver_max)\n"},
      // The name met too: its line is theirs, the version the rule's.
      {"{\n  \"name\": \"a\",\n  \"x\": 0,\n  \"version\": \"1.0.0\"\n}\n",
       "{\n  \"name\": \"o\",\n  \"x\": 0,\n  \"version\": \"2.0.0\"\n}\n",
       "{\n  \"name\": \"t\",\n  \"x\": 0,\n  \"version\": \"1.5.0\"\n}\n",
       "{\n  \"name\": \"t\",\n  \"version\": \"2.0.0\",\n  \"x\": 0\n}\n",
       "rerev: app.json: lines 2-2 changed on both sides; kept theirs (more recent); key version changed on both "
       "sides; kept ours (value rule semver_max)\n"},
  };
  int64_t at = 1700000000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base);
    repo_.checkout("main");
    commitAt("app.json", row.base, "base", at);
    std::string branch = "feat" + std::to_string(&row - rows);
    auto run = mergeBranch(branch, "app.json", row.ours, row.theirs, at);
    at += 1000;
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(repo_.read("app.json"), row.merged);
    EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
  }
}

// A strategy rerev does not know acts as "ours", and the line says so: it names the word,
// that rerev does not know it, and what it did; not what the word may have meant.
TEST_F(DriverSaysWhyTest, AnUnknownStrategySaysItActsAsOurs) {
  repo_.write(".zenk/merge-policy.json",
              R"({"jsonValueRules": [{"path": "app.json", "pointer": "/version", "strategy": "newest"}]})");
  struct Row {
    std::string ours, theirs, merged, said;
  };
  const std::string why = "(value rule \"newest\", a strategy rerev does not know, which acts as ours)\n";
  const Row rows[] = {
      // The merge alone keeps theirs' higher version; the rule keeps ours'.
      {R"({"version": "1.1.0"})", R"({"version": "1.2.0"})", "{\n  \"version\": \"1.1.0\"\n}\n",
       "rerev: app.json: key version changed on both sides; kept ours " + why},
      {R"({"version": "1.0.0"})", R"({"version": "1.2.0"})", "{\n  \"version\": \"1.0.0\"\n}\n",
       "rerev: app.json: key version changed on theirs; kept ours " + why},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ours);
    ::setenv("ZENK_DATABASE_URL", db_.file("u" + std::to_string(&row - rows) + ".sqlite3").c_str(), 1);
    auto run = drive("app.json", R"({"version": "1.0.0"})", row.ours, row.theirs);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, row.merged);
    EXPECT_EQ(driverLines(run.err), row.said);
    // The policy file's check names the word too.
    EXPECT_NE(run.err.find("strategy \\\"newest\\\""), std::string::npos) << run.err;
  }
}

// A structured row with a code resolver ("js_ast", "ts_ast") merges its files by lines,
// as a code file is: both sides' changes, and where they meet, git's markers and a
// conflict; never ours alone as a clean result.
TEST_F(DriverSaysWhyTest, ACodeResolverOfAStructuredRowMergesByLines) {
  routeEverything();
  repo_.write(".zenk/merge-policy.json",
              R"({"pathPolicies": [{"pattern": "**/*.js", "classification": "structured", "resolver": "js_ast"},
                                   {"pattern": "**/*.ts", "classification": "structured", "resolver": "ts_ast"}]})");
  const std::string base = "const a = 1;\nconst b = 2;\nconst c = 3;\nconst d = 4;\n";
  for (const std::string path : {"app.js", "app.ts"}) {
    SCOPED_TRACE(path);
    repo_.checkout("main");
    commitAt(path, base, "base", 1700000000);
    auto run = mergeBranch("clean-" + path, path, "const a = 10;\nconst b = 2;\nconst c = 3;\nconst d = 4;\n",
                           "const a = 1;\nconst b = 2;\nconst c = 3;\nconst d = 40;\n", 1700000000);
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(repo_.read(path), "const a = 10;\nconst b = 2;\nconst c = 3;\nconst d = 40;\n");
    // The result is the file's canonical content: the next merge of it is not fenced.
    auto next = mergeBranch("next-" + path, path, "const a = 10;\nconst b = 2;\nconst c = 30;\nconst d = 40;\n",
                            "const a = 10;\nconst b = 20;\nconst c = 3;\nconst d = 40;\n", 1700001000);
    ASSERT_TRUE(next.ok()) << next.out << next.err;
    EXPECT_EQ(repo_.read(path), "const a = 10;\nconst b = 20;\nconst c = 30;\nconst d = 40;\n");
  }
}

TEST_F(DriverSaysWhyTest, ACodeResolverOfAStructuredRowLeavesMeetingChangesToGit) {
  routeEverything();
  repo_.write(".zenk/merge-policy.json",
              R"({"pathPolicies": [{"pattern": "**/*.js", "classification": "structured", "resolver": "js_ast"}]})");
  commitAt("app.js", "const a = 1;\nconst b = 2;\n", "base", 1700000000);
  // Both sides remove line 2 and change line 1 differently: an overlap no rule settles.
  auto run = mergeBranch("feat", "app.js", "const a = 10;\n", "const a = 11;\nconst b = 2;\nconst z = 0;\n",
                         1700000000);
  EXPECT_FALSE(run.ok()) << run.out << run.err;
  EXPECT_NE(run.out.find("CONFLICT (content): Merge conflict in app.js"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace rerev::merge
