#pragma once
// The database engines and layouts that store tests run their behaviour tables on:
// a SQLite file in a fresh directory, and fresh PostgreSQL databases of the three
// layouts of the test server (see pg_server.h).
//
//   class MyStoreTest : public ::testing::TestWithParam<rerev::testing::Backend> {
//     void SetUp() override { REREV_BACKEND_DATABASE(db_, GetParam()); }
//     rerev::testing::BackendDatabase db_;
//   };
//   INSTANTIATE_TEST_SUITE_P(Engines, MyStoreTest, ::testing::ValuesIn(rerev::testing::kAllBackends),
//                            rerev::testing::BackendParamName());
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "support/pg_server.h"

namespace rerev::testing {

enum class Backend {
  kSqlite,
  kPostgresLegacy,        // no context plane: the legacy tables with numbered placeholders
  kPostgresContext,       // the full context plane
  kPostgresContextNoLog,  // the context plane without public.zenk_context_room_operations
};

inline constexpr Backend kAllBackends[] = {Backend::kSqlite, Backend::kPostgresLegacy, Backend::kPostgresContext,
                                           Backend::kPostgresContextNoLog};

// "Sqlite", "PostgresLegacy", "PostgresContext", "PostgresContextNoLog".
const char* backendName(Backend b);
bool isPostgres(Backend b);
bool hasContextPlane(Backend b);

struct BackendParamName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return backendName(info.param);
  }
};

// A directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

struct BackendDatabase {
  Backend backend = Backend::kSqlite;
  std::string url;                  // what the stores are opened with
  std::optional<PgDatabase> pg;     // PostgreSQL backends
  std::shared_ptr<ScratchDir> dir;  // SQLite: the directory of the file

  // Runs SQL on the database (psql on PostgreSQL, the sqlite3 library on SQLite).
  Status sql(const std::string& statements) const;
};

// A fresh database of `backend`.
Result<BackendDatabase> createBackendDatabase(Backend backend);

// The repository id the context-plane tests use for a room's author and repository:
// a uuid derived from "author:repo". addRepo inserts it into public.repos so that
// public.resolve_collaboration_repo_id finds it; on other backends it does nothing.
std::string repoUuid(std::string_view authorTag, std::string_view repoName);
Status addRepo(const BackendDatabase& db, std::string_view authorTag, std::string_view repoName);

}  // namespace rerev::testing

// Assigns a fresh database of `backend` to `target`, or ends the test (skipped without
// a PostgreSQL server, failed when servers are required or on any other error).
#define REREV_BACKEND_DATABASE(target, backend)                                                   \
  do {                                                                                            \
    auto rerev_backend_db_ = ::rerev::testing::createBackendDatabase(backend);                    \
    if (!rerev_backend_db_) {                                                                     \
      if (::rerev::testing::isPostgres(backend) && !::rerev::testing::serversRequired()) {        \
        GTEST_SKIP() << "PostgreSQL test server unavailable: " << rerev_backend_db_.error().text(); \
      }                                                                                           \
      FAIL() << "test database unavailable: " << rerev_backend_db_.error().text();                \
    }                                                                                             \
    (target) = std::move(*rerev_backend_db_);                                                     \
  } while (0)
