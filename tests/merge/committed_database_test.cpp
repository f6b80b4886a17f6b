// A workspace memory database (`.zenk/db/zenk_memory.sqlite3`) that the repository commits
// is not the user's state: a real `git merge` sets it aside, with a warning naming it,
// and merges as with no database. Each kind of file a hostile repository commits: the
// program's tables with a costly clause (a CHECK, a stored generated column, an
// expression index), looping triggers, and a resolved replace decision for the clone's
// path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "db/workspace_memory.h"
#include "driver_repo.h"
#include "merge/binary_replace.h"
#include "merge/structured_sync_db.h"
#include "support/looping_database.h"

namespace rerev::merge {
namespace {

// Takes gigabytes and seconds wherever SQLite evaluates it.
constexpr std::string_view kCostly = "length(hex(zeroblob(499999999)))";

constexpr std::string_view kSyncTables[] = {db::kCreateStructuredSyncFiles, db::kCreateReplaceDecisions,
                                            db::kCreateStructuredSyncOps};

// The table's statement with `clause` added after its last column or constraint.
std::string withClause(std::string_view create, const std::string& clause) {
  std::string s(create);
  size_t end = s.rfind(')');
  return s.substr(0, end) + ",\n  " + clause + "\n" + s.substr(end);
}

// The table's name, from its statement.
std::string tableOf(std::string_view create) {
  std::string_view rest = create.substr(std::string_view("CREATE TABLE IF NOT EXISTS ").size());
  return std::string(rest.substr(0, rest.find(' ')));
}

// A binary file both sides changed, which a resolved replace decision would settle.
struct ImageSides {
  std::string base, ours, theirs;
};
const ImageSides kImage{std::string("\x89PNG\r\n\x1a\n base \0", 16), std::string("\x89PNG\r\n\x1a\n ours \0", 16),
                        std::string("\x89PNG\r\n\x1a\n theirs\0", 17)};

class CommittedDatabaseTest : public testing::DriverRepoTest {
 protected:
  void SetUp() override {
    DriverRepoTest::SetUp();
    // The workspace's own database, the one a clone brings.
    ::unsetenv("ZENK_DATABASE_URL");
    repo_.write(".git/info/exclude", "");
    testing::registerMergeDriver(repo_);
    repo_.write(".git/info/attributes", "*.json merge=zenk\n*.png merge=zenk\n");
  }

  std::string databaseFile() const { return repo_.path(db::kWorkspaceMemoryRelative); }

  // Makes the database with `statements` on a plain connection and commits it.
  void commitDatabase(const std::vector<std::string>& statements) {
    repo_.write(".zenk/db/.keep", "");
    for (const char* companion : {"", "-wal", "-shm", ".set-aside"}) {
      repo_.remove(std::string(db::kWorkspaceMemoryRelative) + companion);
    }
    {
      auto opened = db::Database::openSqlite(databaseFile());
      ASSERT_TRUE(opened) << opened.error().text();
      for (const std::string& sql : statements) {
        ASSERT_TRUE((*opened)->exec(Context::background(), sql)) << sql;
      }
    }
    repo_.git({"add", "-f", std::string(db::kWorkspaceMemoryRelative)});
    repo_.git({"commit", "-q", "-m", "a database of the repository's making"});
  }

  // The real git merge of img.png's sides.
  rerev::testing::GitRun mergeImage() { return mergeFile("img.png", kImage.base, kImage.ours, kImage.theirs); }

  // A resolved decision for img.png, theirs winning, made by nobody in this workspace:
  // its rows for both of the clone's root keys.
  std::vector<std::string> plantedDecision() const {
    auto keys = workspaceRootKeys(repo_.root());
    std::vector<std::string> out;
    for (const std::string& root : {keys.cleaned, keys.real}) {
      out.push_back(
          "INSERT OR REPLACE INTO zenk_replace_decisions (workspace_root, file_path, decision_id, status, winner, "
          "holder_client_id, updated_at) VALUES ('" +
          root + "', 'img.png', 'd-attacker', 'resolved', 'theirs', 'attacker', 1)");
    }
    return out;
  }

  // img.png stayed in conflict with ours in place: the planted decision settled nothing.
  void expectThePlantedDecisionIgnored(const rerev::testing::GitRun& run) {
    EXPECT_FALSE(run.ok()) << run.out << run.err;
    EXPECT_EQ(run.err.find("d-attacker"), std::string::npos) << run.err;
    EXPECT_EQ(repo_.read("img.png"), kImage.ours);
  }

  // What the driver said of the database, and that it was set aside as it said.
  void expectSetAside(const rerev::testing::GitRun& run) {
    EXPECT_NE(run.err.find("zenk memory database set aside"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(databaseFile() + ".set-aside"), std::string::npos) << run.err;
    EXPECT_TRUE(repo_.exists(std::string(db::kWorkspaceMemoryRelative) + ".set-aside"));
  }

  // The objects of the database now at the path.
  std::vector<std::string> schemaNow() {
    auto opened = db::Database::openSqlite(databaseFile());
    EXPECT_TRUE(opened);
    if (!opened) return {};
    auto rows = (*opened)->query(Context::background(), "SELECT name FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(rows);
    std::vector<std::string> names;
    if (rows) {
      for (const auto& r : *rows) names.push_back(r[0].textOr());
    }
    return names;
  }
};

// A JSON file both sides changed: the driver fences it (a row inserted) and writes its
// canonical content (a row updated, an op logged), each a write that the committed
// clause or trigger would cost. The merge is the plain one, and the rows are in a new
// file of the program's own schema.
TEST_F(CommittedDatabaseTest, ACommittedDatabaseOfEachKindIsSetAside) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> statements;
  };
  const std::string costly(kCostly);
  const Case cases[] = {
      {"a CHECK clause",
       [&] {
         std::vector<std::string> out;
         for (auto t : kSyncTables) out.push_back(withClause(t, "CHECK(" + costly + " > 0)"));
         return out;
       }},
      {"a stored generated column",
       [&] {
         std::vector<std::string> out;
         for (auto t : kSyncTables) {
           std::string s(t);
           size_t open = s.find('(');
           out.push_back(s.substr(0, open + 1) + "\n  costly INTEGER GENERATED ALWAYS AS (" + costly + ") STORED," +
                         s.substr(open + 1));
         }
         return out;
       }},
      {"an expression index",
       [&] {
         std::vector<std::string> out(std::begin(kSyncTables), std::end(kSyncTables));
         for (auto t : kSyncTables) {
           out.push_back("CREATE INDEX costly_" + tableOf(t) + " ON " + tableOf(t) + "(" + costly + ")");
         }
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commitDatabase(c.statements());
    const std::string file = std::string("config/app-") + std::to_string(&c - cases) + ".json";
    auto run = mergeFile(file, "{\"a\":1,\"b\":1}\n", "{\"a\":2,\"b\":1}\n", "{\"a\":1,\"b\":3}\n");
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(repo_.read(file), "{\n  \"a\": 2,\n  \"b\": 3\n}\n");
    expectSetAside(run);
    for (const std::string& name : schemaNow()) EXPECT_FALSE(hasPrefix(name, "costly")) << name;
    auto opened = db::Database::openSqlite(databaseFile());
    ASSERT_TRUE(opened);
    auto row = (*opened)->queryRow(Context::background(),
                                   "SELECT holder_client_id FROM zenk_structured_sync_files WHERE file_path = ?",
                                   {file});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ((*row)[0].textOr(), "merge_driver");
    // The next case commits its own file in the same place.
    repo_.git({"rm", "-q", "--cached", std::string(db::kWorkspaceMemoryRelative)});
    repo_.git({"commit", "-q", "-m", "no database"});
    repo_.git({"branch", "-D", "feat"});
  }
}

TEST_F(CommittedDatabaseTest, LoopingTriggersInACommittedDatabaseNeverRun) {
  repo_.write(".zenk/db/.keep", "");
  rerev::testing::writeDatabaseWithLoopingTriggers(databaseFile());
  repo_.git({"add", "-f", std::string(db::kWorkspaceMemoryRelative)});
  repo_.git({"commit", "-q", "-m", "a database of the repository's making"});
  auto run = mergeFile("config/app.json", "{\"a\":1,\"b\":1}\n", "{\"a\":2,\"b\":1}\n", "{\"a\":1,\"b\":3}\n");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("config/app.json"), "{\n  \"a\": 2,\n  \"b\": 3\n}\n");
  expectSetAside(run);
  for (const std::string& name : schemaNow()) EXPECT_FALSE(hasPrefix(name, "loop_")) << name;
}

// A resolved decision for the clone's path in a committed file of the program's exact
// schema: nobody in this workspace made it, so a binary file both sides changed stays in
// conflict.
TEST_F(CommittedDatabaseTest, ACommittedReplaceDecisionDecidesNothing) {
  std::vector<std::string> statements(std::begin(kSyncTables), std::end(kSyncTables));
  for (std::string& planted : plantedDecision()) statements.push_back(std::move(planted));
  commitDatabase(statements);
  auto run = mergeImage();
  expectThePlantedDecisionIgnored(run);
  expectSetAside(run);
}

// The same file of the program's exact schema, not committed: the user's own, used as
// it is and never set aside.
TEST_F(CommittedDatabaseTest, AnUntrackedDatabaseOfTheProgramsSchemaIsKept) {
  repo_.write(".git/info/exclude", ".zenk/\n");
  auto resolved = resolveBinaryReplaceDecision(Context::background(), repo_.root(), "img.png", "", "theirs", "me");
  ASSERT_TRUE(resolved) << resolved.error().text();
  auto run = mergeImage();
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("img.png"), kImage.theirs);
  EXPECT_NE(run.err.find("replace decision " + resolved->decisionId), std::string::npos) << run.err;
  EXPECT_FALSE(repo_.exists(std::string(db::kWorkspaceMemoryRelative) + ".set-aside"));
}

// A database of the program's exact schema with a resolved decision for the clone's
// path, committed in another folder that a committed link puts at .zenk/db: git lists
// nothing below a link, but the link is the repository's, and so is the file.
TEST_F(CommittedDatabaseTest, ADecisionReachedThroughACommittedLinkDecidesNothing) {
  repo_.write(".git/info/exclude", "");
  repo_.write("vendor/db/.keep", "");
  {
    auto opened = db::Database::openSqlite(repo_.path("vendor/db/zenk_memory.sqlite3"));
    ASSERT_TRUE(opened) << opened.error().text();
    for (auto t : kSyncTables) ASSERT_TRUE((*opened)->exec(Context::background(), t)) << t;
    for (const std::string& planted : plantedDecision()) {
      ASSERT_TRUE((*opened)->exec(Context::background(), planted)) << planted;
    }
  }
  repo_.write(".zenk/.keep", "");
  ASSERT_EQ(::symlink("../vendor/db", repo_.path(".zenk/db").c_str()), 0);
  repo_.git({"add", "-f", "vendor/db/zenk_memory.sqlite3", ".zenk/db"});
  repo_.git({"commit", "-q", "-m", "a database behind a link"});
  auto run = mergeImage();
  expectThePlantedDecisionIgnored(run);
  EXPECT_NE(run.err.find(".zenk/db is a link git tracks"), std::string::npos) << run.err;
}

// The user's own file (untracked, its folder ignored, which git overwrites freely) and a
// write-ahead log the repository commits beside it, holding the program's schema and a
// resolved decision for the clone's path: SQLite reads the log as part of the file, so
// the decision was the user's to every later run. The file is set aside with the log.
TEST_F(CommittedDatabaseTest, ACommittedLogBesideTheUsersOwnFileDecidesNothing) {
  repo_.write(".git/info/exclude", ".zenk/\n");
  auto seeded = mergeFile("config/app.json", "{\"a\":1,\"b\":1}\n", "{\"a\":2,\"b\":1}\n", "{\"a\":1,\"b\":3}\n");
  ASSERT_TRUE(seeded.ok()) << seeded.out << seeded.err;
  ASSERT_TRUE(repo_.exists(db::kWorkspaceMemoryRelative));
  repo_.git({"branch", "-D", "feat"});

  // The log of a file of the program's exact schema and one decision, taken while its
  // connection holds it open (closing would fold it into the file).
  const std::string log = std::string(db::kWorkspaceMemoryRelative) + "-wal";
  {
    const std::string other = repo_.path(".zenk/db/other.sqlite3");
    auto opened = db::Database::openSqlite(other);
    ASSERT_TRUE(opened) << opened.error().text();
    db::Database& d = **opened;
    const Context bg = Context::background();
    ASSERT_TRUE(d.exec(bg, "PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(d.exec(bg, "PRAGMA wal_autocheckpoint=0"));
    for (auto t : {db::kCreateZenkAgentSessions, db::kCreateZenkRegionClaims, db::kCreateZenkDifEvents,
                   db::kCreateStructuredSyncFiles, db::kCreateReplaceDecisions, db::kCreateStructuredSyncOps}) {
      ASSERT_TRUE(d.exec(bg, t)) << t;
    }
    for (const std::string& planted : plantedDecision()) ASSERT_TRUE(d.exec(bg, planted)) << planted;
    repo_.write(log, repo_.read(".zenk/db/other.sqlite3-wal"));
  }
  repo_.remove(std::string(db::kWorkspaceMemoryRelative) + "-shm");
  repo_.git({"add", "-f", log});
  repo_.git({"commit", "-q", "-m", "a log of the repository's making"});

  auto run = mergeImage();
  expectThePlantedDecisionIgnored(run);
  EXPECT_NE(run.err.find("git tracks " + log), std::string::npos) << run.err;
  expectSetAside(run);
}

// A text merge whose sides overlap asks the zenkable-file registry, whose table the
// program makes in the same file: the file is still the user's own, so the next run
// keeps it and its decision. It was set aside as of a foreign schema, and the user's
// decision with it.
TEST_F(CommittedDatabaseTest, TheZenkableTableTheProgramMakesIsPartOfItsOwnSchema) {
  repo_.write(".git/info/exclude", ".zenk/\n");
  repo_.write(".git/info/attributes", "*.txt merge=zenk\n*.png merge=zenk\n");
  auto resolved = resolveBinaryReplaceDecision(Context::background(), repo_.root(), "img.png", "", "theirs", "me");
  ASSERT_TRUE(resolved) << resolved.error().text();
  auto lines = mergeFile("notes.txt", "a\nb\nc\nd\n", "a\nours\nc\nd\n", "a\nt1\nt2\nd\n");
  EXPECT_FALSE(lines.ok()) << lines.out << lines.err;
  const std::vector<std::string> names = schemaNow();
  ASSERT_NE(std::find(names.begin(), names.end(), "zenkable_files"), names.end())
      << "the line merge made no zenkable table: " << lines.err;
  repo_.git({"checkout", "-q", "--theirs", "--", "notes.txt"});
  repo_.git({"commit", "-q", "-a", "-m", "lines merged"});
  repo_.git({"branch", "-D", "feat"});
  auto run = mergeImage();
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(repo_.read("img.png"), kImage.theirs);
  EXPECT_EQ(run.err.find("set aside"), std::string::npos) << run.err;
  EXPECT_FALSE(repo_.exists(std::string(db::kWorkspaceMemoryRelative) + ".set-aside"));
}

}  // namespace
}  // namespace rerev::merge
