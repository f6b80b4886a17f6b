// Small three-way merges of each format through the driver as git runs it. A clean exit
// says the output is the merged document, so for every exit 0 the output is read by a
// reader that shares no code with the driver's (tests/support/independent_reader.h) and
// must be the expected document. A file that is not a document of its format is merged
// as git merges text.
//
// Each table is one kind of case; a new case is a new row, a new kind a new table run
// through expectRows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.h"
#include "driver_repo.h"
#include "support/independent_reader.h"

namespace rerev::merge {
namespace {

// What a row's output must be: the document (JSON text) read by the independent reader,
// or, for a file merged as text, exactly what `git merge-file` makes of the sides.
inline const std::string kAsGitMerges = "<as git merges the text>";

struct Row {
  const char* name;
  std::string path;  // its extension names the format
  std::string base, ours, theirs;
  int code;
  std::string want;  // the document as JSON, or kAsGitMerges
};

std::string formatOf(const std::string& path) {
  if (path.ends_with(".json")) return "json";
  if (path.ends_with(".toml")) return "toml";
  return "yaml";
}

class DriverReadBackTest : public testing::DriverRepoTest {
 protected:
  void expectRows(const std::vector<Row>& rows) {
    int n = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // A folder of its own for each row: the fence holds each file's last merged content.
      std::string path = std::to_string(++n) + "/" + row.path;
      auto run = drive(path, row.base, row.ours, row.theirs);
      EXPECT_EQ(run.code, row.code) << run.err << run.out;
      if (row.want == kAsGitMerges) {
        auto git = gitMergeFile(row.base, row.ours, row.theirs);
        EXPECT_EQ(run.code, git.exitCode == 0 ? 0 : 1);
        EXPECT_EQ(run.out, git.out);
        continue;
      }
      if (run.code != 0) continue;
      auto want = rerev::testing::readIndependently("json", row.want);
      auto got = rerev::testing::readIndependently(formatOf(row.path), run.out);
      if (!want || !got) {
        ADD_FAILURE() << (want ? got : want).error().text() << "\n" << run.out;
        continue;
      }
      EXPECT_EQ(*got, *want) << run.out;
    }
  }
};

TEST_F(DriverReadBackTest, PlainMergesReadAsTheMergedDocument) {
  expectRows({
      {"json keys of both sides", "a.json", "{\"a\": 1, \"b\": 1}\n", "{\"a\": 2, \"b\": 1}\n",
       "{\"a\": 1, \"b\": 3, \"c\": [1, \"x\"]}\n", 0, R"({"a": 2, "b": 3, "c": [1, "x"]})"},
      {"json nested objects and texts", "a.json", R"({"o": {"p": "<&>", "q": 1.5}, "z": null})",
       R"({"o": {"p": "<&>\u00e9", "q": 1.5}, "z": null})", R"({"o": {"p": "<&>", "q": 2.25}, "z": null, "n": -7})", 0,
       R"({"o": {"p": "<&>\u00e9", "q": 2.25}, "z": null, "n": -7})"},
      {"yaml mapping", "a.yaml", "name: app\nreplicas: 1\nports:\n  - 80\n", "name: app\nreplicas: 3\nports:\n  - 80\n",
       "name: app\nreplicas: 1\nports:\n  - 80\nimage: \"x:1.0\"\n", 0,
       R"({"name": "app", "replicas": 3, "ports": [80], "image": "x:1.0"})"},
      {"yaml texts that look like other kinds", "a.yaml", "a: \"1\"\nb: \"null\"\nc: x\n",
       "a: \"1\"\nb: \"null\"\nc: y\n", "a: \"1\"\nb: \"null\"\nc: x\nd: \"true\"\n", 0,
       R"({"a": "1", "b": "null", "c": "y", "d": "true"})"},
      {"toml tables", "a.toml", "title = \"t\"\n[server]\nport = 80\nhost = \"h\"\n",
       "title = \"t\"\n[server]\nport = 8080\nhost = \"h\"\n", "title = \"u\"\n[server]\nport = 80\nhost = \"h\"\n", 0,
       R"({"title": "u", "server": {"port": 8080, "host": "h"}})"},
      {"toml dates and floats", "a.toml", "d = 1979-05-27\npi = 3.14\nn = 1\n", "d = 1979-05-27\npi = 3.14\nn = 2\n",
       "d = 1979-05-28\npi = 3.14\nn = 1\n", 0, R"({"d": {"<time>": "1979-05-28"}, "pi": 3.14, "n": 2})"},
  });
}

// What both sides added is in the clean result, and every character and key the writers
// put down reads back as itself: insertions at one place of a list (ours' first, one
// made by both once), characters outside YAML's printable set, keys a YAML writer must
// write explicitly or a TOML writer must quote, and floats in their shortest text.
TEST_F(DriverReadBackTest, BothSidesAdditionsAndEveryCharacterReadBack) {
  const std::string longKey(1100, 'k');
  expectRows({
      {"json: both append to a list", "a.json", R"({"deps": ["a", "b"]})", R"({"deps": ["a", "b", "from-ours"]})",
       R"({"deps": ["a", "b", "from-theirs"]})", 0, R"({"deps": ["a", "b", "from-ours", "from-theirs"]})"},
      {"yaml: both append to a list", "a.yaml", "deps: [a, b]\n", "deps: [a, b, from-ours]\n",
       "deps: [a, b, from-theirs]\n", 0, R"({"deps": ["a", "b", "from-ours", "from-theirs"]})"},
      {"toml: both append to a list", "a.toml", "deps = [\"a\", \"b\"]\n", "deps = [\"a\", \"b\", \"from-ours\"]\n",
       "deps = [\"a\", \"b\", \"from-theirs\"]\n", 0, R"({"deps": ["a", "b", "from-ours", "from-theirs"]})"},
      {"json: both fill an empty list", "a.json", R"({"l": []})", R"({"l": [1]})", R"({"l": [2]})", 0,
       R"({"l": [1, 2]})"},
      {"json: one insertion made by both", "a.json", R"({"l": ["a"], "x": 1})", R"({"l": ["a", "c"], "x": 1})",
       R"({"l": ["a", "c"], "x": 2})", 0, R"({"l": ["a", "c"], "x": 2})"},
      {"yaml: DEL, C1, NEL, LS and U+FFFE", "a.yaml", "a: x\nb: 1\n",
       "a: \"x\\x7f\\x80\\N\\L\\uFFFEy\"\nb: 1\n", "a: x\nb: 2\n", 0,
       R"({"a": "x\u007f\u0080\u0085\u2028\ufffey", "b": 2})"},
      {"yaml: a key too long to be implicit", "a.yaml", "b: 1\n", "? " + longKey + "\n: 1\nb: 1\n", "b: 2\n", 0,
       R"({")" + longKey + R"(": 1, "b": 2})"},
      {"toml: keys holding a line feed and a tab", "a.toml", "x = 1\n", "x = 2\n",
       "x = 1\n\"a\\nb\" = 6\n\"c\\td\" = 7\n", 0, R"({"x": 2, "a\nb": 6, "c\td": 7})"},
      {"toml: floats keep their value", "a.toml", "pi = 3.14\nn = 1\n", "pi = 3.14\nn = 2\n",
       "pi = 3.14\nn = 1\ne = 2.5e-8\n", 0, R"({"pi": 3.14, "n": 2, "e": 2.5e-8})"},
      {"yaml: anchors and aliases go to the line merge", "a.yaml", "a: &x 1\nb: *x\nc: 1\ne: 1\nf: 1\nd: 1\n",
       "a: &x 1\nb: *x\nc: 2\ne: 1\nf: 1\nd: 1\n", "a: &x 1\nb: *x\nc: 1\ne: 1\nf: 1\nd: 3\n", 0, kAsGitMerges},
  });
}

// A side that is no document of its format at all (templated YAML, a JSON cut short) makes
// the file text for the merge: git's answer, whether or not the result is a document.
TEST_F(DriverReadBackTest, ASideThatIsNoDocumentIsMergedAsText) {
  const std::string helm =
      "apiVersion: apps/v1\n"
      "kind: Deployment\n"
      "metadata:\n"
      "  name: {{ include \"chart.fullname\" . }}\n"
      "  labels:\n"
      "    {{- include \"chart.labels\" . | nindent 4 }}\n"
      "rollout:\n"
      "  replicas: {{ .Values.replicaCount }}\n"
      "  template:\n"
      "    pod:\n"
      "      containers:\n"
      "        - name: {{ .Chart.Name }}\n"
      "          image: \"{{ .Values.image.repository }}:{{ .Values.image.tag }}\"\n"
      "          imagePullPolicy: {{ .Values.image.pullPolicy }}\n";
  auto edit = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  expectRows({
      {"templated yaml", "templates/deployment.yaml", helm, edit(helm, "kind: Deployment", "kind: StatefulSet"),
       edit(helm, "imagePullPolicy: {{ .Values.image.pullPolicy }}",
            "imagePullPolicy: {{ .Values.image.pullPolicy }}\n          ports:\n            - containerPort: 80"),
       0, kAsGitMerges},
      {"ours cut short", "a.json", "{\n  \"a\": 1,\n  \"b\": 1,\n  \"c\": 1,\n  \"d\": 1\n}\n",
       "{\n  \"a\": 2,\n  \"b\": 1,\n  \"c\": 1,\n  \"d\": 1\n",
       "{\n  \"a\": 1,\n  \"b\": 1,\n  \"c\": 3,\n  \"d\": 1\n}\n", 0, kAsGitMerges},
      {"theirs repeats a key", "a.yaml", "a: 1\nb: 1\nc: 1\n", "a: 2\nb: 1\nc: 1\n", "a: 1\nb: 1\nc: 1\nc: 2\n", 0,
       kAsGitMerges},
      {"theirs holds two documents", "a.yaml", "a: 1\nb: 1\n", "a: 2\nb: 1\n", "a: 1\nb: 1\n---\nc: 1\n", 0,
       kAsGitMerges},
      {"base is no table", "a.toml", "a = 1\nb = \n", "a = 2\nb = \n", "a = 1\nb = \nc = 3\n", 0, kAsGitMerges},
  });
}

// The merged file as text is not the structured sync's canonical content: the state the
// fence seeded from the base stays as it was.
TEST_F(DriverReadBackTest, AFileMergedAsTextLeavesItsCanonicalContentAlone) {
  const std::string base = "a: 1\n{{- if .Values.b }}\nb: 1\n{{- end }}\nc: 1\n";
  auto run = drive("t/a.yaml", base, "a: 2\n{{- if .Values.b }}\nb: 1\n{{- end }}\nc: 1\n",
                   "a: 1\n{{- if .Values.b }}\nb: 1\n{{- end }}\nc: 2\n");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "a: 2\n{{- if .Values.b }}\nb: 1\n{{- end }}\nc: 2\n");
  EXPECT_EQ(scalar("SELECT canonical_hash FROM zenk_structured_sync_files WHERE file_path = 't/a.yaml'"),
            sha256Hex(base));
  EXPECT_EQ(scalar("SELECT revision FROM zenk_structured_sync_files WHERE file_path = 't/a.yaml'"), "1");
}

// Values a writer may put down as what reads back as something else: the clean result,
// whichever way the driver reaches it, reads as the merged document.
TEST_F(DriverReadBackTest, ValuesAWriterMayMisspellReadAsTheMergedDocument) {
  expectRows({
      {"yaml next line", "a.yaml", "z: 1\ns: \"x\\Ny\"\n", "z: 2\ns: \"x\\Ny\"\n", "z: 1\ns: \"x\\Ny\"\nw: 0\n", 0,
       R"({"s": "x\u0085y", "z": 2, "w": 0})"},
      {"yaml delete", "a.yaml", "z: 1\ns: \"x\\x7fy\"\n", "z: 2\ns: \"x\\x7fy\"\n", "z: 1\ns: \"x\\x7fy\"\nw: 0\n", 0,
       R"({"s": "x\u007fy", "z": 2, "w": 0})"},
      {"toml key with a newline", "a.toml", "z = 1\n\"a\\nb\" = 6\n", "z = 2\n\"a\\nb\" = 6\n",
       "z = 1\n\"a\\nb\" = 6\nw = 0\n", 0, R"({"a\nb": 6, "z": 2, "w": 0})"},
      {"toml key with a tab", "a.toml", "z = 1\n\"a\\tb\" = 6\n", "z = 2\n\"a\\tb\" = 6\n",
       "z = 1\n\"a\\tb\" = 6\nw = 0\n", 0, R"({"a\tb": 6, "z": 2, "w": 0})"},
  });
}

}  // namespace
}  // namespace rerev::merge
