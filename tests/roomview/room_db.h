#pragma once
// A collaboration database for room-view tests on one of three engines, with writers
// for the rows the room view reads (claims, marker offsets, tasks, projections and
// operations) in the units each layout stores them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "db/handle.h"
#include "roomview/repo_rooms.h"
#include "support/temp_dir.h"

namespace rerev::testing {

enum class Engine {
  kSqlite,                   // a temporary file; legacy claim, marker and task tables created here
  kPgLegacy,                 // PostgreSQL without the context plane: legacy tables, no repository row
  kPgContext,                // PostgreSQL with the full context plane and a repository row for "a:r"
  kPgContextNoOperationLog,  // the same without the context operation log
};

std::string engineName(Engine e);

class RoomDb {
 public:
  // Sets up the database; `failure` is set when it cannot be (a test then FAILs or skips).
  static std::unique_ptr<RoomDb> create(Engine engine, std::string* failure);

  Engine engine() const { return engine_; }
  const std::string& url() const { return url_; }
  db::Handle& handle() const { return *handle_; }
  bool postgres() const { return engine_ != Engine::kSqlite; }
  bool contextPlane() const { return engine_ == Engine::kPgContext || engine_ == Engine::kPgContextNoOperationLog; }
  // The repository id the projections of "a:r:*" rooms are kept under.
  const std::string& projectionRepoId() const { return projectionRepoId_; }
  const Context& ctx() const { return ctx_; }

  // Runs one statement with "?" placeholders (numbered on PostgreSQL); fails the test.
  void exec(const std::string& sql, const std::vector<db::Value>& params = {});

  // A region claim of the room; times in unix seconds (no expiry: nullopt).
  void addClaim(const std::string& room, const std::string& client, const std::string& file, int64_t start, int64_t end,
                std::optional<double> expiresAt, double createdAt);
  // An insertion-marker offset of the room; `updatedAt` in unix seconds.
  void addMarker(const std::string& room, const std::string& file, const std::string& target,
                 const std::string& markerId, int64_t offset, double updatedAt);
  // A task of repository "a:r" with its branch.
  void addTask(const std::string& id, const std::string& branch, const std::string& status,
               std::optional<int64_t> integratedAt, int64_t updatedAt);
  // The room projection row of a room, and the active entries of one file of it.
  void setRoomProjection(const std::string& room, int64_t version, const json::Value& digest);
  void setFileEntries(const std::string& room, const std::string& file, const std::vector<json::Value>& entries);
  // One "region_update" operation of the room; answers its version.
  int64_t logOperation(const std::string& room, const std::string& client, const std::string& file,
                       double timestampSeconds);

 private:
  RoomDb() = default;
  std::string sql(std::string text) const;  // "?" made "$n" on PostgreSQL

  Engine engine_ = Engine::kSqlite;
  std::unique_ptr<TempDir> dir_;
  std::string url_;
  db::HandleRef handle_;
  std::string projectionRepoId_;
  Context ctx_ = Context::background();
};

// Live rooms for the view, as the room runtime would list them.
class FakeRooms : public roomview::RepoRoomLister {
 public:
  std::vector<std::string> keys;  // every live room, any repository
  int calls = 0;

  std::vector<roomview::RoomRuntimeRepoRoomInfo> listRepoRooms(const std::string& authorTag,
                                                     const std::string& repoName) override;
};

// A region entry as a file projection keeps it.
json::Value regionEntry(const std::string& client, const std::string& file, int64_t start, int64_t end,
                        double updatedAt = 0);

}  // namespace rerev::testing

// In a fixture's SetUp: the database of `engine` as `var`, or the test ends.
#define REREV_ROOM_DB(var, engine)                                                                \
  do {                                                                                            \
    std::string room_db_failure;                                                                  \
    var = ::rerev::testing::RoomDb::create(engine, &room_db_failure);                             \
    if (!var) {                                                                                   \
      if ((engine) == ::rerev::testing::Engine::kSqlite || ::rerev::testing::serversRequired()) { \
        FAIL() << room_db_failure;                                                                \
      } else {                                                                                    \
        GTEST_SKIP() << room_db_failure;                                                          \
      }                                                                                           \
    }                                                                                             \
  } while (0)
