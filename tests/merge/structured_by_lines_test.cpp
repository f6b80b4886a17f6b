// Structured files whose sides hold what a merged tree cannot keep (comments, custom
// tags, merge keys, bytes that are not UTF-8) are merged by lines, as git would, and
// must still read in their format; YAML sides the reader cannot read fail fast.
// Run through the "merge-driver" command as git runs it, and through real `git merge`
// runs with the driver named in a committed .gitattributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/file_ops.h"
#include "common/json.h"
#include "common/subprocess.h"
#include "codecs/tree_codecs.h"
#include "db/handle.h"
#include "driver_repo.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/yaml_alias_bomb.h"

namespace rerev::merge {
namespace {

using testing::fixtureFile;

class StructuredByLinesTest : public testing::DriverRepoTest {};

// Real files whose sides change different lines: the driver gives what git gives, every
// comment, tag and merge key kept, and the written bytes become the canonical content.
TEST_F(StructuredByLinesTest, RealFilesWithCommentsTagsAndMergeKeysMergeAsGitMergesThem) {
  struct Row {
    const char* dir;
    const char* path;
    const char* ext;
    const char* kept;  // content a structured merge would have lost
  };
  const Row rows[] = {
      {"no-response", ".github/workflows/no-response.yml", "yml", "# Schedule for ten minutes after the hour"},
      {"dns-policy", "surface/dns/policies/delete.yaml", "yaml", "- <<: *GA"},
      {"idna-pyproject", "pyproject.toml", "toml", "\"I\",            # isort"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dir);
    std::string d = std::string(row.dir) + "/";
    std::string base = fixtureFile(d + "base." + row.ext);
    std::string ours = fixtureFile(d + "ours." + row.ext);
    std::string theirs = fixtureFile(d + "theirs." + row.ext);
    auto git = gitMergeFile(base, ours, theirs);
    ASSERT_EQ(git.exitCode, 0);
    auto run = drive(row.path, base, ours, theirs);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, git.out);
    EXPECT_NE(run.out.find(row.kept), std::string::npos);
    EXPECT_EQ(scalar("SELECT canonical_hash FROM zenk_structured_sync_files WHERE file_path = '" +
                     std::string(row.path) + "'"),
              sha256Hex(run.out));
    EXPECT_EQ(scalar("SELECT holder_client_id FROM zenk_structured_sync_files WHERE file_path = '" +
                     std::string(row.path) + "'"),
              "merge_driver");
  }
  EXPECT_NE(fixtureFile("dns-policy/ours.yaml").find("resource: !REF googlecloudsdk"), std::string::npos);
}

// What decides between the structured merge and the line merge, one change per side.
TEST_F(StructuredByLinesTest, OnlyContentTheTreeCannotKeepSendsAFileToTheLineMerge) {
  const std::string nestedKeys = std::string(28, '{') + std::string(28, '}');
  struct Row {
    const char* path;
    std::string base, ours, theirs;
    std::string want;
  };
  const Row rows[] = {
      // Structured: a '#' inside quotes, a block scalar or a plain scalar is no comment.
      {"a.yaml", "a: \"x #1\"\nb: |\n  # kept\nc: d#e\nz: 1\n", "a: \"x #1\"\nb: |\n  # kept\nc: d#e\nz: 2\n",
       "a: \"x #1\"\nb: |\n  # kept\nc: d#e\nz: 1\nw: 0\n", "a: \"x #1\"\nb: \"# kept\\n\"\nc: \"d#e\"\nw: 0\nz: 2\n"},
      {"a.toml", "k = \"#1\"\nz = 1\n", "k = \"#1\"\nz = 2\n", "y = 0\nk = \"#1\"\nz = 1\n",
       "k = '#1'\ny = 0\nz = 2\n"},
      {"a.yaml", "a: !!str 1\nz: 1\n", "a: !!str 1\nz: 2\n", "w: 0\na: !!str 1\nz: 1\n", "a: \"1\"\nw: 0\nz: 2\n"},
      // By lines: a comment, a block scalar's header comment, a custom tag, a merge key,
      // and bytes that are not UTF-8.
      {"a.yaml", "# c\nz: 1\nx: 1\n", "# c\nz: 2\nx: 1\n", "# c\nz: 1\nx: 1\ny: 0\n", "# c\nz: 2\nx: 1\ny: 0\n"},
      {"a.yaml", "b: | # c\n  t\nz: 1\nx: 1\n", "b: | # c\n  t\nz: 2\nx: 1\n", "b: | # c\n  t\nz: 1\nx: 1\ny: 0\n",
       "b: | # c\n  t\nz: 2\nx: 1\ny: 0\n"},
      {"a.yaml", "a: !Ref x\nz: 1\nx: 1\n", "a: !Ref x\nz: 2\nx: 1\n", "a: !Ref x\nz: 1\nx: 1\ny: 0\n",
       "a: !Ref x\nz: 2\nx: 1\ny: 0\n"},
      {"a.yaml", "d: &d {p: 1}\ne:\n  <<: *d\nz: 1\nx: 1\n", "d: &d {p: 1}\ne:\n  <<: *d\nz: 2\nx: 1\n",
       "d: &d {p: 1}\ne:\n  <<: *d\nz: 1\nx: 1\ny: 0\n", "d: &d {p: 1}\ne:\n  <<: *d\nz: 2\nx: 1\ny: 0\n"},
      {"a.toml", "z = 1 # c\nx = 1\n", "z = 2 # c\nx = 1\n", "z = 1 # c\nx = 1\ny = 0\n", "z = 2 # c\nx = 1\ny = 0\n"},
      {"a.toml", "k = '''\n#1'''\nz = 1 # c\nx = 1\n", "k = '''\n#1'''\nz = 2 # c\nx = 1\n",
       "k = '''\n#1'''\nz = 1 # c\nx = 1\ny = 0\n", "k = '''\n#1'''\nz = 2 # c\nx = 1\ny = 0\n"},
      {"a.json", "{\n\"s\": \"\xff\",\n\"z\": 1,\n\"x\": 1\n}\n", "{\n\"s\": \"\xff\",\n\"z\": 2,\n\"x\": 1\n}\n",
       "{\n\"s\": \"\xff\",\n\"z\": 1,\n\"x\": 2\n}\n", "{\n\"s\": \"\xff\",\n\"z\": 2,\n\"x\": 2\n}\n"},
      {"a.yaml", "s: \"\xff\"\nz: 1\nx: 1\n", "s: \"\xff\"\nz: 2\nx: 1\n", "s: \"\xff\"\nz: 1\nx: 2\n",
       "s: \"\xff\"\nz: 2\nx: 2\n"},
      // By lines too: anchors and aliases, keys that are not texts, a '#' after a quote
      // or a bracket that the reader takes for a comment, and lone surrogate escapes.
      {"a.yaml", "d: &d [1]\ne: *d\nz: 1\nx: 1\n", "d: &d [1]\ne: *d\nz: 2\nx: 1\n",
       "d: &d [1]\ne: *d\nz: 1\nx: 1\ny: 0\n", "d: &d [1]\ne: *d\nz: 2\nx: 1\ny: 0\n"},
      {"a.yaml", "1: one\nz: 1\nx: 1\n", "1: one\nz: 2\nx: 1\n", "1: one\nz: 1\nx: 1\ny: 0\n",
       "1: one\nz: 2\nx: 1\ny: 0\n"},
      {"a.yaml", "~: n\nz: 1\nx: 1\n", "~: n\nz: 2\nx: 1\n", "~: n\nz: 1\nx: 1\ny: 0\n", "~: n\nz: 2\nx: 1\ny: 0\n"},
      {"a.yaml", "a: \"v\"#c\nz: 1\nx: 1\n", "a: \"v\"#c\nz: 2\nx: 1\n", "a: \"v\"#c\nz: 1\nx: 1\ny: 0\n",
       "a: \"v\"#c\nz: 2\nx: 1\ny: 0\n"},
      {"a.json", "{\n\"k\\ud800\": 1,\n\"k\\ud801\": 2,\n\"z\": 1,\n\"x\": 1\n}\n",
       "{\n\"k\\ud800\": 1,\n\"k\\ud801\": 2,\n\"z\": 2,\n\"x\": 1\n}\n",
       "{\n\"k\\ud800\": 1,\n\"k\\ud801\": 2,\n\"z\": 1,\n\"x\": 2\n}\n",
       "{\n\"k\\ud800\": 1,\n\"k\\ud801\": 2,\n\"z\": 2,\n\"x\": 2\n}\n"},
      // By lines too: what the reader is known to misread, which as a tree would be
      // written as another document (the key "foo" for "?foo", a mapping for "?x", an
      // empty text for a kept block scalar that ends the file on a blank line).
      {"a.yaml", "a: { ?foo: bar }\nz: 1\nx: 1\n", "a: { ?foo: bar }\nz: 2\nx: 1\n",
       "a: { ?foo: bar }\nz: 1\nx: 1\ny: 0\n", "a: { ?foo: bar }\nz: 2\nx: 1\ny: 0\n"},
      {"a.yaml", "a: [?x]\nz: 1\nx: 1\n", "a: [?x]\nz: 2\nx: 1\n", "a: [?x]\nz: 1\nx: 1\ny: 0\n",
       "a: [?x]\nz: 2\nx: 1\ny: 0\n"},
      {"a.yaml", "z: 1\nx: 1\nb: |+\n  t\n  ", "z: 2\nx: 1\nb: |+\n  t\n  ", "z: 1\nx: 2\nb: |+\n  t\n  ",
       "z: 2\nx: 2\nb: |+\n  t\n  "},
      // yaml-test-suite L24T/01: a clipped block scalar whose last, more-indented line ends
      // the file without a line break (the tree would be "x\n ", a line break short).
      {"a.yaml", "z: 1\nx: 1\nfoo: |\n  x\n   ", "z: 2\nx: 1\nfoo: |\n  x\n   ", "z: 1\nx: 2\nfoo: |\n  x\n   ",
       "z: 2\nx: 2\nfoo: |\n  x\n   "},
      // A key that is a mapping whose key is a mapping, 28 levels down: its text used to
      // double at each level (gigabytes, and past the store's deadline).
      {"a.yaml", "k: " + nestedKeys + "\nz: 1\nx: 1\n", "k: " + nestedKeys + "\nz: 2\nx: 1\n",
       "k: " + nestedKeys + "\nz: 1\nx: 1\ny: 0\n", "k: " + nestedKeys + "\nz: 2\nx: 1\ny: 0\n"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base);
    // A path of its own for each row: the fence holds each file's last merged content.
    auto run = drive(std::to_string(++n) + "/" + row.path, row.base, row.ours, row.theirs);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, row.want);
  }
}

// git's clean text is left in the file, a conflict, so that both sides' changes are
// there to see (ours untouched lost theirs' to a `git add`).
TEST_F(StructuredByLinesTest, ALineMergeThatNoLongerReadsLeavesGitsTextAsAConflict) {
  struct Row {
    const char* path;
    std::string base, ours, theirs;
    const char* format;
  };
  // Each side adds the same key at another place: git merges the lines cleanly, but the
  // result holds the key twice.
  const Row rows[] = {
      {"c.yaml", "# c\na: 1\nb: 2\n", "# c\na: 1\nk: 1\nb: 2\n", "# c\na: 1\nb: 2\nk: 2\n", "YAML"},
      {"c.toml", "# c\na = 1\nb = 2\n", "# c\na = 1\nk = 1\nb = 2\n", "# c\na = 1\nb = 2\nk = 2\n", "TOML"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto git = gitMergeFile(row.base, row.ours, row.theirs);
    ASSERT_EQ(git.exitCode, 0);
    auto run = drive(row.path, row.base, row.ours, row.theirs);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out, git.out);
    EXPECT_EQ(run.err, std::string("rerev: ") + row.path + ": its merge by lines does not read back as " + row.format +
                           "; left to git's merge, which is clean but does not read back as " + row.format +
                           " (both sides' changes are in the file; resolve it by hand)\n");
  }
}

// A side that is no YAML document makes the file text for the merge: ours puts such text
// in its first line, theirs changes its last, and the driver merges them as git does.
// A document too large for the reader to expand ends the driver at once (exit 2, the
// output untouched); text in UTF-16 is declined as not YAML text, and the line merge
// leaves it to git.
TEST_F(StructuredByLinesTest, YamlSidesTheReaderCannotReadAreMergedAsText) {
  const std::string base = "a: 1\nb: 1\nc: 1\n", theirs = "a: 1\nb: 1\nc: 2\n";
  for (std::string bad : {",", ",z", ",]", ",2]\nm: 1", "[[[[[[[[", "a: 1\n---\nb: 2"}) {
    SCOPED_TRACE(bad);
    std::string ours = bad + "\nb: 1\nc: 1\n";
    auto run = drive("c.yaml", base, ours, theirs);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, bad + "\nb: 1\nc: 2\n");
    EXPECT_EQ(run.out, gitMergeFile(base, ours, theirs).out);
  }
  const std::string bomb = rerev::testing::yamlAliasBomb();
  auto expanded = drive("bomb.yaml", "a: 1\n", bomb, "a: 2\n");
  EXPECT_EQ(expanded.code, 2);
  EXPECT_NE(expanded.err.find("[ZENK MERGE] yaml: document expands past"), std::string::npos) << expanded.err;
  EXPECT_EQ(expanded.out, bomb);
  std::string wide("a\0:\0 \0002\0\n\0", 10);
  auto run = drive("c.yaml", "a: 1\n", wide, "a: 3\n");
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(run.out, wide);
}

// What another program reads of a file: Python's json or tomllib, the document as
// compact JSON with sorted keys ("" and a test failure when it does not read).
json::Value readWithPython(const std::string& module, const std::string& file) {
  const std::string script = "import sys, json, " + module + "\n" + "with open(sys.argv[1], 'rb') as f:\n" +
                             "    doc = " + module + ".load(f)\n" +
                             "sys.stdout.write(json.dumps(doc, sort_keys=True, ensure_ascii=True))\n";
  auto r = runProcess(Context::background(), {"/usr/bin/python3", "-c", script, file});
  EXPECT_TRUE(r) << file << ": " << (r ? "" : r.error().text());
  if (!r) return nullptr;
  auto v = json::parse(r->out);
  EXPECT_TRUE(v) << r->out;
  return v ? *v : json::Value();
}

// Clean structured merges of sides that hold what the writers used to write wrongly
// (characters a YAML scalar cannot hold raw, YAML keys too long for the implicit form,
// TOML keys with line breaks, tabs or quotes, floats): the result reads, with a reader
// other than the driver's, as the merged document, and TOML floats keep their text.
TEST_F(StructuredByLinesTest, CleanResultsReadBackAsTheMergedDocument) {
  struct Row {
    const char* path;
    std::string base, ours, theirs;
    json::Value want;
  };
  const std::string longKey(1100, 'k');
  const Row rows[] = {
      {"a.yaml",
       "s: \"a\\x7Fb\\x85c\\u2028d\\uFFFE\"\nz: 1\n",
       "s: \"a\\x7Fb\\x85c\\u2028d\\uFFFE\"\nz: 2\n",
       "s: \"a\\x7Fb\\x85c\\u2028d\\uFFFE\"\nz: 1\ny: \"\\x9F\"\n",
       {{"s",
         "a\x7f"
         "b\xc2\x85"
         "c\xe2\x80\xa8"
         "d\xef\xbf\xbe"},
        {"y", "\xc2\x9f"},
        {"z", 2}}},
      {"b.yaml",
       "? " + longKey + "\n: 1\nz: 1\n",
       "? " + longKey + "\n: 1\nz: 2\n",
       "? " + longKey + "\n: 1\nz: 1\ny: 0\n",
       {{longKey, 1}, {"y", 0}, {"z", 2}}},
      {"a.toml",
       "\"a\\nb\" = 6\n\"t\\tu\" = 7\n\"q'r\" = 8\nz = 1\n",
       "\"a\\nb\" = 6\n\"t\\tu\" = 7\n\"q'r\" = 8\nz = 2\n",
       "\"a\\nb\" = 6\n\"t\\tu\" = 7\n\"q'r\" = 8\nz = 1\ny = 0\n",
       {{"a\nb", 6}, {"t\tu", 7}, {"q'r", 8}, {"y", 0}, {"z", 2}}},
      {"b.toml",
       "pi = 3.14\nz = 1\n",
       "pi = 3.14\nz = 2\n",
       "pi = 3.14\nz = 1\ny = 0.1\n",
       {{"pi", 3.14}, {"y", 0.1}, {"z", 2}}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::string path = "r" + std::to_string(++n) + "/" + row.path;
    auto run = drive(path, row.base, row.ours, row.theirs);
    ASSERT_EQ(run.code, 0) << run.err;
    json::Value got;
    if (std::string(row.path).ends_with(".toml")) {
      got = readWithPython("tomllib", repo_.root() + "/.merge_file_o");
    } else {
      auto v = codecs::decodeYaml(run.out);
      ASSERT_TRUE(v) << v.error().text() << "\n" << run.out;
      got = *v;
    }
    EXPECT_EQ(got, row.want) << run.out;
  }
  EXPECT_NE(repo_.read(".merge_file_o").find("pi = 3.14\n"), std::string::npos) << repo_.read(".merge_file_o");
}

// A real `git merge` with the driver named in a committed .gitattributes: the comments
// stay, the merge is clean, and the fence accepts the next merge of the file.
TEST_F(StructuredByLinesTest, ARealGitMergeKeepsCommentsAndTheNextMergeIsAccepted) {
  testing::registerMergeDriver(repo_, "rerev");
  repo_.write(".gitattributes", "*.yml merge=rerev\n*.toml merge=rerev\n");
  const std::string wf = ".github/workflows/no-response.yml";
  repo_.write(wf, fixtureFile("no-response/base.yml"));
  repo_.write("pyproject.toml", fixtureFile("idna-pyproject/base.toml"));
  repo_.commitAll("base");
  repo_.git({"checkout", "-q", "-b", "feat"});
  repo_.write(wf, fixtureFile("no-response/theirs.yml"));
  repo_.write("pyproject.toml", fixtureFile("idna-pyproject/theirs.toml"));
  repo_.commitAll("theirs");
  repo_.checkout("main");
  repo_.write(wf, fixtureFile("no-response/ours.yml"));
  repo_.write("pyproject.toml", fixtureFile("idna-pyproject/ours.toml"));
  repo_.commitAll("ours");
  auto run = repo_.tryGit({"merge", "--no-edit", "feat"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read(wf), gitMergeFile(fixtureFile("no-response/base.yml"), fixtureFile("no-response/ours.yml"),
                                         fixtureFile("no-response/theirs.yml"))
                                .out);
  EXPECT_EQ(repo_.read("pyproject.toml"),
            gitMergeFile(fixtureFile("idna-pyproject/base.toml"), fixtureFile("idna-pyproject/ours.toml"),
                         fixtureFile("idna-pyproject/theirs.toml"))
                .out);
  EXPECT_EQ(scalar("SELECT canonical_hash FROM zenk_structured_sync_files WHERE file_path = '" + wf + "'"),
            sha256Hex(repo_.read(wf)));
  // Both sides edit the merged file again: its base is the canonical content now.
  std::string merged = repo_.read(wf);
  repo_.git({"checkout", "-q", "feat"});
  repo_.git({"merge", "-q", "--no-edit", "main"});
  std::string theirs2 = merged;
  theirs2.replace(theirs2.find("daysUntilClose: 14"), 18, "daysUntilClose: 21");
  repo_.write(wf, theirs2);
  repo_.commitAll("theirs again");
  repo_.checkout("main");
  std::string ours2 = merged;
  ours2.replace(ours2.find("runs-on: ubuntu-latest"), 22, "runs-on: ubuntu-24.04");
  repo_.write(wf, ours2);
  repo_.commitAll("ours again");
  run = repo_.tryGit({"merge", "--no-edit", "feat"});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  std::string again = repo_.read(wf);
  EXPECT_NE(again.find("daysUntilClose: 21"), std::string::npos);
  EXPECT_NE(again.find("runs-on: ubuntu-24.04"), std::string::npos);
  EXPECT_NE(again.find("# Both `issue_comment` and `scheduled` event types"), std::string::npos);
}

}  // namespace
}  // namespace rerev::merge
