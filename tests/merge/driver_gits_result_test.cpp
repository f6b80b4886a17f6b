// Where the driver hands a file to git's merge, the result is git's: its markers where
// git conflicts, its clean text where that reads as a document of the format, and a
// conflict with git's text in the file where it does not. And every road of a structured
// file's line merge is checked: a key both sides added, sides the check must read as the
// merge read them, YAML directives. Run through the "merge-driver" command as git runs it.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/subprocess.h"
#include "driver_repo.h"

namespace rerev::merge {
namespace {

using testing::fixtureFile;
using testing::withDriverLabels;

class DriverGitsResultTest : public testing::DriverRepoTest {
 protected:
  // Rows of .zenk/merge-policy.json that merge documents without the fence.
  void noFenceRows() {
    repo_.write(".zenk/merge-policy.json",
                R"({"pathPolicies": [{"pattern": "**/*.toml", "classification": "code", "resolver": "toml_object"},
                                     {"pattern": "**/*.yaml", "classification": "code", "resolver": "yaml_object"},
                                     {"pattern": "**/*.json", "classification": "code", "resolver": "json_object"}]})");
  }
};

// Regression: real files git merges cleanly, as their maintainers committed them, were
// called "another document than the merge of the sides' values" and made a conflict.
TEST_F(DriverGitsResultTest, RealFilesGitMergesCleanlyTakeGitsResult) {
  struct Row {
    const char* dir;
    const char* path;
  };
  const Row rows[] = {{"tokio-travis", ".travis.yml"}, {"vite-publish", ".github/workflows/publish.yml"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dir);
    const std::string d = std::string(row.dir) + "/";
    const std::string base = fixtureFile(d + "base.yml"), ours = fixtureFile(d + "ours.yml"),
                      theirs = fixtureFile(d + "theirs.yml");
    auto git = gitMergeFile(base, ours, theirs);
    ASSERT_EQ(git.exitCode, 0);
    auto run = drive(row.path, base, ours, theirs);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, git.out);
  }
}

// The same through a real `git merge`, the driver named in a committed .gitattributes:
// the merge is clean and the file is the one the maintainers committed.
TEST_F(DriverGitsResultTest, ARealGitMergeOfTheTravisFileIsClean) {
  testing::registerMergeDriver(repo_, "rerev");
  repo_.write(".gitattributes", "*.yml merge=rerev\n");
  repo_.commitAll("attributes");
  const std::string base = fixtureFile("tokio-travis/base.yml"), ours = fixtureFile("tokio-travis/ours.yml"),
                    theirs = fixtureFile("tokio-travis/theirs.yml");
  auto git = gitMergeFile(base, ours, theirs);
  ASSERT_EQ(git.exitCode, 0);
  auto merged = mergeFile(".travis.yml", base, ours, theirs);
  EXPECT_TRUE(merged.ok()) << merged.out << merged.err;
  EXPECT_EQ(repo_.read(".travis.yml"), git.out);
}

// Regression: a line merge that did not read back left ours untouched without markers,
// so that a `git add` lost theirs' change unseen. git's clean text, with both sides'
// changes, is in the file; a conflict, since it holds a key twice.
TEST_F(DriverGitsResultTest, ALineMergeThatDoesNotReadBackLeavesGitsTextAsAConflict) {
  struct Row {
    const char* name;
    const char* path;
    std::string base, ours, theirs;
    const char* why;
    bool noFence = false;
  };
  const Row rows[] = {
      {"toml", "c.toml", "# c\n[a]\nk = 1\nz = 1\n", "# c\n[a]\nk = 1\ny = 2\nz = 1\n",
       "# c\n[a]\nk = 1\nz = 1\ny = 3\n", "does not read back as TOML"},
      // The rows without the fence were merged as text and held to no check.
      {"toml, no fence", "n.toml", "# c\n[t]\np = 1\nq = 1\nr = 1\n", "# c\n[t]\np = 1\nx = 1\nq = 1\nr = 1\n",
       "# c\n[t]\np = 1\nq = 1\nr = 1\nx = 2\n", "does not read back as TOML", true},
      {"yaml, no fence", "n.yaml", "# c\nt:\n  p: 1\n  q: 1\n  r: 1\n", "# c\nt:\n  p: 1\n  x: 1\n  q: 1\n  r: 1\n",
       "# c\nt:\n  p: 1\n  q: 1\n  r: 1\n  x: 2\n", "does not read back as YAML", true},
      // JSON's reader keeps a repeated key's last value: the key is found in the lines.
      {"json, lone surrogate", "s.json", "{\n  \"s\": \"\\ud800\",\n  \"a\": 1,\n  \"b\": 2\n}\n",
       "{\n  \"s\": \"\\ud800\",\n  \"x\": 1,\n  \"a\": 1,\n  \"b\": 2\n}\n",
       "{\n  \"s\": \"\\ud800\",\n  \"a\": 1,\n  \"x\": 2,\n  \"b\": 2\n}\n", "holds the key /x twice"},
      // Documents the reader refuses, merged as text: a tab after "-".
      {"yaml the reader refuses", "tab.yaml", "l:\n-\tx\nt:\n  p: 1\n  q: 1\n  r: 1\n",
       "l:\n-\tx\nt:\n  p: 1\n  x: 1\n  q: 1\n  r: 1\n", "l:\n-\tx\nt:\n  p: 1\n  q: 1\n  r: 1\n  x: 2\n",
       "holds the key /t/x twice"},
      // A multi-line string whose line-ending backslash joins a character that is not
      // ASCII: TOML the reader's guard refuses. A table added at two places.
      {"toml the reader refuses", "g.toml", "s = \"\"\"a\\\n\u00e9\"\"\"\n[t]\np = 1\n",
       "s = \"\"\"a\\\n\u00e9\"\"\"\n[t]\np = 1\n[dependencies]\na = \"1\"\n",
       "s = \"\"\"a\\\n\u00e9\"\"\"\n[dependencies]\nb = \"2\"\n[t]\np = 1\n", "holds the key /dependencies twice"},
      // The same key spelt another way by each side: an escape, quotes.
      {"json, a key spelt with an escape", "e.json", "{\n  \"s\": \"\\ud800\",\n  \"a\": 1,\n  \"b\": 2\n}\n",
       "{\n  \"s\": \"\\ud800\",\n  \"x\": 1,\n  \"a\": 1,\n  \"b\": 2\n}\n",
       "{\n  \"s\": \"\\ud800\",\n  \"a\": 1,\n  \"\\u0078\": 2,\n  \"b\": 2\n}\n", "holds the key /x twice"},
      {"json the reader refuses, a key spelt with an escape", "c.json", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n}\n",
       "{\n  \"a\": 1,\n  \"x\": 1,\n  \"b\": 2,\n  \"c\": 3,\n}\n",
       "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n  \"\\u0078\": 2,\n}\n", "holds the key /x twice"},
      {"yaml the reader refuses, a key quoted", "q.yaml", "l:\n-\tx\nt:\n  p: 1\n  q: 1\n  r: 1\n",
       "l:\n-\tx\nt:\n  p: 1\n  x: 1\n  q: 1\n  r: 1\n", "l:\n-\tx\nt:\n  p: 1\n  q: 1\n  r: 1\n  'x': 2\n",
       "holds the key /t/x twice"},
      {"toml the reader refuses, a key quoted", "q.toml", "s = \"\"\"a\\\n\u00e9\"\"\"\n[t]\np = 1\nq = 1\nr = 1\n",
       "s = \"\"\"a\\\n\u00e9\"\"\"\n[t]\np = 1\nx = 1\nq = 1\nr = 1\n",
       "s = \"\"\"a\\\n\u00e9\"\"\"\n[t]\np = 1\nq = 1\nr = 1\n\"x\" = 2\n", "holds the key /t/x twice"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.noFence) noFenceRows();
    auto git = gitMergeFile(row.base, row.ours, row.theirs);
    ASSERT_EQ(git.exitCode, 0);
    auto run = drive(row.path, row.base, row.ours, row.theirs);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out, git.out);
    EXPECT_NE(run.err.find(std::string("rerev: ") + row.path + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(row.why), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("left to git's merge"), std::string::npos) << run.err;
  }
}

// Regression: checks that could not read a side let the line merge pass: a JSON text
// with a lone surrogate escape, a YAML stream that starts with a directive. Both sides'
// inserts joined at one place put theirs' line into ours' new value; git conflicts there.
TEST_F(DriverGitsResultTest, SidesTheMergeReadAreReadByTheCheck) {
  struct Row {
    const char* name;
    const char* path;
    std::string base, ours, theirs;
  };
  const Row rows[] = {
      {"json, lone surrogate", "s.json", "{\n  \"s\": \"\\ud800\",\n  \"b\": {\n    \"y\": 1\n  }\n}\n",
       "{\n  \"s\": \"\\ud800\",\n  \"b\": {\n    \"y\": 1\n  },\n  \"c\": {\n    \"w\": 1\n  }\n}\n",
       "{\n  \"s\": \"\\ud800\",\n  \"b\": {\n    \"y\": 1\n    ,\"z\": 2\n  }\n}\n"},
      {"yaml directive", "ci.yaml", "%YAML 1.2\n---\n# ci\njobs:\n  test:\n    steps:\n      - run: make\n",
       "%YAML 1.2\n---\n# ci\njobs:\n  test:\n    steps:\n      - run: make\n  lint:\n    steps:\n      - run: lint\n",
       "%YAML 1.2\n---\n# ci\njobs:\n  test:\n    steps:\n      - run: make\n      - run: make coverage\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto git = gitMergeFile(row.base, row.ours, row.theirs);
    ASSERT_EQ(git.exitCode, 1);
    auto run = drive(row.path, row.base, row.ours, row.theirs);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out, withDriverLabels(git.out)) << run.err;
    EXPECT_NE(run.err.find("left to git's merge"), std::string::npos) << run.err;
  }
}

// Where git's merge is clean and reads as a document, the handed-over file is merged:
// a directive-led stream whose sides change different jobs. Regression: without a
// comment, a directive-led document was merged as a tree and written without its
// directive, and "%YAML 1.1"'s boolean yes came back as the text "yes".
TEST_F(DriverGitsResultTest, ADirectiveBelongsToTheDocumentAfterIt) {
  struct Row {
    const char* path;
    std::string base, ours, theirs;
  };
  const Row rows[] = {
      {"ci.yaml", "%YAML 1.2\n---\n# ci\njobs:\n  test:\n    run: make\n  lint:\n    run: lint\n",
       "%YAML 1.2\n---\n# ci\njobs:\n  test:\n    run: make all\n  lint:\n    run: lint\n",
       "%YAML 1.2\n---\n# ci\njobs:\n  test:\n    run: make\n  lint:\n    run: lint all\n"},
      {"v.yaml", "%YAML 1.1\n---\na: 1\nb: yes\nc: 1\n", "%YAML 1.1\n---\na: 5\nb: yes\nc: 1\n",
       "%YAML 1.1\n---\na: 1\nb: yes\nc: 6\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto git = gitMergeFile(row.base, row.ours, row.theirs);
    ASSERT_EQ(git.exitCode, 0);
    auto run = drive(row.path, row.base, row.ours, row.theirs);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, git.out);
    EXPECT_EQ(run.err, "");
  }
}

// Regression: under local-first (a pull the daemon runs from the branch's own remote) a
// line merge the checks refused was handed to git's merge and written with its markers,
// where every other meeting of the sides keeps the local text: the local side stands.
TEST_F(DriverGitsResultTest, UnderLocalFirstAHandedOverFileKeepsOurs) {
  struct Row {
    const char* path;
    std::string base, ours, theirs;
    const char* said;
  };
  const Row rows[] = {
      // git conflicts: theirs' step would read into ours' new job.
      {"ci.yaml", "%YAML 1.2\n---\n# ci\njobs:\n  test:\n    steps:\n      - run: make\n",
       "%YAML 1.2\n---\n# ci\njobs:\n  test:\n    steps:\n      - run: make\n  lint:\n    steps:\n      - run: lint\n",
       "%YAML 1.2\n---\n# ci\njobs:\n  test:\n    steps:\n      - run: make\n      - run: make coverage\n",
       "rerev: ci.yaml: lines 7-7 changed on theirs; kept ours (local-first)\n"},
      // git is clean, but holds x twice.
      {"c.yaml", "# c\na: 0\nb: 1\nc: 2\n", "# c\na: 0\nx: 1\nb: 1\nc: 2\n", "# c\na: 0\nb: 1\nc: 2\nx: 2\n",
       "rerev: c.yaml: lines 4-4 changed on theirs; kept ours (local-first)\n"},
  };
  ::setenv("ZENK_MERGE_LOCAL_FIRST", "1", 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto run = drive(row.path, row.base, row.ours, row.theirs);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, row.ours);
    EXPECT_EQ(run.err, row.said);
  }
  ::unsetenv("ZENK_MERGE_LOCAL_FIRST");
}

// The edit/delete conflict of a managed document is an error of the run (exit 2), whose
// line names the file, the key and the way out.
TEST_F(DriverGitsResultTest, AnEditDeleteConflictNamesTheFileAndTheWayOut) {
  auto run = drive("c.json", R"({"a":{"x":1}})", R"({"a":{"x":1,"y":2}})", "{}");
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_EQ(run.out, R"({"a":{"x":1,"y":2}})");
  EXPECT_EQ(run.err,
            "[ZENK MERGE] c.json: not merged: Structured edit/delete conflict on key \"a\".; resolve it by hand (git "
            "checkout --ours/--theirs, or git mergetool), then git add c.json\n");
}

// Regression: a conflict-marker-size above 1024, which git takes, made every merge of
// the file exit 2; one below 7 left git's markers in the file with exit 0, so that git
// committed them: the conflict was looked for as markers of seven characters.
TEST_F(DriverGitsResultTest, AnyMarkerSizeGitTakesIsTaken) {
  // Ranges that overlap without being the same lines: no rule of rerev's settles them.
  for (int size : {2000, 3, 6}) {
    SCOPED_TRACE(size);
    repo_.write(".merge_file_b", "1\n2\n3\n4\n5\n");
    repo_.write(".merge_file_o", "1\nA\nB\n4\n5\n");
    repo_.write(".merge_file_t", "1\n2\nC\nD\n5\n");
    const std::string argv0 = REREV_BINARY;
    RunOptions opts;
    opts.dir = repo_.root();
    RunResult partial;
    auto r = runProcess(Context::background(),  // a test's own child: no call to bound it
                        {argv0, "merge-driver", "--file-path", "a.txt", "--marker-size", std::to_string(size),
                         ".merge_file_b", ".merge_file_o", ".merge_file_t"},
                        opts, &partial);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exitCode(), 1) << partial.err;
    const std::string out = repo_.read(".merge_file_o");
    EXPECT_EQ(out.find(std::string(size, '<') + " "), 2u) << out.substr(0, 80);
    EXPECT_NE(out.find("\n" + std::string(size, '>') + " "), std::string::npos);
  }
}

}  // namespace
}  // namespace rerev::merge
