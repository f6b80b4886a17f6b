// Writes below a workspace whose folders another process swaps for links while the
// daemon writes: what a save answers, it wrote inside the workspace, and nothing is
// made outside it whichever moment the swap lands in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/folder_flipper.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using testing::Daemon;
using testing::TempDir;

// Longer than any deadline the daemon honours.
constexpr auto kAnswerWait = 60s;

size_t entriesBelow(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : sfs::recursive_directory_iterator(dir)) ++n;
  return n;
}

TEST(WorkspaceSwapDaemon, AWorkflowSaveNeverLandsOutsideWhileItsFolderIsSwapped) {
  TempDir ws("rerev-swap-ws-");
  TempDir out("rerev-swap-out-");
  sfs::create_directories(ws.file(".github/workflows"));
  sfs::create_symlink(out.path(), ws.file(".github/elsewhere"));
  Daemon daemon;
  int saved = 0;
  {
    testing::FolderFlipper flipper(ws.file(".github/workflows"), ws.file(".github/elsewhere"));
    for (int i = 0; i < 1500; ++i) {
      json::Value params = {{"workspaceRoot", ws.path()},
                            {"config", {{"kind", "pr-main"}, {"workflowName", "CI " + std::to_string(i)}}}};
      ASSERT_TRUE(daemon.writeLine(Daemon::requestLine(i, "ci.workflowSave", params)));
      auto answer = daemon.readAnswer(kAnswerWait);
      ASSERT_TRUE(answer.has_value()) << "no answer";
      if (answer->contains("result")) ++saved;
      ASSERT_EQ(entriesBelow(out.path()), 0u) << "save " << i << " wrote outside: " << answer->dump();
    }
    EXPECT_GT(flipper.stop(), 0);
  }
  EXPECT_GT(saved, 0);
  EXPECT_EQ(entriesBelow(out.path()), 0u);
  EXPECT_TRUE(sfs::is_regular_file(ws.file(".github/workflows/ci-pr-main.yml")));
}

}  // namespace
}  // namespace rerev
