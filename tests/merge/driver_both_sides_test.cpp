// Merges where both sides changed one part of a file, through the driver as git runs it:
// insertions of both sides at one place in a list are all kept; a structured file
// merged by lines meets git's merge where the two sides' line changes overlap; and what
// the driver settles by its own rules (the side it keeps) is said on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/json_equality.h"
#include "codecs/tree_codecs.h"
#include "common/json.h"
#include "driver_repo.h"
#include "support/git_repo.h"

namespace rerev::merge {
namespace {

using Elements = std::vector<std::string>;

std::string joined(const Elements& e, const char* quoteMark) {
  std::string out;
  for (size_t i = 0; i < e.size(); ++i) out += (i > 0 ? ", " : "") + std::string(quoteMark) + e[i] + quoteMark;
  return out;
}

// A document with a name and, unless `deps` is null, a list of texts, in each format.
struct Format {
  const char* ext;
  std::function<std::string(const Elements*)> render;
  std::function<Result<json::Value>(std::string_view)> decode;
};

const Format kFormats[] = {
    {"json",
     [](const Elements* d) {
       return std::string("{\"name\": \"n\"") + (d ? ", \"deps\": [" + joined(*d, "\"") + "]" : "") + "}\n";
     },
     [](std::string_view t) { return json::parse(t); }},
    {"yaml", [](const Elements* d) { return std::string("name: n\n") + (d ? "deps: [" + joined(*d, "") + "]\n" : ""); },
     [](std::string_view t) { return codecs::decodeYaml(t); }},
    {"toml",
     [](const Elements* d) { return std::string("name = \"n\"\n") + (d ? "deps = [" + joined(*d, "\"") + "]\n" : ""); },
     [](std::string_view t) { return codecs::decodeToml(t); }},
};

class DriverBothSidesTest : public testing::DriverRepoTest {
 protected:
  void TearDown() override {
    ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
    DriverRepoTest::TearDown();
  }

  // A real `git merge` of branch feat (theirs, committed after ours) into main.
  rerev::testing::GitRun gitMerge(const std::string& path, const std::string& base, const std::string& ours,
                                  const std::string& theirs) {
    commitAt(path, base, "base", 1700000000);
    repo_.git({"checkout", "-q", "-b", "feat"});
    commitAt(path, theirs, "theirs", 1700000200);
    repo_.checkout("main");
    commitAt(path, ours, "ours", 1700000100);
    auto run = repo_.tryGit({"merge", "--no-edit", "feat"});
    if (!run.ok()) repo_.git({"merge", "--abort"});
    repo_.git({"branch", "-D", "feat"});
    return run;
  }
};

TEST_F(DriverBothSidesTest, OursInsertionsWereLostWhereBothSidesInsertedAtOnePlaceInAList) {
  struct Row {
    const char* name;
    std::optional<Elements> base;
    Elements ours, theirs, want;
  };
  const Row rows[] = {
      {"both append",
       Elements{"a", "b"},
       {"a", "b", "from-ours"},
       {"a", "b", "from-theirs"},
       {"a", "b", "from-ours", "from-theirs"}},
      {"both insert first", Elements{"a"}, {"o", "a"}, {"t", "a"}, {"o", "t", "a"}},
      {"into an empty list", Elements{}, {"o1", "o2"}, {"t"}, {"o1", "o2", "t"}},
      {"a list both sides added", std::nullopt, {"a", "o"}, {"a", "t"}, {"a", "o", "t"}},
      {"an identical insertion once", Elements{"a", "b"}, {"A", "b", "x"}, {"a", "b", "x"}, {"A", "b", "x"}},
      {"what both inserted alike once",
       Elements{"a"},
       {"a", "x", "o", "y"},
       {"a", "x", "t", "y"},
       {"a", "x", "o", "t", "y"}},
      {"different replacements: theirs", Elements{"a", "b", "c"}, {"a", "B", "c"}, {"a", "X", "c"}, {"a", "X", "c"}},
      {"a removal and a replacement: theirs", Elements{"a", "b", "c"}, {"a", "c"}, {"a", "X", "c"}, {"a", "X", "c"}},
  };
  int n = 0;
  for (const Format& f : kFormats) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(f.ext) + ": " + row.name);
      // A path of its own for each row: the fence holds each file's last merged content.
      std::string path = "r" + std::to_string(++n) + "/deps." + f.ext;
      auto run = drive(path, f.render(row.base ? &*row.base : nullptr), f.render(&row.ours), f.render(&row.theirs));
      ASSERT_EQ(run.code, 0) << run.err;
      auto got = f.decode(run.out);
      ASSERT_TRUE(got) << run.out;
      auto want = f.decode(f.render(&row.want));
      ASSERT_TRUE(want);
      EXPECT_TRUE(codecs::sameValue(*got, *want)) << run.out;
    }
  }
}

// A YAML file with comments is merged by lines; there every overlap used to be settled
// by the winner rule, as though auto-adopt covered the file.
TEST_F(DriverBothSidesTest, OursLinesBesideLinesTheirsDeletedWereDroppedInACommentedYamlFile) {
  const std::string base =
      "# linters for the project\n"
      "linters:\n"
      "  enable:\n"
      "    - errcheck\n"
      "    - gosimple\n"
      "    - govet\n"
      "    - staticcheck\n";
  const std::string ours =
      "# linters for the project\n"
      "linters:\n"
      "  enable:\n"
      "    - errcheck\n"
      "    - gosimple\n"
      "    # finds assignments never read\n"
      "    - ineffassign\n"
      "    - unused\n"
      "    - govet\n"
      "    - staticcheck\n";
  const std::string theirs =
      "# linters for the project\n"
      "linters:\n"
      "  enable:\n"
      "    - errcheck\n"
      "    - staticcheck\n";
  auto git = gitMergeFile(base, ours, theirs);
  ASSERT_EQ(git.exitCode, 1) << git.out;
  auto run = drive(".golangci.yml", base, ours, theirs);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.out.find("<<<<<<<"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("    - ineffassign\n"), std::string::npos) << run.out;

  // The same replaced lines keep the winner rule (theirs, with no other side to compare).
  auto replaced = drive("lint2/.golangci.yml", "# c\nv: 1\nw: 1\n", "# c\nv: 2\nw: 1\n", "# c\nv: 3\nw: 1\n");
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "# c\nv: 3\nw: 1\n");
}

TEST_F(DriverBothSidesTest, WhatTheDriverSettledOnItsOwnWasSilent) {
  testing::registerMergeDriver(repo_);
  repo_.write(".gitattributes", "*.txt merge=zenk\n*.json merge=zenk\n*.yaml merge=zenk\n");
  repo_.commitAll("attributes");
  struct Row {
    const char* path;
    std::string base, ours, theirs;
    std::string said;  // the line on standard error, "" for none
    std::string merged;
    bool localFirst = false;
  };
  const Row rows[] = {
      {"notes.txt", "v1\nv2\nv3\n", "v1\nours\nv3\n", "v1\ntheirs\nv3\n",
       "rerev: notes.txt: lines 2-2 changed on both sides; kept theirs (more recent)", "v1\ntheirs\nv3\n"},
      {"cfg.json", R"({"name": "a", "n": 1})", R"({"name": "b", "n": 1})", R"({"name": "c", "n": 1})",
       "rerev: cfg.json: key name changed on both sides; kept theirs (incoming side)",
       "{\n  \"n\": 1,\n  \"name\": \"c\"\n}\n"},
      {"deps.json", R"({"deps": ["a", "b", "c"], "x": {"a.b": 1}})", R"({"deps": ["a", "B", "c"], "x": {"a.b": 2}})",
       R"({"deps": ["a", "X", "c"], "x": {"a.b": 3}})",
       "rerev: deps.json: keys deps[1], x.\"a.b\" changed on both sides; kept theirs (incoming side)",
       "{\n  \"deps\": [\n    \"a\",\n    \"X\",\n    \"c\"\n  ],\n  \"x\": {\n    \"a.b\": 3\n  }\n}\n"},
      {"version.json", R"({"version": "1.4.0"})", R"({"version": "2.0.0"})", R"({"version": "1.5.0"})",
       "rerev: version.json: key version changed on both sides; kept ours (higher version)",
       "{\n  \"version\": \"2.0.0\"\n}\n"},
      {"ci.yaml", "tool:\n  go: go1.21\n", "tool:\n  go: go1.22\n", "tool:\n  go: go1.20\n",
       "rerev: ci.yaml: key tool.go changed on both sides; kept theirs (incoming side)", "tool:\n    go: go1.20\n"},
      {"local.txt", "1\n2\n3\n4\n5\n", "1\n3\n4\n5\n", "1\nb\nc\n4\nE\n",
       "rerev: local.txt: lines 2-3, 5-5 changed on theirs; kept ours (local-first)", "1\n3\n4\n5\n", true},
      // Nothing dropped: nothing said.
      {"apart.txt", "1\n2\n3\n", "one\n2\n3\n", "1\n2\nthree\n", "", "one\n2\nthree\n"},
      {"lists.json", R"({"deps": ["a"]})", R"({"deps": ["a", "o"]})", R"({"deps": ["a", "t"]})", "",
       "{\n  \"deps\": [\n    \"a\",\n    \"o\",\n    \"t\"\n  ]\n}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    if (row.localFirst) ::setenv("ZENK_MERGE_LOCAL_FIRST", "1", 1);
    auto run = gitMerge(row.path, row.base, row.ours, row.theirs);
    ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(repo_.read(row.path), row.merged);
    if (row.said.empty()) {
      EXPECT_EQ(run.err.find("rerev: "), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find(row.said + "\n"), std::string::npos) << run.err;
      // One line for the file.
      EXPECT_EQ(run.err.find("rerev: "), run.err.rfind("rerev: ")) << run.err;
    }
  }
}

}  // namespace
}  // namespace rerev::merge
