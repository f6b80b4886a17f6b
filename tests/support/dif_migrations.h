#pragma once
// A repository's DIF migration files as a test repository holds them: the tables the
// runtime writes, with unique first columns and the indexes its look-ups want.
// Repeatable, so that they can run at every start of the daemon.
#include <string>

namespace rerev::testing {

// The schema as one migration text.
const std::string& difSchemaMigration();
// The indexes as a second migration text.
const std::string& difIndexMigration();
// Writes both as `.zenk/db/migrations/001_schema.sql` and `002_indexes.sql` below `root`.
void writeDifMigrations(const std::string& root);

}  // namespace rerev::testing
