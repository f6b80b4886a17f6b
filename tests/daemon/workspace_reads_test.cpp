// What a cloned repository may hold where the daemon reads its state and configuration:
// links to a device, to the daemon's own standard input or out of the workspace, FIFOs,
// folders and sockets. Each call answers as it would for a file that cannot be read,
// and the daemon goes on with the next request line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "support/dif_migrations.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace rerev::testing {
namespace {

enum class Entry { kRegular, kLinkToDevZero, kLinkToStdin, kFifo, kLinkOutside, kFolder, kSocket };

struct EntryCase {
  Entry entry;
  const char* name;
};

const EntryCase kEntries[] = {
    {Entry::kRegular, "a regular file"},
    {Entry::kLinkToDevZero, "a link to /dev/zero"},
    {Entry::kLinkToStdin, "a link to /proc/self/fd/0"},
    {Entry::kFifo, "a FIFO"},
    {Entry::kLinkOutside, "a link to a file outside the workspace"},
    {Entry::kFolder, "a folder"},
    {Entry::kSocket, "a socket"},
};

// Puts `entry` at `relative` in the workspace. A regular file, and the file outside that
// a link leads to, both hold `content`: read, it would change the answer.
void place(Entry entry, const TempDir& ws, const TempDir& outside, const std::string& relative,
           const std::string& content) {
  const std::string file = ws.file(relative);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  switch (entry) {
    case Entry::kRegular: ws.write(relative, content); break;
    case Entry::kLinkToDevZero: std::filesystem::create_symlink("/dev/zero", file); break;
    case Entry::kLinkToStdin: std::filesystem::create_symlink("/proc/self/fd/0", file); break;
    case Entry::kFifo: ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << std::strerror(errno); break;
    case Entry::kLinkOutside:
      outside.write("secret", content);
      std::filesystem::create_symlink(outside.file("secret"), file);
      break;
    case Entry::kFolder: std::filesystem::create_directories(file); break;
    case Entry::kSocket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(file.size(), sizeof(addr.sun_path)) << file;
      std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
      ::close(fd);  // the socket file stays
      break;
    }
  }
}

// The answer to one request. A read that blocks or runs without end never answers; the
// wait is long only so that a slow start on a loaded machine is not taken for that.
std::optional<json::Value> ask(Daemon& daemon, int id, std::string_view method,
                               const std::optional<json::Value>& params = std::nullopt) {
  if (!daemon.writeLine(Daemon::requestLine(id, method, params))) return std::nullopt;
  return daemon.readAnswer(60s);
}

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One handler that reads a workspace file, and what its answer says for each entry.
struct Reader {
  const char* method;
  std::string relative;  // where the entry goes
  std::string content;   // what a readable file there holds
  std::function<json::Value(const std::string& root)> params;
  std::function<void(const json::Value& answer, Entry entry)> check;
};

std::vector<Reader> readers() {
  const std::string policy = R"({"pathPolicies":[{"pattern":"**","classification":"binary","resolver":"manual"}]})";
  const std::string report = R"({"knowledgeTree":{"tree":[{"kind":"module","title":"a.ts","filePath":"a.ts"}]}})";
  const std::string syncContent = "{\"k\":1}";
  return {
      // A policy file that cannot be read counts as absent: the built-in policy answers.
      {"getPathPolicyForFile", ".zenk/merge-policy.json", policy,
       [](const std::string& root) { return json::Value{{"workspaceRoot", root}, {"filePath", "a.json"}}; },
       [](const json::Value& a, Entry e) {
         ASSERT_TRUE(a.contains("result")) << a.dump();
         EXPECT_EQ(a["result"]["origin"], e == Entry::kRegular ? "repo" : "builtin") << a.dump();
       }},
      // A migration that cannot be read is dif.open's error; a folder among the
      // migrations is passed over, as before.
      {"dif.open", ".zenk/db/migrations/000.sql", "CREATE TABLE IF NOT EXISTS probe (x TEXT);",
       [](const std::string& root) {
         writeDifMigrations(root);
         return json::Value{{"repoRoot", root}, {"taskId", "T1"}};
       },
       [](const json::Value& a, Entry e) {
         if (e == Entry::kRegular || e == Entry::kFolder) {
           ASSERT_TRUE(a.contains("result")) << a.dump();
           EXPECT_EQ(a["result"]["created"], true) << a.dump();
           return;
         }
         ASSERT_TRUE(a.contains("error")) << a.dump();
         EXPECT_NE(errorData(a).find("000.sql"), std::string::npos) << a.dump();
       }},
      // A report that cannot be read gives the fixed tip.
      {"getKnowledgeNodeTip", ".zenk/cache/semantic/latest-report.json", report,
       [](const std::string& root) {
         return json::Value{{"workspaceRoot", root}, {"nodePath", "a.ts"}, {"nodeKind", "file"}};
       },
       [](const json::Value& a, Entry e) {
         ASSERT_TRUE(a.contains("result")) << a.dump();
         EXPECT_EQ(a["result"]["source"], e == Entry::kRegular ? "knowledge_tree" : "fallback") << a.dump();
       }},
      // A file that cannot be read is synchronised as empty content.
      {"getStructuredSyncState", "src/zero.json", syncContent,
       [](const std::string& root) { return json::Value{{"workspaceRoot", root}, {"filePath", "src/zero.json"}}; },
       [syncContent](const json::Value& a, Entry e) {
         ASSERT_TRUE(a.contains("result")) << a.dump();
         EXPECT_EQ(a["result"]["canonicalHash"], e == Entry::kRegular ? sha256Hex(syncContent) : kEmptyHash)
             << a.dump();
       }},
      // A workflow that cannot be read is discovery's error; a folder is no candidate.
      {"ci.workflowDiscover", ".github/workflows/x.yml", "name: Outside\non: push\n",
       [](const std::string& root) { return json::Value{{"workspaceRoot", root}}; },
       [](const json::Value& a, Entry e) {
         if (e == Entry::kRegular || e == Entry::kFolder) {
           ASSERT_TRUE(a.contains("result")) << a.dump();
           const json::Value& external = a["result"]["externalWorkflows"];
           EXPECT_EQ(external.size(), e == Entry::kRegular ? 1u : 0u) << a.dump();
           return;
         }
         ASSERT_TRUE(a.contains("error")) << a.dump();
         EXPECT_NE(errorData(a).find("x.yml"), std::string::npos) << a.dump();
       }},
  };
}

TEST(WorkspaceReads, LinksAndSpecialFilesAreAnsweredAndTheDaemonReadsOn) {
  TempDir db;
  Daemon daemon(DaemonOptions{{}, {{"ZENK_DATABASE_URL", db.file("sync.db")}}, {}, ""});
  int id = 0;
  for (const Reader& reader : readers()) {
    for (const EntryCase& c : kEntries) {
      SCOPED_TRACE(std::string(reader.method) + " with " + reader.relative + " as " + c.name);
      TempDir ws;
      TempDir outside;
      place(c.entry, ws, outside, reader.relative, reader.content);
      const int callId = ++id;
      auto answer = ask(daemon, callId, reader.method, reader.params(ws.path()));
      ASSERT_TRUE(answer.has_value()) << "no answer";
      EXPECT_EQ((*answer)["id"], callId);
      reader.check(*answer, c.entry);
      // The next line is the daemon's to read, not a handler's.
      const int nextId = ++id;
      auto next = ask(daemon, nextId, "daemon.health");
      ASSERT_TRUE(next.has_value()) << "no answer to the next line";
      EXPECT_EQ((*next)["id"], nextId);
      EXPECT_TRUE(next->contains("result")) << next->dump();
    }
  }
}

// The task store is any size, but what is no regular file in its place is refused
// unread, and left where it is.
TEST(WorkspaceReads, TheTaskStoreRefusesWhatIsNoRegularFile) {
  Daemon daemon;
  int id = 0;
  for (const EntryCase& c : kEntries) {
    if (c.entry == Entry::kRegular || c.entry == Entry::kLinkOutside) continue;
    SCOPED_TRACE(c.name);
    TempDir store;
    TempDir outside;
    place(c.entry, store, outside, "zenk_tasks.json", "");
    auto answer = ask(daemon, ++id, "tasks.getSnapshot", json::Value{{"storageDir", store.path()}});
    ASSERT_TRUE(answer.has_value()) << "no answer";
    ASSERT_TRUE(answer->contains("error")) << answer->dump();
    EXPECT_NE(errorData(*answer).find("zenk_tasks.json"), std::string::npos) << answer->dump();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(store.file("zenk_tasks.json"))));
    auto next = ask(daemon, ++id, "daemon.health");
    ASSERT_TRUE(next.has_value()) << "no answer to the next line";
    EXPECT_EQ((*next)["id"], id);
  }
}

}  // namespace
}  // namespace rerev::testing
