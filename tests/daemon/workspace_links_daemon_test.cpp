// Writes below a workspace that a cloned repository filled with symbolic links: the
// daemon's writers of ".github" and ".zenk" files, sent their requests as the host
// sends them, never change or create anything outside the workspace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "support/dif_migrations.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

namespace sfs = std::filesystem;
using testing::Daemon;
using testing::TempDir;

// Every entry below `dir` (links not followed) with what it holds: a file's bytes, a
// link's target, "<dir>" for a folder.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keyed by relative path and sorted, so two snapshots compare equal whatever order the file
  // system lists its entries in.
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    std::string rel = sfs::relative(e.path(), dir).string();
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be recorded as "<dir>" and a change of its target would go unnoticed.
    if (e.is_symlink()) {
      out[rel] = "-> " + sfs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The target is stored as given and need not exist. A relative one resolves from the folder that
// holds the link, so "config/github" at ws/.github means ws/config/github.
void link(const std::string& target, const std::string& at) {
  sfs::create_directories(sfs::path(at).parent_path());
  sfs::create_symlink(target, at);
}

// kRefused demands an error and kSaved a result plus the written file. kAnswered accepts either
// kind of answer, since only the untouched outside folder matters there.
enum class Expect { kRefused, kSaved, kAnswered };

struct Case {
  const char* name;
  // Lays out the workspace `ws` and the folder `out` beside it.
  std::function<void(const TempDir& ws, const TempDir& out)> lay;
  std::string method;
  // A function rather than a value, because the workspace path is not known until the case runs.
  std::function<json::Value(const std::string& root)> params;
  Expect expect;
};

// The kind "pr-main" decides the file name: the workflow is saved as
// .github/workflows/ci-pr-main.yml, the path that the link cases prepare.
json::Value saveParams(const std::string& root) {
  return {{"workspaceRoot", root}, {"config", {{"kind", "pr-main"}}}};
}
json::Value analyzeParams(const std::string& root) {
  return {{"workspaceRoot", root}, {"tasks", json::Value::array()}};
}
json::Value openParams(const std::string& root) { return {{"repoRoot", root}, {"taskId", "T1"}}; }

TEST(WorkspaceLinksDaemon, NothingOutsideTheWorkspaceChanges) {
  const Case cases[] = {
      {"workflow file links to an outside file",
       [](const TempDir& ws, const TempDir& out) {
         // Here the folders are real and just the last path component is a link, so checking the
         // parent folders alone would not be enough.
         out.write("victim.yml", "mine\n");
         link(out.file("victim.yml"), ws.file(".github/workflows/ci-pr-main.yml"));
       },
       "ci.workflowSave", saveParams, Expect::kRefused},
      {".github links outside",
       [](const TempDir& ws, const TempDir& out) {
         // Gives the outside folder a "workflows" folder already, so a writer that followed the
         // link would find its destination ready.
         out.write("workflows/keep.txt", "keep\n");
         link(out.path(), ws.file(".github"));
       },
       "ci.workflowSave", saveParams, Expect::kRefused},
      {".github/workflows links outside",
       [](const TempDir& ws, const TempDir& out) { link(out.path(), ws.file(".github/workflows")); },
       "ci.workflowSave", saveParams, Expect::kRefused},
      {".github links to a folder inside the workspace",
       [](const TempDir& ws, const TempDir&) {
         // The counterpart to the refusals: a link as such is not forbidden, only one that leads
         // out of the workspace.
         sfs::create_directories(ws.file("config/github"));
         link("config/github", ws.file(".github"));
       },
       "ci.workflowSave", saveParams, Expect::kSaved},
      {".zenk links outside, semantic reports",
       [](const TempDir& ws, const TempDir& out) {
         ws.write("src/a.ts", "export const a = 1\n");
         out.write("keep.txt", "keep\n");
         link(out.path(), ws.file(".zenk"));
       },
       "semantic.analyze", analyzeParams, Expect::kAnswered},
      {".zenk/knowledge-tree links outside",
       [](const TempDir& ws, const TempDir& out) {
         ws.write("src/a.ts", "export const a = 1\n");
         // The outside folder stays empty in this case, so a single file or folder created through
         // the link makes the snapshots differ.
         link(out.path(), ws.file(".zenk/knowledge-tree"));
       },
       "semantic.analyze", analyzeParams, Expect::kAnswered},
      {"report file links to an outside file",
       [](const TempDir& ws, const TempDir& out) {
         ws.write("src/a.ts", "export const a = 1\n");
         out.write("victim.json", "{}\n");
         link(out.file("victim.json"), ws.file(".zenk/cache/semantic/latest-report.json"));
       },
       "semantic.analyze", analyzeParams, Expect::kAnswered},
      {".zenk links outside, DIF database",
       [](const TempDir& ws, const TempDir& out) {
         testing::writeDifMigrations(ws.path());
         // Moves the migrations outside rather than deleting them, so that they can still be
         // reached through the link. A refusal then cannot be put down to missing migrations.
         sfs::rename(ws.file(".zenk/db"), out.file("db"));
         // The name has to be free before the link can be created in its place.
         sfs::remove_all(ws.file(".zenk"));
         link(out.path(), ws.file(".zenk"));
       },
       "dif.open", openParams, Expect::kRefused},
      {".zenk/db links outside",
       [](const TempDir& ws, const TempDir& out) {
         testing::writeDifMigrations(ws.path());
         // The link sits one level deeper than in the case before, so the migrations folder itself
         // is moved and .zenk/db/migrations still resolves.
         sfs::rename(ws.file(".zenk/db/migrations"), out.file("migrations"));
         sfs::remove_all(ws.file(".zenk/db"));
         link(out.path(), ws.file(".zenk/db"));
       },
       "dif.open", openParams, Expect::kRefused},
  };
  // One daemon takes all the cases in turn, so a refusal must also leave it able to answer the
  // next request.
  Daemon daemon;
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws("rerev-links-ws-");
    TempDir out("rerev-links-out-");
    c.lay(ws, out);
    // Taken after the layout, which itself fills the outside folder, and before the request.
    const auto before = snapshot(out.path());
    auto answer = daemon.call(++id, c.method, c.params(ws.path()));
    ASSERT_TRUE(answer.has_value()) << "no answer";
    // Checked for every case ahead of the switch, so even an answer with the expected shape fails
    // if something outside changed.
    EXPECT_EQ(snapshot(out.path()), before);
    switch (c.expect) {
      case Expect::kRefused:
        EXPECT_TRUE(answer->contains("error")) << answer->dump();
        break;
      case Expect::kSaved:
        EXPECT_TRUE(answer->contains("result")) << answer->dump();
        // Looks in the link's target inside the workspace, which proves that the file was written
        // through the link and did not replace it.
        EXPECT_TRUE(sfs::is_regular_file(ws.file("config/github/workflows/ci-pr-main.yml")));
        break;
      case Expect::kAnswered:
        break;
    }
  }
  // The daemon still serves.
  auto health = daemon.call(++id, "semantic.health");
  ASSERT_TRUE(health.has_value());
  EXPECT_TRUE(health->contains("result")) << health->dump();
}

TEST(WorkspaceLinksDaemon, RefusalsNameTheirCause) {
  TempDir ws("rerev-links-ws-");
  TempDir out("rerev-links-out-");
  out.write("victim.yml", "mine\n");
  link(out.file("victim.yml"), ws.file(".github/workflows/ci-pr-main.yml"));
  // Sets up a second workspace root inside the first, so that one layout yields both kinds of
  // refusal.
  link(out.path(), ws.file("elsewhere/.github"));
  Daemon daemon;
  auto atLink = daemon.call(1, "ci.workflowSave", saveParams(ws.path()));
  ASSERT_TRUE(atLink.has_value());
  // This is the system's ELOOP text, which open also gives when told not to follow a link in the
  // last component. One link is enough for it; no loop is involved.
  EXPECT_EQ(testing::errorData(*atLink),
            "open " + ws.file(".github/workflows/ci-pr-main.yml") + ": too many levels of symbolic links");
  auto outside = daemon.call(2, "ci.workflowSave", saveParams(ws.file("elsewhere")));
  ASSERT_TRUE(outside.has_value());
  // A folder that leads outside is reported by the folder's own path, not by that of the workflow
  // file below it.
  EXPECT_EQ(testing::errorData(*outside),
            "refusing to write " + ws.file("elsewhere/.github") + ": it leads outside the workspace");
  EXPECT_EQ(out.read("victim.yml"), "mine\n");
}

// The limit applies to links below the root. The root itself may be a link, and what it points to
// then counts as the workspace.
TEST(WorkspaceLinksDaemon, AWorkspaceRootThatIsALinkIsWrittenBelow) {
  TempDir ws("rerev-links-ws-");
  TempDir holder("rerev-links-root-");
  link(ws.path(), holder.file("root"));
  Daemon daemon;
  auto saved = daemon.call(1, "ci.workflowSave", saveParams(holder.file("root")));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->contains("result")) << saved->dump();
  EXPECT_TRUE(sfs::is_regular_file(ws.file(".github/workflows/ci-pr-main.yml")));
}

// A workflow path whose ".github" or "workflows" folder is a link that leads outside
// names a file that lies outside: it is refused, and the file stays.
TEST(WorkspaceLinksDaemon, AWorkflowDeleteRemovesNothingThroughALink) {
  struct DeleteCase {
    const char* name;
    const char* linked;  // the folder that is a link to `out`
    // Relative to `out`, and chosen so that the same request path reaches it in both cases: the
    // shorter the linked part, the longer this one.
    const char* outsideFile;
  } cases[] = {
      {".github links outside", ".github", "workflows/ci-pr-main.yml"},
      {".github/workflows links outside", ".github/workflows", "ci-pr-main.yml"},
  };
  Daemon daemon;
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws("rerev-links-ws-");
    TempDir out("rerev-links-out-");
    // The file must exist, or a delete that followed the link would leave no trace in the
    // snapshot.
    out.write(c.outsideFile, "mine\n");
    link(out.path(), ws.file(c.linked));
    const auto before = snapshot(out.path());
    auto answer =
        daemon.call(++id, "ci.workflowDelete", json::Value{{"path", ws.file(".github/workflows/ci-pr-main.yml")}});
    ASSERT_TRUE(answer.has_value()) << "no answer";
    // The message names the folder that is the link, so it differs between the two cases although
    // the requested path is the same.
    EXPECT_EQ(testing::errorData(*answer),
              "refusing to remove " + ws.file(c.linked) + ": it leads outside the workspace");
    EXPECT_EQ(snapshot(out.path()), before);
  }
  // A workflow file of the workspace's own is still deleted, and then is gone.
  TempDir ws("rerev-links-ws-");
  ws.write(".github/workflows/ci-pr-main.yml", "x\n");
  // The same request is sent twice. The first removes the file and reports true; the second finds
  // nothing and reports false as a normal result, not an error.
  for (bool expected : {true, false}) {
    auto answer =
        daemon.call(++id, "ci.workflowDelete", json::Value{{"path", ws.file(".github/workflows/ci-pr-main.yml")}});
    ASSERT_TRUE(answer.has_value()) << "no answer";
    EXPECT_EQ((*answer)["result"], json::Value({{"deleted", expected}})) << answer->dump();
  }
}

}  // namespace
}  // namespace rerev
