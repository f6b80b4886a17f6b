// The managed workflow files as the host meets them: "ci.workflowRender",
// "ci.workflowSave", "ci.workflowDiscover" and "ci.workflowDelete" sent to the daemon
// process, with the files looked at on disk.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "ci_session.h"
#include "support/independent_reader.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

using ci::testing::CiSession;
using testing::TempDir;

// Drives four workflow methods through a daemon session and checks both the answers and the files
// left on disk. Rendering is compared as text. Saving is followed by discovery on the same
// workspace, so what was written must be recognised and parsed back. Deletion is tried on real and
// decoy paths. Failures arrive as plain strings starting with "error: ", so a test first makes
// sure it holds an object or list before indexing into it. The session belongs to the fixture and
// is shared by the cases of one test, while cases that save or discover in a loop each take a
// fresh temporary workspace.
class CiWorkflowsDaemon : public ::testing::Test {
 protected:
  json::Value outcome(std::string_view method, const json::Value& params) { return s_.outcome(method, params); }
  // An error or a missing answer is no object, so its JSON text is returned instead of YAML; the
  // comparison that follows then fails with the daemon's message in its output.
  std::string render(const json::Value& config) {
    json::Value r = outcome("ci.workflowRender", {{"config", config}});
    return r.is_object() ? r.value("yaml", "") : r.dump();
  }
  json::Value discover(const std::string& root) { return outcome("ci.workflowDiscover", {{"workspaceRoot", root}}); }

  CiSession s_;
};

// Matches whole lines: the newline put in front lets the first line match, and the one after
// demands a line end, so "  push:" is not found in "  push: x". A last line with no newline after
// it is not found. A text that itself holds a newline is matched across lines.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(CiWorkflowsDaemon, RenderedLines) {
  // Spacing in the expected lines matters. Labels are trimmed when there are several (" linux "
  // gives "linux"), but a single label is written as given, so " big box " leaves two spaces after
  // "runs-on:". A cron of blanks counts as none, and a cron is ignored for any kind but
  // nightly-full in these cases. "PR-MAIN" is not recognised as pr-main and renders as
  // manual-dispatch.
  struct Case {
    json::Value config;
    std::vector<std::string> present;
    // Lines that must not occur, which is how a trigger or setup step that was switched off, left
    // out or not meant for the kind is checked.
    std::vector<std::string> absent;
  } cases[] = {
      {{{"kind", "pr-main"}},
       {"  pull_request:", "  push:", R"(    branches: ["main"])", "  pr-main-gate:", "      - name: Run PR/main gate"},
       {"  workflow_dispatch:", "      - uses: actions/setup-go@v6"}},
      {{{"kind", "pr-main"}, {"pullRequest", false}, {"workflowDispatch", true}},
       {"  push:", "  workflow_dispatch:"},
       {"  pull_request:"}},
      {{{"kind", "pr-main"}, {"pushMain", false}}, {"  pull_request:"}, {"  push:", R"(    branches: ["main"])"}},
      {{{"kind", "nightly-full"}, {"scheduleCron", " \t"}, {"pullRequest", true}},
       {"      - name: Upload nightly artifacts", "            .stress/**"},
       {"  schedule:", "  pull_request:"}},
      {{{"kind", "nightly-full"}, {"scheduleCron", "0 1 * * *"}}, {"  schedule:", R"(    - cron: "0 1 * * *")"}, {}},
      {{{"kind", "manual-dispatch"}, {"scheduleCron", "0 1 * * *"}, {"goVersion", "1.22"}},
       {"      - uses: actions/setup-go@v6", R"(          go-version: "1.22")"},
       {"  schedule:"}},
      {{{"kind", "manual-dispatch"}, {"runnerLabels", {"self-hosted", " linux "}}},
       {R"(    runs-on: ["self-hosted", "linux"])"},
       {}},
      {{{"kind", "manual-dispatch"}, {"runnerLabels", {" big box "}}}, {"    runs-on:  big box "}, {}},
      {{{"kind", "manual-dispatch"}, {"runnerLabels", json::Value::array()}}, {"    runs-on: ubuntu-latest"}, {}},
      {{{"kind", "manual-dispatch"}, {"pythonVersion", R"(3"1\1)"}}, {R"(          python-version: "3\"1\\1")"}, {}},
      {{{"kind", "manual-dispatch"}, {"nodeVersion", ""}, {"mainCommand", " make  ci "}},
       {R"(          node-version: "")", "        run:  make  ci "},
       {}},
      {{{"kind", "PR-MAIN"}, {"workflowDispatch", true}, {"pullRequest", true}},
       {"  manual-dispatch:", "      - name: Run manual CI validation", "  workflow_dispatch:"},
       {"  pull_request:", "  pr-main-gate:"}},
  };
  // The checks are non-fatal, so one run reports each wrong line of each case.
  for (const auto& c : cases) {
    std::string yaml = render(c.config);
    for (const auto& line : c.present) EXPECT_TRUE(hasLine(yaml, line)) << c.config.dump() << " lacks " << line << "\n" << yaml;
    for (const auto& line : c.absent) EXPECT_FALSE(hasLine(yaml, line)) << c.config.dump() << " has " << line;
  }

  // rfind with position 0 tries only the start of the text, so a result of 0 means "starts with".
  // With nothing but a kind given, the name is written as an empty quoted string and "on:" has no
  // triggers below it.
  EXPECT_EQ(render({{"kind", "manual-dispatch"}})
                .rfind("# zenk-managed-workflow: manual-dispatch@v1\nname: \"\"\n\non:\n\njobs:\n", 0),
            0u);
  // An empty kind still renders the manual-dispatch job, but the marker comment is left out, so
  // the text begins with an empty line.
  EXPECT_EQ(render({{"kind", ""}, {"workflowName", "X"}}).rfind("\nname: X\n\non:\n\njobs:\n  manual-dispatch:\n", 0), 0u);
}

// RenderedLines only asks whether lines exist; this exact comparison also fixes their order,
// indentation and the final newline. The set-up steps come as Python, Go, Node, all before the
// install step and the main command. The upload step carries "if: always()" so that artifacts are
// kept even when the validation fails.
TEST_F(CiWorkflowsDaemon, TheWholeNightlyFile) {
  json::Value config = {{"kind", "nightly-full"},   {"workflowName", "Night"}, {"runnerLabels", {"a", "b"}},
                        {"pythonVersion", "3.12"},  {"nodeVersion", "22"},     {"goVersion", "1.23"},
                        {"workflowDispatch", true}, {"scheduleCron", "5 4 * * *"}, {"mainCommand", "make nightly"}};
  EXPECT_EQ(render(config),
            "# zenk-managed-workflow: nightly-full@v1\n"
            "name: Night\n"
            "\n"
            "on:\n"
            "  schedule:\n"
            "    - cron: \"5 4 * * *\"\n"
            "  workflow_dispatch:\n"
            "\n"
            "jobs:\n"
            "  nightly-full:\n"
            "    runs-on: [\"a\", \"b\"]\n"
            "    env:\n"
            "      ZENK_DATABASE_URL: ${{ secrets.ZENK_DATABASE_URL }}\n"
            "      ZENK_MOCK_AUTH_TOKEN: ${{ secrets.ZENK_MOCK_AUTH_TOKEN }}\n"
            "      ZENK_GITHUB_TOKEN: ${{ secrets.ZENK_GITHUB_TOKEN }}\n"
            "    steps:\n"
            "      - uses: actions/checkout@v6\n"
            "      - uses: actions/setup-python@v6\n"
            "        with:\n"
            "          python-version: \"3.12\"\n"
            "      - uses: actions/setup-go@v6\n"
            "        with:\n"
            "          go-version: \"1.23\"\n"
            "      - uses: actions/setup-node@v6\n"
            "        with:\n"
            "          node-version: \"22\"\n"
            "      - name: Install Python deps\n"
            "        run: python -m pip install --upgrade pip && pip install -r requirements.txt\n"
            "      - name: Run nightly full validation\n"
            "        run: make nightly\n"
            "      - name: Upload nightly artifacts\n"
            "        if: always()\n"
            "        uses: actions/upload-artifact@v4\n"
            "        with:\n"
            "          name: nightly-full-artifacts\n"
            "          path: |\n"
            "            .artifacts/*\n"
            "            .stress/**\n");
}

// What a saved config reads back as, member by member.
TEST_F(CiWorkflowsDaemon, SavedSettingsReadBack) {
  // The values are chosen for what changes between writing and reading. "make  it " loses its
  // trailing blank but keeps the two inner ones, a lone label 'solo' loses its quotes, and a lone
  // label "[]" comes back as a list holding one empty string.
  struct Case {
    json::Value config;
    int index;         // the kind's place among managedWorkflows
    // Only the members listed here are compared; others in the read-back config may hold anything.
    json::Value want;  // members of the read-back config
  } cases[] = {
      {{{"kind", "pr-main"}, {"workflowName", "Gate"}},
       0,
       {{"workflowName", "Gate"}, {"pullRequest", true}, {"pushMain", true}, {"workflowDispatch", false}}},
      {{{"kind", "pr-main"}, {"pullRequest", false}, {"pushMain", false}, {"workflowDispatch", true}},
       0,
       {{"pullRequest", false}, {"pushMain", false}, {"workflowDispatch", true}, {"workflowName", "CI PR Main"}}},
      {{{"kind", "nightly-full"}, {"scheduleCron", " "}, {"runnerLabels", {"self-hosted", "linux"}}},
       1,
       {{"runnerLabels", {"self-hosted", "linux"}}, {"pythonVersion", "3.11"}, {"nodeVersion", "20"}}},
      {{{"kind", "manual-dispatch"},
        {"runnerLabels", {"'solo'"}},
        {"pythonVersion", "3.13"},
        {"nodeVersion", "18"},
        {"mainCommand", "make  it "}},
       2,
       {{"runnerLabels", {"solo"}}, {"pythonVersion", "3.13"}, {"nodeVersion", "18"}, {"mainCommand", "make  it"}}},
      {{{"kind", "manual-dispatch"}, {"runnerLabels", {"[]"}}}, 2, {{"runnerLabels", {""}}}},
  };
  for (const auto& c : cases) {
    // A new workspace for each case keeps files saved by earlier cases out of the discovery below.
    TempDir dir;
    json::Value saved = outcome("ci.workflowSave", {{"workspaceRoot", dir.path()}, {"config", c.config}});
    // Fatal, because indexing an error string by "path" would throw instead of failing with the
    // message.
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    json::Value state = discover(dir.path());
    json::Value summary = state["managedWorkflows"][c.index];
    EXPECT_EQ(saved["path"], summary["absolutePath"]);
    EXPECT_EQ(summary["presence"], "managed");
    EXPECT_EQ(summary["managed"], true);
    // The name stands both in the summary and in its config, and the two must agree.
    EXPECT_EQ(summary["workflowName"], summary["config"]["workflowName"]);
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(summary["config"][key], value) << c.config.dump() << " " << key;
    // Index 1 is the nightly workflow, whose only case has a blank cron: no schedule is written,
    // so none may be read back. A nightly case with a real cron would need this check narrowed.
    if (c.index == 1) { EXPECT_FALSE(summary["config"].contains("scheduleCron")) << summary.dump(); }
    // A managed file must not be listed a second time as external. Comparing with an empty array
    // also fails if the member is absent, since indexing then yields null.
    EXPECT_EQ(state["externalWorkflows"], json::Value::array());
  }
}

// A name is written so that a YAML reader reads it back as given: plain where that holds,
// else double-quoted. The saved file is read by PyYAML, and the daemon's own discovery
// takes the quotes off again.
TEST_F(CiWorkflowsDaemon, WorkflowNamesReadBackAsGiven) {
  struct Case {
    // Most of these would change meaning if written plain. Under the YAML 1.1 rules PyYAML
    // follows, "yes" and "Off" are booleans, "12:30" is the base-60 number 750, and "CI #1" would
    // be cut to "CI" by the comment sign. U+0085 and U+2028 count as line breaks.
    std::string name;
    // True if the name must stand in the file exactly as given, false if it must be quoted.
    bool plain;
  } cases[] = {
      {"CI PR Main", true},
      {"Build (linux) v2.1-rc/x_y+z", true},
      {"CI: main", false},
      {"- list", false},
      {"@me", false},
      {"*star", false},
      {"!tag", false},
      {"'q", false},
      {"CI #1", false},
      {"yes", false},
      {"Off", false},
      {"null", false},
      {"~", false},
      {"1.0", false},
      {"12:30", false},
      {" lead", false},
      {"trail ", false},
      {"say \"hi\"", false},
      {"back\\slash", false},
      {"Caf\u00e9 \u2014 \u6d4b\u8bd5", false},
      {"two\nlines", false},
      {"tab\there", false},
      {"sep\u2028arator", false},
      {"bom\ufeff", false},
      {"c1\xc2\x85nel", false},
      {"%pct", false},
      {"{flow}", false},
      {"[list]", false},
      {"a|b", false},
      {"> folded", false},
      {"&anchor", false},
      {"`tick", false},
  };
  for (const auto& c : cases) {
    // Dumped as JSON so that line breaks and tabs in a name show as escapes in the failure output.
    SCOPED_TRACE(json::Value(c.name).dump());
    TempDir dir;
    json::Value saved = outcome("ci.workflowSave", {{"workspaceRoot", dir.path()},
                                                    {"config", {{"kind", "pr-main"}, {"workflowName", c.name}}}});
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    const std::string text = dir.read(".github/workflows/ci-pr-main.yml");
    // Checked in both directions: a name quoted without need fails just as a plain one that needed
    // quotes.
    EXPECT_EQ(hasLine(text, "name: " + c.name), c.plain) << text;
    auto read = rerev::testing::readIndependently("yaml", text);
    ASSERT_TRUE(read) << read.error().text() << "\n" << text;
    // The independent reader hands back the document as JSON text, which keeps the types apart: a
    // name read as the number 1.0 would not equal the string "1.0".
    auto doc = json::parse(*read);
    ASSERT_TRUE(doc && doc->is_object()) << *read;
    EXPECT_EQ((*doc)["name"], c.name) << text;
    json::Value summary = discover(dir.path())["managedWorkflows"][0];
    EXPECT_EQ(summary["workflowName"], c.name);
    EXPECT_EQ(summary["config"]["workflowName"], c.name);
    // Rendering the same config must give the very bytes that saving wrote, so a preview shows
    // what will be on disk.
    EXPECT_EQ(outcome("ci.workflowRender", {{"config", {{"kind", "pr-main"}, {"workflowName", c.name}}}})["yaml"],
              text);
  }
}

// A name line of a file someone else wrote, in either quoting style.
TEST_F(CiWorkflowsDaemon, ForeignQuotedNamesLoseTheirQuotes) {
  // Each pair is a name line and the name expected from it. Quotes come off only when they close
  // and nothing but blanks or a comment follows, so "'a' b" and the unclosed one stay as they are.
  // Escapes are decoded in double quotes (\x41 gives A), and a doubled single quote becomes one.
  // After an unquoted name, "# kept" stays part of it.
  const std::pair<std::string, std::string> cases[] = {
      {R"(name: "Lint \"all\" \u00e9\x41\\")", "Lint \"all\" \u00e9A\\"},
      {"name: 'it''s'  # mine", "it's"},
      {"name:   \"spaced\"   ", "spaced"},
      {"name: \"unclosed", "\"unclosed"},
      {"name: 'a' b", "'a' b"},
      {"name: plain # kept", "plain # kept"},
  };
  for (const auto& [line, want] : cases) {
    TempDir dir;
    // The file name is not one of the managed ones, so discovery has to report it as external.
    dir.write(".github/workflows/lint.yml", line + "\non: push\n");
    json::Value external = discover(dir.path())["externalWorkflows"];
    ASSERT_EQ(external.size(), 1u) << external.dump();
    EXPECT_EQ(external[0]["workflowName"], want) << line;
  }
}

TEST_F(CiWorkflowsDaemon, DiscoveryOfForeignAndMissingFiles) {
  TempDir dir;
  // Discovery of a workspace without a .github folder is no error: it still answers all three
  // managed entries.
  json::Value empty = discover(dir.path());
  ASSERT_EQ(empty["managedWorkflows"].size(), 3u);
  const char* names[] = {"CI PR Main", "CI Nightly Full", "CI Manual Dispatch"};
  // The order of the entries is fixed, and SavedSettingsReadBack relies on the same positions. A
  // missing file still gets a config filled with defaults, but without the pull-request flag.
  for (int i = 0; i < 3; ++i) {
    json::Value s = empty["managedWorkflows"][i];
    EXPECT_EQ(s["presence"], "missing");
    EXPECT_EQ(s["managed"], false);
    EXPECT_EQ(s["workflowName"], names[i]);
    EXPECT_EQ(s["config"]["workflowName"], names[i]);
    EXPECT_FALSE(s["config"].contains("pullRequest"));
  }
  // A list of two plain strings becomes a JSON array here, not an object, because its elements are
  // not themselves pairs.
  EXPECT_EQ(empty["managedWorkflows"][1]["config"]["runnerLabels"], json::Value({"self-hosted", "linux"}));
  EXPECT_EQ(empty["externalWorkflows"], json::Value::array());

  // This sits at a managed path but lacks the marker comment: the entry turns "external" and shows
  // the file's trimmed name, while its config keeps the default one.
  dir.write(".github/workflows/ci-pr-main.yml", "name:  Theirs \non: push\n");
  // Even with a valid marker, a file name in other letter case is not the managed file; the
  // nightly entry stays missing and this one is listed as external.
  dir.write(".github/workflows/CI-NIGHTLY-FULL.YML", "# zenk-managed-workflow: nightly-full@v1\nname: Loud\n");
  // The extension is matched without regard to case, and a file without a name line is listed with
  // an empty name.
  dir.write(".github/workflows/deploy.YAML", "on: push\n");
  dir.write(".github/workflows/notes.txt", "name: not a workflow\n");
  // A directory must be skipped even though its name ends in .yml.
  std::filesystem::create_directories(dir.file(".github/workflows/folder.yml"));
  json::Value state = discover(dir.path());
  json::Value pr = state["managedWorkflows"][0];
  EXPECT_EQ(pr["presence"], "external");
  EXPECT_EQ(pr["managed"], false);
  EXPECT_EQ(pr["workflowName"], "Theirs");
  EXPECT_EQ(pr["config"]["workflowName"], "CI PR Main");
  EXPECT_EQ(state["managedWorkflows"][1]["presence"], "missing");
  json::Value externals = state["externalWorkflows"];
  // Two, not three: the file at the pr-main path is reported in its managed entry only.
  ASSERT_EQ(externals.size(), 2u) << externals.dump();
  // Keyed by path so that the order in which discovery lists the files does not matter.
  std::map<std::string, std::string> byPath;
  for (const auto& e : externals) {
    EXPECT_EQ(e["absolutePath"], dir.path() + "/" + e["relativePath"].get<std::string>());
    byPath[e["relativePath"]] = e["workflowName"];
  }
  EXPECT_EQ(byPath, (std::map<std::string, std::string>{{".github/workflows/CI-NIGHTLY-FULL.YML", "Loud"},
                                                        {".github/workflows/deploy.YAML", ""}}));
}

TEST_F(CiWorkflowsDaemon, SavingAndDeleting) {
  TempDir dir;
  // Saving is strict where rendering is lenient: an empty kind or one in other letter case is an
  // error that repeats the kind as given.
  for (const char* kind : {"x", "", "Pr-Main"}) {
    EXPECT_EQ(outcome("ci.workflowSave", {{"workspaceRoot", dir.path()}, {"config", {{"kind", kind}}}}),
              std::string("error: unknown workflow kind: ") + kind);
  }
  // Checked before anything is written below, to show that a rejected save does not even create
  // the folder.
  EXPECT_FALSE(std::filesystem::exists(dir.file(".github")));

  // Three decoys, each breaking one condition for deletion: a workflows folder outside .github, a
  // file that is not YAML, and a YAML file directly in .github.
  dir.write("other/workflows/a.yml", "x");
  dir.write(".github/workflows/keep.txt", "x");
  dir.write(".github/a.yml", "x");
  // The slash at the end of the root must not show up doubled in the returned path.
  json::Value saved = outcome("ci.workflowSave", {{"workspaceRoot", dir.path() + "/"}, {"config", {{"kind", "pr-main"}}}});
  EXPECT_EQ(saved, json::Value({{"saved", true}, {"path", dir.file(".github/workflows/ci-pr-main.yml")}}));
  std::string file = saved.value("path", "");
  // Order matters: the roundabout path resolves to the saved file and deletes it, so the direct
  // path after it finds nothing. A blank path or a missing file answers false rather than an
  // error. ".github/workflows/../a.yml" is refused because it resolves to .github/a.yml, outside
  // the workflows folder.
  struct Case {
    std::string path;
    // The expected answer, or the word "refused" as this test's own mark for an error of whatever
    // wording.
    json::Value want;
  } cases[] = {
      {"  ", {{"deleted", false}}},
      {dir.file(".github/workflows/none.yaml"), {{"deleted", false}}},
      {dir.file("other/workflows/a.yml"), "refused"},
      {dir.file(".github/workflows/keep.txt"), "refused"},
      {dir.file(".github/a.yml"), "refused"},
      {dir.file(".github/workflows/../a.yml"), "refused"},
      {dir.file("other/workflows/../../.github/workflows//ci-pr-main.yml"), {{"deleted", true}}},
      {file, {{"deleted", false}}},
  };
  for (const auto& c : cases) {
    json::Value got = outcome("ci.workflowDelete", {{"path", c.path}});
    if (c.want == "refused") {
      EXPECT_TRUE(got.is_string() && got.get<std::string>().starts_with("error: ")) << c.path << " " << got.dump();
    } else {
      EXPECT_EQ(got, c.want) << c.path;
    }
  }
  // A refusal must also leave the file in place, which the error answer alone would not prove.
  for (const char* kept : {"other/workflows/a.yml", ".github/workflows/keep.txt", ".github/a.yml"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.file(kept))) << kept;
  }
}

}  // namespace
}  // namespace rerev
