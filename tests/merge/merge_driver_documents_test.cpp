// The merge driver as git runs it on real structured files: where `git merge-file`
// merges a triple cleanly, the driver's clean result is the same document; numbers no
// double holds, and YAML numbers whose value depends on the reader, keep their digits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_ops.h"
#include "codecs/json_equality.h"
#include "codecs/tree_codecs.h"
#include "driver_repo.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

std::string fixture(const std::string& name) { return testing::fixtureFile("lists/" + name); }

class MergeDriverDocumentsTest : public testing::DriverRepoTest {
 protected:
  void SetUp() override {
    DriverRepoTest::SetUp();
    testing::registerMergeDriver(repo_);
    repo_.write(".gitattributes", "*.json merge=zenk\n*.yaml merge=zenk\n*.toml merge=zenk\n");
    repo_.commitAll("attributes");
  }
};

TEST_F(MergeDriverDocumentsTest, ListsBothSidesEditedAreTheDocumentGitMerges) {
  struct Row {
    const char* stem;
    const char* ext;
    Result<json::Value> (*decode)(std::string_view);
  } rows[] = {
      // tree-sitter-rust's node-types.json, releases 0.20.3, 0.20.4 and 0.21.0, cut down:
      // a top-level array whose elements both sides add, remove and change.
      {"node-types", "json", &json::parse},
      // A command list (a top-level YAML list): ours rewords one item, theirs changes another.
      {"commands", "yaml", [](std::string_view t) { return codecs::decodeYaml(t); }},
      // A pyproject.toml: ours pins one entry of `requires`, theirs changes another.
      {"pyproject", "toml", [](std::string_view t) { return codecs::decodeToml(t); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stem);
    std::string ext = r.ext;
    std::string base = fixture(std::string(r.stem) + ".base." + ext);
    std::string ours = fixture(std::string(r.stem) + ".ours." + ext);
    std::string theirs = fixture(std::string(r.stem) + ".theirs." + ext);
    auto git = gitMergeFile(base, ours, theirs);
    ASSERT_TRUE(git.ok()) << "the fixture must merge cleanly with git: " << git.out;
    std::string path = std::string("cfg/") + r.stem + "." + ext;
    auto run = mergeFile(path, base, ours, theirs);
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    auto want = r.decode(git.out);
    auto got = r.decode(repo_.read(path));
    ASSERT_TRUE(want);
    ASSERT_TRUE(got) << repo_.read(path);
    EXPECT_TRUE(codecs::sameValue(*got, *want)) << repo_.read(path) << "\n---\n" << git.out;
    repo_.git({"branch", "-D", "feat"});
  }
}

TEST_F(MergeDriverDocumentsTest, BothSidesChangingOneObjectOfAListMeetTheKeyConflict) {
  // Ours drops a member that theirs changes, inside the same element: no clean merge.
  auto run = mergeFile("tasks.json", R"([{"id":1,"owner":"a"},{"id":2}])" "\n", R"([{"id":1},{"id":2}])" "\n",
                       R"([{"id":1,"owner":"b"},{"id":2}])" "\n");
  EXPECT_FALSE(run.ok());
  EXPECT_EQ(repo_.read("tasks.json"), R"([{"id":1},{"id":2}])" "\n");  // %A untouched
}

TEST_F(MergeDriverDocumentsTest, UntouchedNumbersKeepTheirDigits) {
  struct Row {
    const char* path;
    const char* base;
    const char* ours;
    const char* theirs;
    const char* want;
  } rows[] = {
      {"package.json", "{\"x-build-id\": 123456789012345678901234567890, \"ratio\": 0.1000000000000000055511, \"a\": 1}\n",
       "{\"x-build-id\": 123456789012345678901234567890, \"ratio\": 0.1000000000000000055511, \"a\": 2}\n",
       "{\"x-build-id\": 123456789012345678901234567890, \"ratio\": 0.1000000000000000055511, \"a\": 1, \"b\": 1}\n",
       "{\n  \"a\": 2,\n  \"b\": 1,\n  \"ratio\": 0.1000000000000000055511,\n"
       "  \"x-build-id\": 123456789012345678901234567890\n}\n"},
      {"build.yaml", "id: 123456789012345678901234567890\na: 1\n", "id: 123456789012345678901234567890\na: 2\n",
       "id: 123456789012345678901234567890\na: 1\nb: 1\n", "a: 2\nb: 1\nid: 123456789012345678901234567890\n"},
      // A file mode with a leading zero is octal to a YAML 1.1 reader (Kubernetes, Ansible).
      {"deploy.yaml", "defaultMode: 0644\nbatch: 1_000\nreplicas: 1\n", "defaultMode: 0644\nbatch: 1_000\nreplicas: 2\n",
       "defaultMode: 0644\nbatch: 1_000\nreplicas: 1\nimage: web\n",
       "batch: 1_000\ndefaultMode: 0644\nimage: web\nreplicas: 2\n"},
      {"build.toml", "e = 2.71828182845904523536\na = 1\n", "e = 2.71828182845904523536\na = 2\n",
       "e = 2.71828182845904523536\na = 1\nb = 1\n", "a = 2\nb = 1\ne = 2.71828182845904523536\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    auto run = mergeFile(r.path, r.base, r.ours, r.theirs);
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(repo_.read(r.path), r.want);
    repo_.git({"branch", "-D", "feat"});
  }
}

// An npm lock file in a real `git merge`: a package both sides moved to another version
// is one side's whole entry (the higher version, with its own address and hash), said on
// standard error; packages each side added are both there, whole.
TEST_F(MergeDriverDocumentsTest, ALockFilesEntriesStayWhole) {
  auto entry = [](const std::string& name, const std::string& version, const std::string& hash) {
    return "    \"node_modules/" + name + "\": {\n      \"version\": \"" + version +
           "\",\n      \"resolved\": \"https://registry.npmjs.org/" + name + "/-/" + name + "-" + version +
           ".tgz\",\n      \"integrity\": \"sha512-" + hash + "\"\n    }";
  };
  auto lock = [](const std::string& deps, const std::vector<std::string>& entries) {
    std::string s = "{\n  \"name\": \"app\",\n  \"lockfileVersion\": 3,\n  \"requires\": true,\n  \"packages\": {\n"
                    "    \"\": {\n      \"name\": \"app\",\n      \"dependencies\": {\n" +
                    deps + "\n      }\n    }";
    for (const auto& e : entries) s += ",\n" + e;
    return s + "\n  }\n}\n";
  };
  const std::string a = "        \"a\": \"^1.0.0\"";
  struct Row {
    const char* what;
    std::string base, ours, theirs, want, said;
  };
  const Row rows[] = {
      {"both bump one package", lock(a, {entry("a", "1.0.0", "base")}), lock(a, {entry("a", "1.2.0", "ours")}),
       lock(a, {entry("a", "1.1.0", "theirs")}), lock(a, {entry("a", "1.2.0", "ours")}),
       "rerev: 1/package-lock.json: key packages.\"node_modules/a\" changed on both sides; kept ours (higher "
       "version)\n"},
      {"each adds a package", lock(a, {entry("a", "1.0.0", "base")}),
       lock(a + ",\n        \"b\": \"^2.0.0\"", {entry("a", "1.0.0", "base"), entry("b", "2.0.0", "b")}),
       lock(a + ",\n        \"c\": \"^3.0.0\"", {entry("a", "1.0.0", "base"), entry("c", "3.0.0", "c")}),
       lock(a + ",\n        \"b\": \"^2.0.0\",\n        \"c\": \"^3.0.0\"",
            {entry("a", "1.0.0", "base"), entry("b", "2.0.0", "b"), entry("c", "3.0.0", "c")}),
       ""},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A folder of its own for each row: the driver keeps each file's last merged content.
    const std::string path = std::to_string(++n) + "/package-lock.json";
    auto run = mergeFile(path, r.base, r.ours, r.theirs);
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    auto got = json::parse(repo_.read(path));
    ASSERT_TRUE(got) << repo_.read(path);
    EXPECT_EQ(*got, json::parse(r.want).value()) << repo_.read(path);
    if (!r.said.empty()) {
      EXPECT_NE(run.err.find(r.said), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("changed on both sides") != std::string::npos, !r.said.empty()) << run.err;
    repo_.git({"branch", "-D", "feat"});
  }
}

}  // namespace
}  // namespace rerev::merge
