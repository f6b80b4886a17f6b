#include "common/workspace_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/atomic_file.h"
#include "support/temp_dir.h"

namespace rerev::fs {
namespace {

namespace sfs = std::filesystem;
using rerev::testing::TempDir;

// Which links on the way a write follows: those that stay inside the root, whether
// written relative or absolute; never one that leads out, nor one at the file.
TEST(WorkspaceWrite, LinksOnTheWayAreFollowedOnlyWhileTheyStayInside) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& ws, const TempDir& out)> lay;
    std::string writtenAt;  // relative to the root; empty when refused
    std::string refusal;    // with WS for the root
  };
  auto link = [](const std::string& target, const std::string& at) {
    sfs::create_directories(sfs::path(at).parent_path());
    sfs::create_symlink(target, at);
  };
  const Case cases[] = {
      {"no link", [](const TempDir&, const TempDir&) {}, ".zenk/db/state.json", ""},
      {"a relative link inside",
       [&](const TempDir& ws, const TempDir&) {
         sfs::create_directories(ws.file("real"));
         link("real", ws.file(".zenk"));
       },
       "real/db/state.json", ""},
      {"an absolute link inside, through a second link",
       [&](const TempDir& ws, const TempDir&) {
         sfs::create_directories(ws.file("a/b"));
         link(ws.file("a/b"), ws.file("hop"));
         link("hop", ws.file(".zenk"));
       },
       "a/b/db/state.json", ""},
      {"a link that climbs and comes back in",
       [&](const TempDir& ws, const TempDir&) {
         sfs::create_directories(ws.file("x/y"));
         link("x/../x/y", ws.file(".zenk"));
       },
       "x/y/db/state.json", ""},
      {"an absolute link outside",
       [&](const TempDir& ws, const TempDir& out) { link(out.path(), ws.file(".zenk")); }, "",
       "refusing to write WS/.zenk: it leads outside the workspace"},
      {"a relative link that climbs out",
       [&](const TempDir& ws, const TempDir& out) {
         link("../" + sfs::path(out.path()).filename().string(), ws.file(".zenk"));
       },
       "", "refusing to write WS/.zenk: it leads outside the workspace"},
      {"a link further down leads out",
       [&](const TempDir& ws, const TempDir& out) { link(out.path(), ws.file(".zenk/db")); }, "",
       "refusing to write WS/.zenk/db: it leads outside the workspace"},
      {"a link at the file", [&](const TempDir& ws, const TempDir& out) {
         out.write("victim", "mine");
         link(out.file("victim"), ws.file(".zenk/db/state.json"));
       },
       "", "open WS/.zenk/db/state.json: too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws("rerev-wsw-ws-");
    TempDir out("rerev-wsw-out-");
    c.lay(ws, out);
    auto file = prepareWorkspaceWrite(ws.path(), ".zenk/db/state.json", 0755);
    if (c.refusal.empty()) {
      ASSERT_TRUE(file) << file.error().text();
      ASSERT_TRUE(writeFileAtomic(*file, "saved", 0644));
      if (!c.writtenAt.empty()) { EXPECT_EQ(ws.read(c.writtenAt), "saved"); }
      EXPECT_EQ(ws.read(".zenk/db/state.json"), "saved");
    } else {
      ASSERT_FALSE(file);
      std::string expected = c.refusal;
      expected.replace(expected.find("WS"), 2, ws.path());
      EXPECT_EQ(file.error().text(), expected);
    }
    size_t outside = 0;
    for ([[maybe_unused]] const auto& e : sfs::recursive_directory_iterator(out.path())) ++outside;
    EXPECT_EQ(outside, c.name == std::string("a link at the file") ? 1u : 0u);
  }
}

TEST(WorkspaceWrite, ARemovalTakesTheNameNeverWhatALinkLeadsTo) {
  TempDir ws("rerev-wsw-ws-");
  TempDir out("rerev-wsw-out-");
  out.write("victim", "mine");
  ws.write("d/plain", "x");
  sfs::create_symlink(out.file("victim"), ws.file("d/to-victim"));
  sfs::create_symlink(out.path(), ws.file("out"));
  auto removal = [&](const std::string& relative) -> std::string {
    auto r = removeWorkspaceFile(ws.path(), relative);
    if (!r) return r.error().text();
    return *r ? "removed" : "nothing there";
  };
  EXPECT_EQ(removal("d/plain"), "removed");
  EXPECT_EQ(removal("d/plain"), "nothing there");
  EXPECT_EQ(removal("d/to-victim"), "removed");
  EXPECT_EQ(removal("missing/x"), "nothing there");
  EXPECT_EQ(removal("out/victim"), "refusing to remove " + ws.file("out") + ": it leads outside the workspace");
  EXPECT_EQ(removal("d"), "remove " + ws.file("d") + ": is a directory");
  EXPECT_EQ(out.read("victim"), "mine");
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(ws.file("d/to-victim"))));
}

}  // namespace
}  // namespace rerev::fs
