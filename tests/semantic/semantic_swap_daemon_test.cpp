// Reads below a workspace whose folders another process swaps for links to a folder
// outside it while the daemon reads: what a scan answers and writes, and what a tip
// reads, comes from inside the workspace whichever moment the swap lands in, on a
// kernel with openat2 and on one without it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/folder_flipper.h"
#include "support/harness.h"
#include "support/temp_dir.h"
#include "support/without_openat2.h"

namespace rerev {
namespace {

namespace sfs = std::filesystem;
using testing::Daemon;
using testing::DaemonOptions;
using testing::TempDir;

struct Kernel {
  const char* name;
  bool openat2;
};
constexpr Kernel kKernels[] = {{"with openat2", true}, {"without openat2", false}};

DaemonOptions daemonOn(const Kernel& kernel) {
  DaemonOptions options;
  if (!kernel.openat2) {
    options.binary = testing::withoutOpenat2Launcher();
    options.args = {REREV_BINARY};
  }
  return options;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names that only the outside folder's sources carry.
bool namesOutside(const std::string& text) {
  return text.find("evil") != std::string::npos || text.find("secret") != std::string::npos;
}

TEST(SemanticSwapDaemon, NoScanAnswersOrWritesAnOutsideImportWhileItsFolderIsSwapped) {
  for (const Kernel& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    TempDir ws("rerev-scan-swap-ws-");
    TempDir out("rerev-scan-swap-out-");
    ws.write("src/a.ts", "import { b } from './b'\nexport const a = b\n");
    ws.write("src/b.ts", "export const b = 1\n");
    out.write("evil.ts", "import { s } from './secret'\nexport const evil = s\n");
    out.write("secret.ts", "export const s = 1\n");
    sfs::create_symlink(out.path(), ws.file("elsewhere"));
    const std::string report = ws.file(".zenk/cache/semantic/latest-report.json");
    Daemon daemon(daemonOn(kernel));
    int answered = 0;
    {
      testing::FolderFlipper flipper(ws.file("src"), ws.file("elsewhere"));
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(
            daemon.writeLine(Daemon::requestLine(i, "semantic.analyze", json::Value{{"workspaceRoot", ws.path()}})));
        auto answer = daemon.readAnswer();
        ASSERT_TRUE(answer.has_value()) << "no answer";
        if (answer->contains("result")) ++answered;
        ASSERT_FALSE(namesOutside(answer->dump())) << "scan " << i << " read outside: " << answer->dump();
        ASSERT_FALSE(namesOutside(fileText(report))) << "scan " << i << " wrote what it read outside";
      }
      EXPECT_GT(flipper.stop(), 0);
    }
    EXPECT_GT(answered, 0);
    auto settled = daemon.call(1000, "semantic.analyze", json::Value{{"workspaceRoot", ws.path()}});
    ASSERT_TRUE(settled && settled->contains("result")) << (settled ? settled->dump() : "no answer");
    EXPECT_EQ((*settled)["result"]["report"]["importGraph"],
              (json::Value{{"src/a.ts", {"src/b.ts"}}, {"src/b.ts", json::Value::array()}}));
  }
}

TEST(SemanticSwapDaemon, ATipNeverReadsTheReportOfAFolderSwappedIn) {
  for (const Kernel& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    TempDir ws("rerev-tip-swap-ws-");
    TempDir out("rerev-tip-swap-out-");
    // The outside folder holds a real report on src/a.ts; the workspace's holds none,
    // so its tip is the fallback and any other answer came from outside.
    out.write("src/a.ts", "export const a = 1\n");
    Daemon daemon(daemonOn(kernel));
    auto analyzed = daemon.call(0, "semantic.analyze", json::Value{{"workspaceRoot", out.path()}});
    ASSERT_TRUE(analyzed && analyzed->contains("result")) << (analyzed ? analyzed->dump() : "no answer");
    ASSERT_TRUE(sfs::exists(out.file(".zenk/cache/semantic/latest-report.json")));
    sfs::create_directories(ws.file(".zenk/cache/semantic"));
    sfs::create_symlink(out.file(".zenk/cache/semantic"), ws.file(".zenk/cache/elsewhere"));
    const json::Value params{{"workspaceRoot", ws.path()}, {"nodePath", "src/a.ts"}, {"nodeKind", "file"}};
    {
      testing::FolderFlipper flipper(ws.file(".zenk/cache/semantic"), ws.file(".zenk/cache/elsewhere"));
      for (int i = 1; i <= 3000; ++i) {
        ASSERT_TRUE(daemon.writeLine(Daemon::requestLine(i, "render.getKnowledgeNodeTip", params)));
        auto answer = daemon.readAnswer();
        ASSERT_TRUE(answer.has_value()) << "no answer";
        ASSERT_EQ((*answer)["result"]["source"], "fallback") << "tip " << i << " read outside: " << answer->dump();
      }
      EXPECT_GT(flipper.stop(), 0);
    }
    // The report is read where it lies inside.
    sfs::copy_file(out.file(".zenk/cache/semantic/latest-report.json"),
                   ws.file(".zenk/cache/semantic/latest-report.json"));
    auto tip = daemon.call(5000, "render.getKnowledgeNodeTip", params);
    ASSERT_TRUE(tip);
    EXPECT_EQ((*tip)["result"]["source"], "knowledge_tree") << tip->dump();
  }
}

}  // namespace
}  // namespace rerev
