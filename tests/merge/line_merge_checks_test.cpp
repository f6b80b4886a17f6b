// A structured file's line merge checked against its sides' documents: both sides'
// inserts joined at one place give one side's line to the other's new section (a key
// under a new TOML table, a step under a new job, a key under a new YAML document), and
// such a merge is left to git's merge, with the reason on stderr. Table cases of the
// checks, then real `git merge` runs with the driver named in .gitattributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "driver_repo.h"
#include "merge/line_merge_checks.h"
#include "support/independent_reader.h"

namespace rerev::merge {
namespace {

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(LineMergeChecks, AMergeFitsWhenEveryValueIsASidesOrTheirMerge) {
  struct Row {
    const char *merged, *base, *ours, *theirs;
    const char* where;
  };
  const Row rows[] = {
      {R"({"a":2,"b":3})", R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":1,"b":3})", ""},
      // A value both changed: either side's (the winner rule, a value rule), or their merge.
      {R"({"a":2})", R"({"a":1})", R"({"a":2})", R"({"a":3})", ""},
      {R"({"a":3})", R"({"a":1})", R"({"a":2})", R"({"a":3})", ""},
      {R"({"l":[0,1,2]})", R"({"l":[0]})", R"({"l":[0,1]})", R"({"l":[0,2]})", ""},
      {R"({"a":4})", R"({"a":1})", R"({"a":2})", R"({"a":3})", "/a"},
      // Theirs' key moved into ours' new table.
      {R"({"p":{"x":1},"t":{"r":{"line":1,"docs":["s"]}}})", R"({"p":{"x":1}})",
       R"({"p":{"x":1},"t":{"r":{"line":1}}})", R"({"p":{"x":1,"docs":["s"]}})", "/p/docs"},
      // A key no side has, and a key both dropped.
      {R"({"a":1,"z":0})", R"({"a":1})", R"({"a":2})", R"({"a":1,"b":0})", "/a"},
      {R"({"b":0})", R"({"a":1,"b":0})", R"({"b":0})", R"({"b":0})", ""},
      {R"({"a":1})", R"({"a":1,"b":0})", R"({"a":1})", R"({"b":0})", "/a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.merged);
    auto m = parsed(row.merged), b = parsed(row.base), o = parsed(row.ours), t = parsed(row.theirs);
    EXPECT_EQ(whereMergeLeavesTheSides(&m, &b, &o, &t), row.where);
  }
  auto o = parsed(R"({"a":1})");
  EXPECT_EQ(whereMergeLeavesTheSides(&o, nullptr, &o, &o), "");
  EXPECT_EQ(whereMergeLeavesTheSides(nullptr, &o, nullptr, &o), "");
}

TEST(LineMergeChecks, InsertsOfBothSidesAtOneAnchorAreJoints) {
  auto insert = [](int64_t at, Lines lines) { return MergeOp{"insert", at, 0, std::move(lines)}; };
  std::vector<MergeOp> ours = {insert(2, {"x\n"}), insert(5, {"y\n"}), MergeOp{"replace", 7, 1, {"z\n"}},
                               insert(9, {"w\n"})};
  std::vector<MergeOp> theirs = {insert(2, {"x"}), insert(5, {"v\n"}), insert(6, {"u\n"}), insert(9, {"q\n"})};
  // The same block (up to its last line feed) is one insert; a replace is no insert.
  EXPECT_EQ(jointInsertAnchors(ours, theirs), (std::vector<int64_t>{5, 9}));
  EXPECT_TRUE(jointInsertAnchors(ours, {}).empty());
}

TEST(LineMergeChecks, LineMergesOfDocumentsAreCheckedAgainstTheirSides) {
  struct Row {
    const char* resolver;
    std::string base, ours, theirs, merged;
    std::string why;
  };
  const Row rows[] = {
      {"toml_object", "# c\n[p]\nx = 1\n", "# c\n[p]\nx = 1\n[t]\ny = 2\n", "# c\n[p]\nx = 1\nz = 3\n",
       "# c\n[p]\nx = 1\n[t]\ny = 2\nz = 3\n",
       "merged by lines, it reads as another document than the merge of the sides' values (at /p/z)"},
      {"toml_object", "# c\n[p]\nx = 1\n", "# c\n[p]\nx = 1\n[t]\ny = 2\n", "# c\n[p]\nz = 3\nx = 1\n",
       "# c\n[p]\nz = 3\nx = 1\n[t]\ny = 2\n", ""},
      {"yaml_object", "# c\na: 1\n", "# c\na: 1\nb: 2\n", "# c\na: 1\nc: 3\n", "# c\na: 1\nb: 2\nc: 3\n", ""},
      // A text that does not read is the read-back check's to report.
      {"yaml_object", "a: 1\n", "a: 1\nb: 2\n", "a: 1\nb: 3\n", "a: 1\nb: 2\nb: 3\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.merged);
    EXPECT_EQ(byLinesMergeMovesValues(row.resolver, row.base, row.ours, row.theirs, row.merged), row.why);
  }
}

// A key both sides added is found in the lines, whatever reads the text: within one
// mapping only (list entries, arrays of tables and documents are mappings of their own),
// and never one a side already held twice.
TEST(LineMergeChecks, AKeyBothSidesAddedIsFoundInTheLines) {
  struct Row {
    const char* resolver;
    std::string base, ours, theirs, merged;
    const char* twice;
  };
  const Row rows[] = {
      {"yaml_object", "t:\n  p: 1\n", "t:\n  x: 1\n  p: 1\n", "t:\n  p: 1\n  x: 2\n", "t:\n  x: 1\n  p: 1\n  x: 2\n",
       "/t/x"},
      {"yaml_object", "s:\n- a: 1\n", "s:\n- a: 1\n- name: o\n", "s:\n- name: t\n- a: 1\n",
       "s:\n- name: t\n- a: 1\n- name: o\n", ""},
      {"yaml_object", "a: 1\n", "a: 1\n---\nx: 1\n", "x: 2\n---\na: 1\n", "x: 2\n---\na: 1\n---\nx: 1\n", ""},
      {"yaml_object", "r: |\n  x: 1\n", "r: |\n  x: 1\n  x: 2\n", "r: |\n  x: 1\n", "r: |\n  x: 1\n  x: 2\n", ""},
      {"toml_object", "[t]\np = 1\n", "[t]\nx = 1\np = 1\n", "[t]\np = 1\nx = 2\n", "[t]\nx = 1\np = 1\nx = 2\n",
       "/t/x"},
      {"toml_object", "", "[[b]]\n[b.m]\nx = 1\n", "[[b]]\n[b.m]\nx = 2\n",
       "[[b]]\n[b.m]\nx = 1\n[[b]]\n[b.m]\nx = 2\n", ""},
      {"toml_object", "s = \"\"\"\nx = 1\n\"\"\"\n", "s = \"\"\"\nx = 1\nx = 2\n\"\"\"\n",
       "s = \"\"\"\nx = 1\n\"\"\"\n", "s = \"\"\"\nx = 1\nx = 2\n\"\"\"\n", ""},
      {"json_object", R"({"a": {}})", R"({"a": {"x": 1}})", R"({"a": {"y": 1}, "x": 2})",
       R"({"a": {"x": 1, "y": 1}, "x": 2})", ""},
      {"json_object", R"({"a": {}})", R"({"a": {"x": 1}})", R"({"a": {"x": 2}})", R"({"a": {"x": 1, "x": 2}})",
       "/a/x"},
      {"json_object", R"({"a": 1, "a": 2})", R"({"a": 1, "a": 2})", R"({"a": 1, "a": 3})", R"({"a": 1, "a": 3})", ""},
      {"text", "", "x\n", "x\n", "x\nx\n", ""},
      // One key spelt two ways is one key; a quoted number is not the number.
      {"json_object", R"({"a": {}})", R"({"a": {"x": 1}})", R"({"a": {"\u0078": 2}})",
       R"({"a": {"x": 1, "\u0078": 2}})", "/a/x"},
      {"yaml_object", "t:\n  p: 1\n", "t:\n  it's: 1\n  p: 1\n", "t:\n  p: 1\n  'it''s': 2\n",
       "t:\n  it's: 1\n  p: 1\n  'it''s': 2\n", "/t/it's"},
      {"yaml_object", "t:\n  p: 1\n", "t:\n  1: a\n  p: 1\n", "t:\n  p: 1\n  \"1\": b\n",
       "t:\n  1: a\n  p: 1\n  \"1\": b\n", ""},
      {"yaml_object", "p: 1\n", "on: a\np: 1\n", "p: 1\n\"on\": b\n", "on: a\np: 1\n\"on\": b\n", "/on"},
      {"yaml_object", "p: 1\n", "true: a\np: 1\n", "p: 1\n\"true\": b\n", "true: a\np: 1\n\"true\": b\n", ""},
      {"toml_object", "[t]\np = 1\n", "[t]\nx = 1\np = 1\n", "[t]\np = 1\n'x' = 2\n",
       "[t]\nx = 1\np = 1\n'x' = 2\n", "/t/x"},
      {"toml_object", "", "[\"a.b\"]\nx = 1\n", "[a.b]\nx = 2\n", "[\"a.b\"]\nx = 1\n[a.b]\nx = 2\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.merged);
    EXPECT_EQ(keyAddedTwice(row.resolver, row.base, row.ours, row.theirs, row.merged), row.twice);
  }
}

TEST(LineMergeChecks, JoinedInsertsOfTextMustReadAsBothSidesAdditions) {
  struct Row {
    const char* resolver;
    std::string base, ours, theirs, merged;
    std::string why;
  };
  auto insertAt = [](int64_t at, std::string line) { return std::vector<MergeOp>{{"insert", at, 0, {line}}}; };
  const Row rows[] = {
      // A list with a tab after its dash, which the reader refuses: no check can pass.
      {"yaml_object", "l:\n-\tx\n", "l:\n-\tx\nowner: alice\n", "l:\n-\tx\nowner: bob\n",
       "l:\n-\tx\nowner: alice\nowner: bob\n",
       "both sides' lines inserted after line 2 of the base, joined, do not read as a document"},
      // Theirs' key under ours' new document.
      {"yaml_object", "kind: Deployment\n", "kind: Deployment\n---\nkind: Service\n", "kind: Deployment\nowner: bob\n",
       "kind: Deployment\n---\nkind: Service\nowner: bob\n",
       "both sides' lines inserted after line 1 of the base, joined, do not hold both sides' additions where they "
       "were made (at the stream's documents)"},
      // Both append to the last document's list: each addition stays where it was made.
      {"yaml_object", "a: 1\n---\nl:\n- x\n", "a: 1\n---\nl:\n- x\n- y\n", "a: 1\n---\nl:\n- x\n- z\n",
       "a: 1\n---\nl:\n- x\n- y\n- z\n", ""},
      {"yaml_object", "a: 1\n---\nl:\n- x\n", "a: 1\n---\nl:\n- x\n- y\n", "a: 1\n---\nl:\n- x\nm: 2\n",
       "a: 1\n---\nl:\n- x\n- y\nm: 2\n", ""},
      {"yaml_object", "a: 1\n---\nb: 1\n", "a: 1\n---\nb: 1\nc: 2\n", "a: 1\n---\nb: 1\nc: 3\n",
       "a: 1\n---\nb: 1\nc: 2\nc: 3\n",
       "both sides' lines inserted after line 3 of the base, joined, do not read as a document"},
      // Not a structured format: nothing to check.
      {"text", "a\n", "a\nb\n", "a\nc\n", "a\nb\nc\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.merged);
    int64_t at = std::count(row.base.begin(), row.base.end(), '\n');
    std::string ourLine = row.ours.substr(row.base.size()), theirLine = row.theirs.substr(row.base.size());
    EXPECT_EQ(joinedInsertsMisplaced(row.resolver, insertAt(at, ourLine), insertAt(at, theirLine), row.base, row.ours,
                                     row.theirs, row.merged),
              row.why);
  }
}

class LineMergeChecksDriverTest : public testing::DriverRepoTest {
 protected:
  void SetUp() override {
    DriverRepoTest::SetUp();
    testing::registerMergeDriver(repo_, "rerev");
    repo_.write(".gitattributes", "*.yml merge=rerev\n*.yaml merge=rerev\n*.toml merge=rerev\n");
    repo_.commitAll("attributes");
  }
};

// The issue's cases through a real `git merge`: each is a conflict holding git's merge
// (its markers), and the driver says why; git's merge-file conflicts on every one.
TEST_F(LineMergeChecksDriverTest, JoinedInsertsThatMoveAValueAreLeftToGitsMerge) {
  struct Row {
    const char* path;
    std::string base, ours, theirs;
    const char* why;
  };
  const std::string workflow =
      "# CI\non: push\njobs:\n  test:\n    runs-on: ubuntu-latest\n    steps:\n      - run: make test\n";
  const std::string pyproject =
      "# build\n[project]\nname = \"p\"\n\n[project.optional-dependencies]\ntest = [\"pytest\"]\n";
  const Row rows[] = {
      {".github/workflows/ci.yml", workflow,
       workflow + "  lint:\n    runs-on: ubuntu-latest\n    steps:\n      - run: make lint\n",
       workflow + "      - run: make coverage\n",
       "merged by lines, it reads as another document than the merge of the sides' values (at /jobs/lint)"},
      {"pyproject.toml", pyproject, pyproject + "\n[tool.ruff]\nline-length = 100\n",
       pyproject + "docs = [\"sphinx\"]\n",
       "merged by lines, it reads as another document than the merge of the sides' values (at "
       "/project/optional-dependencies/docs)"},
      {"owners.yaml", "l:\n-\tx\n", "l:\n-\tx\nowner: alice\n", "l:\n-\tx\nowner: bob\n",
       "both sides' lines inserted after line 2 of the base, joined, do not read as a document"},
      {"deploy.yaml", "kind: Deployment\nname: web\n", "kind: Deployment\nname: web\n---\nkind: Service\n",
       "kind: Deployment\nname: web\nreplicas: 2\n",
       "both sides' lines inserted after line 2 of the base, joined, do not hold both sides' additions where they "
       "were made (at the stream's documents)"},
      // A line-ending backslash joining a non-ASCII letter, which the reader refuses.
      {"Cargo.toml", "s = \"\"\"a\\\n  \xc3\xa9\"\"\"\n", "s = \"\"\"a\\\n  \xc3\xa9\"\"\"\n[dependencies]\nx = 1\n",
       "s = \"\"\"a\\\n  \xc3\xa9\"\"\"\n[dependencies]\ny = 1\n",
       "both sides' lines inserted after line 2 of the base, joined, do not read as a document"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto git = gitMergeFile(row.base, row.ours, row.theirs);
    EXPECT_EQ(git.exitCode, 1) << git.out;
    auto run = mergeFile(row.path, row.base, row.ours, row.theirs);
    EXPECT_FALSE(run.ok()) << run.out << run.err;
    EXPECT_NE(run.err.find(std::string("rerev: ") + row.path + ": " + row.why + "; left to git's merge\n"),
              std::string::npos)
        << run.err;
    // git's merge of the sides: its markers (which name the files it merged), and
    // before them what merge-file gives.
    std::string got = repo_.read(row.path);
    EXPECT_NE(got.find("<<<<<<< "), std::string::npos) << got;
    EXPECT_NE(got.find(">>>>>>> "), std::string::npos) << got;
    EXPECT_EQ(got.substr(0, got.find("<<<<<<<")), git.out.substr(0, git.out.find("<<<<<<<")));
    repo_.git({"merge", "--abort"});
    repo_.git({"branch", "-D", "feat"});
  }
}

// The conflict markers of a file the driver leaves to git's merge (a check of a
// structured file's line merge, or an overlap no rule settles) are git's own: they name
// HEAD and the branch merged, not the driver's temporary files, and are as long as the
// file's conflict-marker-size asks when the driver is given git's %L. The file is then
// what git's own merge of the branch writes.
TEST_F(LineMergeChecksDriverTest, GitsMergeMarkersNameTheBranches) {
  repo_.git({"config", "merge.rerev.driver",
             std::string(REREV_BINARY) + " merge-driver --file-path %P --marker-size %L %O %A %B"});
  repo_.write(".gitattributes",
              "*.toml merge=rerev\n*.txt merge=rerev\nwide.txt merge=rerev conflict-marker-size=10\n");
  repo_.commitAll("attributes");
  struct Row {
    const char* path;
    std::string base, ours, theirs;
    const char* said;
  };
  const std::string pyproject =
      "# build\n[project]\nname = \"p\"\n\n[project.optional-dependencies]\ntest = [\"pytest\"]\n";
  const Row rows[] = {
      {"pyproject.toml", pyproject, pyproject + "\n[tool.ruff]\nline-length = 100\n", pyproject + "docs = [\"sphinx\"]\n",
       "left to git's merge"},
      {"notes.txt", "a\nb\nc\n", "a\nours\n", "a\ntheirs\nc\nd\n", ""},
      {"wide.txt", "a\nb\nc\n", "a\nours\n", "a\ntheirs\nc\nd\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto run = mergeFile(row.path, row.base, row.ours, row.theirs);
    EXPECT_FALSE(run.ok()) << run.out << run.err;
    EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
    std::string got = repo_.read(row.path);
    const std::string marks = std::string(row.path) == "wide.txt" ? std::string(10, '<') : std::string(7, '<');
    EXPECT_NE(got.find(marks + " HEAD\n"), std::string::npos) << got;
    EXPECT_NE(got.find(std::string(marks.size(), '>') + " feat\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("zenk-merge-file"), std::string::npos) << got;
    repo_.git({"merge", "--abort"});
    // git's own merge of the same branch, the driver switched off for it.
    repo_.write(".git/info/attributes", "* merge=text\n");
    auto own = repo_.tryGit({"merge", "--no-edit", "feat"});
    EXPECT_FALSE(own.ok()) << own.out;
    EXPECT_EQ(got, repo_.read(row.path));
    repo_.git({"merge", "--abort"});
    repo_.write(".git/info/attributes", "");
    repo_.git({"branch", "-D", "feat"});
  }
}

// Joined inserts that read back with both sides' additions where they were made stay a
// clean merge, as a stream of documents.
TEST_F(LineMergeChecksDriverTest, JoinedInsertsThatReadAsBothAdditionsMergeCleanly) {
  const std::string base = "a: 1\n---\nl:\n- x\n";
  auto run = mergeFile("two.yaml", base, base + "- y\n", base + "- z\n");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("two.yaml"), base + "- y\n\n- z\n");
  EXPECT_EQ(run.err.find("left to git's merge"), std::string::npos) << run.err;
  auto read = rerev::testing::readIndependently("yaml", "l:\n- x\n- y\n- z\n");
  ASSERT_TRUE(read) << read.error().text();
  std::string merged = repo_.read("two.yaml");
  auto last = rerev::testing::readIndependently("yaml", merged.substr(merged.find("---\n") + 4));
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(*last, *read);
}

}  // namespace
}  // namespace rerev::merge
