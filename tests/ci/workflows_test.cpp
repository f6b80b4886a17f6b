#include "ci/workflows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "ci/ci_runtime.h"
#include "common/file_ops.h"
#include "common/record.h"
#include "support/git_repo.h"
#include "support/killed_writer.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace rerev::ci {
namespace {

using rerev::testing::GitRepo;
using rerev::testing::TempDir;

ManagedWorkflowConfig config(std::string kind) {
  ManagedWorkflowConfig c;
  c.kind = std::move(kind);
  c.workflowName = "Gate";
  c.runnerLabels = {"ubuntu-latest"};
  c.pythonVersion = "3.12";
  c.nodeVersion = "22";
  c.workflowDispatch = true;
  c.mainCommand = "make check";
  return c;
}

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(WorkflowRenderTest, PrMainWithEveryTrigger) {
  ManagedWorkflowConfig c = config("pr-main");
  c.goVersion = "1.25";
  std::string yaml = renderManagedWorkflowYAML(c);
  EXPECT_EQ(yaml.rfind("# zenk-managed-workflow: pr-main@v1\nname: Gate\n\non:\n  pull_request:\n  push:\n"
                       "    branches: [\"main\"]\n  workflow_dispatch:\n\njobs:\n  pr-main-gate:\n"
                       "    runs-on: ubuntu-latest\n    env:\n",
                       0),
            0u)
      << yaml;
  EXPECT_TRUE(hasLine(yaml, "          python-version: \"3.12\""));
  EXPECT_TRUE(hasLine(yaml, "      - uses: actions/setup-go@v6"));
  EXPECT_TRUE(hasLine(yaml, "          go-version: \"1.25\""));
  EXPECT_TRUE(hasLine(yaml, "      - name: Run PR/main gate"));
  EXPECT_TRUE(hasLine(yaml, "        run: make check"));
  EXPECT_EQ(yaml.back(), '\n');
  c.pullRequest = false;
  c.pushMain = false;
  c.workflowDispatch = false;
  yaml = renderManagedWorkflowYAML(c);
  EXPECT_NE(yaml.find("on:\n\njobs:"), std::string::npos) << yaml;
}

TEST(WorkflowRenderTest, LabelsQuotingAndUnknownKinds) {
  ManagedWorkflowConfig c = config("nightly-full");
  c.runnerLabels = {"self-hosted", " linux "};
  c.scheduleCron = "0 3 * * *";
  c.pythonVersion = "3\"1\\";
  std::string yaml = renderManagedWorkflowYAML(c);
  EXPECT_TRUE(hasLine(yaml, "    runs-on: [\"self-hosted\", \"linux\"]")) << yaml;
  EXPECT_TRUE(hasLine(yaml, "    - cron: \"0 3 * * *\""));
  EXPECT_TRUE(hasLine(yaml, "          python-version: \"3\\\"1\\\\\""));
  EXPECT_TRUE(hasLine(yaml, "      - name: Upload nightly artifacts"));
  EXPECT_TRUE(hasLine(yaml, "            .stress/**"));
  c.runnerLabels = {};
  EXPECT_TRUE(hasLine(renderManagedWorkflowYAML(c), "    runs-on: ubuntu-latest"));

  for (const char* kind : {"", "other"}) {
    ManagedWorkflowConfig u = config(kind);
    std::string text = renderManagedWorkflowYAML(u);
    EXPECT_EQ(text.rfind("\nname: Gate\n\non:\n  workflow_dispatch:\n", 0), 0u) << text;
    EXPECT_TRUE(hasLine(text, "  manual-dispatch:"));
    EXPECT_TRUE(hasLine(text, "      - name: Run manual CI validation"));
  }
}

// No field can add a YAML line of its own.
TEST(WorkflowRenderTest, FieldsCannotInjectLines) {
  ManagedWorkflowConfig c = config("manual-dispatch");
  c.workflowName = "Gate\non: push";
  c.mainCommand = "make\r\n  evil: true";
  c.runnerLabels = {"a\nb"};
  c.nodeVersion = "20\"\n    evil: \"x";
  std::string yaml = renderManagedWorkflowYAML(c);
  EXPECT_TRUE(hasLine(yaml, R"(name: "Gate\non: push")")) << yaml;
  EXPECT_TRUE(hasLine(yaml, "        run: make    evil: true"));
  EXPECT_TRUE(hasLine(yaml, "    runs-on: a b"));
  EXPECT_TRUE(hasLine(yaml, R"(          node-version: "20\"\n    evil: \"x")"));
  EXPECT_FALSE(hasLine(yaml, "    evil: \"x\""));
}

TEST(WorkflowReadBackTest, RoundTripsThroughARepository) {
  GitRepo repo = GitRepo::create();
  CiRuntime runtime;
  ManagedWorkflowConfig pr = config("pr-main");
  pr.runnerLabels = {"self-hosted", "linux"};
  auto saved = runtime.saveWorkflow(repo.root(), pr);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ((*saved)["saved"], true);
  EXPECT_EQ((*saved)["path"], repo.root() + "/.github/workflows/ci-pr-main.yml");
  ManagedWorkflowConfig nightly = config("nightly-full");
  nightly.scheduleCron = " ";
  ASSERT_TRUE(saveManagedWorkflowConfig(repo.root(), nightly));
  repo.write(".github/workflows/lint.YAML", "name:   Lint  \non: push\n");
  repo.write(".github/workflows/CI-PR-MAIN.YML", "on: push\n");
  repo.write(".github/workflows/notes.txt", "name: not a workflow\n");
  repo.write(".github/workflows/ci-manual-dispatch.yml", "name: Theirs\n");

  auto state = discoverWorkflowDashboardState(repo.root());
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_EQ(state->managedWorkflows.size(), 3u);
  const auto& p = state->managedWorkflows[0];
  EXPECT_EQ(p.presence, "managed");
  EXPECT_TRUE(p.managed);
  EXPECT_EQ(p.title, "PR / Main Gate");
  EXPECT_EQ(p.relativePath, ".github/workflows/ci-pr-main.yml");
  EXPECT_EQ(p.config.workflowName, "Gate");
  EXPECT_EQ(p.config.runnerLabels, (std::vector<std::string>{"self-hosted", "linux"}));
  EXPECT_EQ(p.config.pythonVersion, "3.12");
  EXPECT_EQ(p.config.nodeVersion, "22");
  EXPECT_EQ(p.config.goVersion, "");  // no Go step in the file
  EXPECT_EQ(p.config.pullRequest, true);
  EXPECT_EQ(p.config.pushMain, true);
  EXPECT_EQ(p.config.mainCommand, "make check");
  const auto& n = state->managedWorkflows[1];
  EXPECT_EQ(n.presence, "managed");
  EXPECT_EQ(n.config.scheduleCron, "");  // blank: no schedule, read back empty
  const auto& m = state->managedWorkflows[2];
  EXPECT_EQ(m.presence, "external");
  EXPECT_FALSE(m.managed);
  EXPECT_EQ(m.workflowName, "Theirs");
  EXPECT_EQ(m.config.workflowName, "CI Manual Dispatch");
  ASSERT_EQ(state->externalWorkflows.size(), 2u);
  std::vector<std::string> names;
  for (const auto& e : state->externalWorkflows) names.push_back(e.relativePath + "=" + e.workflowName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".github/workflows/CI-PR-MAIN.YML=", ".github/workflows/lint.YAML=Lint"}));

  // Deleting what discovery reported.
  auto deleted = runtime.deleteWorkflow(p.absolutePath);
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["deleted"], true);
  EXPECT_EQ((*runtime.deleteWorkflow(p.absolutePath))["deleted"], false);
  EXPECT_EQ((*runtime.deleteWorkflow("  "))["deleted"], false);
  EXPECT_FALSE(runtime.deleteWorkflow(repo.root() + "/README.yml"));
  EXPECT_FALSE(runtime.deleteWorkflow(repo.root() + "/.github/workflows/notes.txt"));
  EXPECT_FALSE(runtime.deleteWorkflow(repo.root() + "/.github/workflows/../../x.yml"));
  EXPECT_TRUE(fs::stat(repo.root() + "/.github/workflows/notes.txt"));
  EXPECT_EQ((*runtime.deleteWorkflow(repo.root() + "/x/../.github/workflows//lint.YAML"))["deleted"], true);
}

TEST(WorkflowReadBackTest, MissingFolderAndUnknownKind) {
  TempDir dir;
  auto state = discoverWorkflowDashboardState(dir.path());
  ASSERT_TRUE(state);
  for (const auto& s : state->managedWorkflows) {
    EXPECT_EQ(s.presence, "missing");
    EXPECT_EQ(s.workflowName, s.config.workflowName);
  }
  EXPECT_EQ(state->managedWorkflows[1].config.runnerLabels, (std::vector<std::string>{"self-hosted", "linux"}));
  EXPECT_EQ(state->managedWorkflows[0].config.goVersion, "1.25");
  EXPECT_TRUE(state->externalWorkflows.empty());
  auto text = json::toText(*state);
  EXPECT_NE(text->find(R"("externalWorkflows":[])"), std::string::npos);

  auto unknown = saveManagedWorkflowConfig(dir.path(), config("weekly"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown workflow kind: weekly");
  EXPECT_FALSE(fs::stat(dir.file(".github")));
}

TEST(WorkflowReadBackTest, ReadingEdgeCases) {
  ManagedWorkflowConfig c = config("pr-main");
  c.workflowName = "";
  c.runnerLabels = {" 'solo' "};
  auto back = parseManagedWorkflow("pr-main", renderManagedWorkflowYAML(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->workflowName, "CI PR Main");  // an empty name is written "", which keeps the default
  EXPECT_EQ(back->runnerLabels, (std::vector<std::string>{"solo"}));
  std::string brackets = "# zenk-managed-workflow: pr-main@v1\n    runs-on: []\n";
  EXPECT_EQ(parseManagedWorkflow("pr-main", brackets)->runnerLabels, (std::vector<std::string>{""}));
  EXPECT_FALSE(parseManagedWorkflow("pr-main", "name: x\n"));
  EXPECT_FALSE(parseManagedWorkflow("nightly-full", "# zenk-managed-workflow: pr-main@v1\n"));
}

// A workflow saved in Latin-1 holds bytes that are no UTF-8; each value is read up to the
// end of its line all the same, as it is from a UTF-8 file.
TEST(WorkflowReadBackTest, ValuesWithBytesThatAreNoUtf8) {
  struct Case {
    std::string byte;  // what stands where a file in UTF-8 has é
  };
  for (const Case& c : {Case{"\xe9"}, Case{"\xc3\xa9"}}) {
    const std::string e = c.byte;
    std::string text = "# zenk-managed-workflow: manual-dispatch@v1\nname: Caf" + e + " gate\n" +
                       "    runs-on: [\"r" + e + "\", linux]\n" + "          python-version: \"3" + e + "\"\n" +
                       "          node-version: n" + e + "\n" + "      - name: Run manual CI validation\n" +
                       "        run: echo " + e + " done\n";
    auto back = parseManagedWorkflow("manual-dispatch", text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->workflowName, "Caf" + e + " gate");
    EXPECT_EQ(back->runnerLabels, (std::vector<std::string>{"r" + e, "linux"}));
    EXPECT_EQ(back->pythonVersion, "3" + e);
    EXPECT_EQ(back->nodeVersion, "n" + e);
    EXPECT_EQ(back->mainCommand, "echo " + e + " done");

    TempDir dir;
    ASSERT_TRUE(fs::mkdirAllByPath(dir.file(".github/workflows"), 0755));
    ASSERT_TRUE(fs::writeFileByPath(dir.file(".github/workflows/other.yml"), "name: Nightly " + e + "\non: push\n", 0644));
    auto state = discoverWorkflowDashboardState(dir.path());
    ASSERT_TRUE(state);
    ASSERT_EQ(state->externalWorkflows.size(), 1u);
    EXPECT_EQ(state->externalWorkflows[0].workflowName, "Nightly " + e);
  }
}

}  // namespace
}  // namespace rerev::ci

namespace rerev::ci {
namespace {

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Writes `file` until the disk holding it has no room left.
void fillDisk(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

TEST(WorkflowSaveTest, AFailedSaveOnAFullDiskLeavesTheEarlierFileAndMakesNoNewOne) {
  TempDir disk("rerev-workflow-disk-");
  rerev::testing::SmallDisk small(disk.path());
  if (!small.mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root): " << small.why();
  ASSERT_TRUE(saveManagedWorkflowConfig(disk.path(), config("pr-main")));
  const std::string folder = disk.file(".github/workflows");
  const std::string earlier = disk.read(".github/workflows/ci-pr-main.yml");
  fillDisk(disk.file("filler"));

  // The new text needs more room than the earlier file held.
  ManagedWorkflowConfig longer = config("pr-main");
  longer.mainCommand = std::string(6000, 'm');
  auto failed = saveManagedWorkflowConfig(disk.path(), longer);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("no space left on device"), std::string::npos) << failed.error().text();
  EXPECT_EQ(disk.read(".github/workflows/ci-pr-main.yml"), earlier);

  auto fresh = saveManagedWorkflowConfig(disk.path(), config("nightly-full"));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"ci-pr-main.yml"}));
}

TEST(WorkflowSaveTest, AKilledSaveLeavesTheFileWhole) {
  TempDir dir("rerev-workflow-kill-");
  // Texts of a MiB, so that a save is under way long enough to be caught.
  ManagedWorkflowConfig a = config("pr-main");
  a.mainCommand = std::string(size_t{1} << 20, 'a');
  ManagedWorkflowConfig b = a;
  b.mainCommand = std::string(size_t{1} << 20, 'b');
  const std::string textA = renderManagedWorkflowYAML(a);
  const std::string textB = renderManagedWorkflowYAML(b);
  ASSERT_TRUE(saveManagedWorkflowConfig(dir.path(), a));
  const std::string folder = dir.file(".github/workflows");
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE(trial);
    ASSERT_TRUE(rerev::testing::killWriterMidSave(
        folder, 1, [&](int n) { (void)saveManagedWorkflowConfig(dir.path(), n % 2 == 0 ? b : a); }));
    const std::string text = dir.read(".github/workflows/ci-pr-main.yml");
    EXPECT_TRUE(text == textA || text == textB) << text.size() << " bytes";
  }
  // The next save takes away what the killed saves left beside the file.
  ASSERT_TRUE(saveManagedWorkflowConfig(dir.path(), a));
  EXPECT_EQ(dir.read(".github/workflows/ci-pr-main.yml"), textA);
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"ci-pr-main.yml"}));
}

// A killed save leaves its temporary file in the user's tracked folder, where
// `git add -A` would take it. Whatever the host does next with the folder (shows the
// workflows, saves another kind, deletes one) takes the leftovers of dead writers away.
TEST(WorkflowSaveTest, LeftoversOfKilledSavesGoWithTheNextUseOfTheFolder) {
  ManagedWorkflowConfig big = config("pr-main");
  big.mainCommand = std::string(size_t{1} << 20, 'a');
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> next;
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {"discover", [](const std::string& root) { ASSERT_TRUE(discoverWorkflowDashboardState(root)); },
       {"ci-pr-main.yml"}},
      {"save of another kind",
       [](const std::string& root) { ASSERT_TRUE(saveManagedWorkflowConfig(root, config("nightly-full"))); },
       {"ci-nightly-full.yml", "ci-pr-main.yml"}},
      {"delete of another file",
       [](const std::string& root) { ASSERT_TRUE(deleteWorkflowFile(root + "/.github/workflows/other.yml")); },
       {"ci-pr-main.yml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("rerev-workflow-leftover-");
    ASSERT_TRUE(saveManagedWorkflowConfig(dir.path(), big));
    const std::string folder = dir.file(".github/workflows");
    dir.write(".github/workflows/other.yml", "name: other\n");
    ASSERT_TRUE(rerev::testing::killWriterMidSave(folder, 1, [&](int) { (void)saveManagedWorkflowConfig(dir.path(), big); }));
    ASSERT_GT(namesIn(folder).size(), 2u);  // the killed save's file stands beside the others
    c.next(dir.path());
    std::set<std::string> left = namesIn(folder);
    left.erase("other.yml");
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace rerev::ci
