/*
 * Runs the structured-sync state, its fence check and the binary-replace decisions against a real
 * database, once for each engine in the parameter list. The fixture's base class points
 * ZENK_DATABASE_URL at a fresh database before a test and removes the variable afterwards; the
 * tested functions find their database through it, and the tests read rows back with scalar().
 * Within a test the order of calls matters, because revisions, tokens and op counts build on the
 * calls before. The StructuredSyncDb tests use no fixture: where they open a database, they set or
 * clear the variable themselves to check where it is placed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/digest.h"
#include "common/file_ops.h"
#include "merge/binary_replace.h"
#include "merge/structured_sync_db.h"
#include "merge/structured_sync_state.h"
#include "merge/sync_env.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

using testing::SyncDatabaseTest;

class StructuredSyncTest : public SyncDatabaseTest {
 protected:
  Context ctx_ = Context::background();
  PathPolicies policies_;
  rerev::testing::TempDir root_;
  // A failed count query gives -1, so a test can tell "no tables" from "tables without such rows",
  // which gives 0.
  int64_t ops(const std::string& kind) {
    auto n = scalar("SELECT COUNT(*) FROM zenk_structured_sync_ops WHERE op_kind = '" + kind + "'");
    if (n.starts_with("query failed")) return -1;  // the tables were never created
    return std::stoll(n.empty() ? "0" : n);
  }
};

TEST_P(StructuredSyncTest, FirstReadSeedsFromDiskAndSecondReadsBack) {
  root_.write("config/app.json", "{\"a\":1}\n");
  auto s = getStructuredSyncState(ctx_, policies_, root_.path(), "config/app.json");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->revision, 1);
  EXPECT_FALSE(s->paused);
  EXPECT_EQ(s->fenceToken.size(), 36u);
  EXPECT_EQ(s->canonicalHash, sha256Hex("{\"a\":1}\n"));
  EXPECT_EQ(s->resolver, "json_object");
  EXPECT_EQ(ops("seed"), 1);
  // The "./" spelling has to reach the same row; a second seed would show as a new token and an op
  // count of 2.
  auto again = getStructuredSyncState(ctx_, policies_, root_.path(), "./config/app.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fenceToken, s->fenceToken);
  EXPECT_EQ(ops("seed"), 1);
}

TEST_P(StructuredSyncTest, UnmanagedFilesAnswerShortWithoutTheDatabase) {
  for (const char* path : {"notes.txt", "a.png", "dist/a.json"}) {
    auto s = getStructuredSyncState(ctx_, policies_, root_.path(), path);
    ASSERT_TRUE(s);
    // None of these files exists under the root, and still the answer is a success with revision 0
    // and an empty token, not an error.
    EXPECT_EQ(s->revision, 0);
    EXPECT_TRUE(s->fenceToken.empty());
    // An empty holder is left out of the JSON text altogether rather than written as an empty
    // string.
    EXPECT_EQ(json::toText(*s).value().find("holderClientId"), std::string::npos);
  }
  // A 0 here would mean that a call had opened the database and created its tables.
  EXPECT_EQ(ops("seed"), -1);
}

TEST_P(StructuredSyncTest, PauseChangesRevisionAndTokenAndFencesTheFile) {
  root_.write("a.yaml", "x: 1\n");
  auto seeded = getStructuredSyncState(ctx_, policies_, root_.path(), "a.yaml").value();
  auto paused = setStructuredSyncPause(ctx_, policies_, root_.path(), "a.yaml", true, " alice ").value();
  EXPECT_TRUE(paused.paused);
  EXPECT_EQ(paused.revision, 2);
  EXPECT_EQ(paused.holderClientId, "alice");
  EXPECT_NE(paused.fenceToken, seeded.fenceToken);
  // Pausing leaves the hash alone, so after resuming the fence compares with the content that was
  // seeded.
  EXPECT_EQ(paused.canonicalHash, seeded.canonicalHash);
  auto policy = policies_.getPathPolicyForFile(root_.path(), "a.yaml");
  auto check = structuredSyncFenceRejected(ctx_, root_.path(), "a.yaml", "x: 1\n", policy).value();
  EXPECT_TRUE(check.rejected);  // paused: whatever the content
  auto resumed = setStructuredSyncPause(ctx_, policies_, root_.path(), "a.yaml", false, "").value();
  EXPECT_EQ(resumed.revision, 3);
  // With the pause lifted the content decides: "x: 1\n" hashes to the seeded value and passes, "x:
  // 2\n" does not.
  EXPECT_FALSE(structuredSyncFenceRejected(ctx_, root_.path(), "a.yaml", "x: 1\n", policy).value().rejected);
  EXPECT_TRUE(structuredSyncFenceRejected(ctx_, root_.path(), "a.yaml", "x: 2\n", policy).value().rejected);
  // Resuming is logged under the same kind as pausing, so one pause and one resume make two.
  EXPECT_EQ(ops("pause"), 2);
}

TEST_P(StructuredSyncTest, FenceSeedsAnUnknownFileAndCanonicalUpdateWritesTwoOps) {
  auto policy = policies_.getPathPolicyForFile(root_.path(), "b.toml");
  // b.toml was never written to disk, so the seeded hash can only come from the content passed in.
  auto check = structuredSyncFenceRejected(ctx_, root_.path(), "b.toml", "k = 1\n", policy).value();
  EXPECT_FALSE(check.rejected);
  EXPECT_EQ(check.state.canonicalHash, sha256Hex("k = 1\n"));
  // c.toml is unknown too: the update first seeds it at revision 1 and then moves it to 2, which
  // is why two seeds are counted below, one for each file.
  auto updated = updateStructuredSyncCanonical(ctx_, root_.path(), "c.toml", "k = 2\n", "merge_driver", policy).value();
  EXPECT_EQ(updated.revision, 2);
  EXPECT_EQ(updated.holderClientId, "merge_driver");
  EXPECT_EQ(updated.canonicalHash, sha256Hex("k = 2\n"));
  EXPECT_EQ(ops("seed"), 2);
  EXPECT_EQ(ops("canonical_update"), 1);
  EXPECT_EQ(scalar("SELECT revision FROM zenk_structured_sync_ops WHERE op_kind = 'canonical_update'"), "2");
  // A path of only blanks and a slash names no file and has to give an error.
  EXPECT_FALSE(updateStructuredSyncCanonical(ctx_, root_.path(), " / ", "", "x", policy));
}

// Without content nothing is seeded; a stored state rejects when it is paused or knows
// a canonical hash.
TEST_P(StructuredSyncTest, FenceWithoutContentSeedsNothing) {
  auto none = structuredSyncFenceRejectedWithoutContent(ctx_, root_.path(), "n.json").value();
  EXPECT_FALSE(none.rejected);
  // An empty filePath is how a successful answer says that no state is stored.
  EXPECT_TRUE(none.state.filePath.empty());
  // The count is 0 and not -1: this call did open the database and create the tables, but wrote no
  // op.
  EXPECT_EQ(ops("seed"), 0);
  auto policy = policies_.getPathPolicyForFile(root_.path(), "n.json");
  (void)structuredSyncFenceRejected(ctx_, root_.path(), "n.json", "{}", policy).value();
  auto known = structuredSyncFenceRejectedWithoutContent(ctx_, root_.path(), "./n.json").value();
  EXPECT_TRUE(known.rejected);
  EXPECT_EQ(known.state.canonicalHash, sha256Hex("{}"));
  EXPECT_FALSE(structuredSyncFenceRejectedWithoutContent(ctx_, root_.path(), " "));
}

TEST_P(StructuredSyncTest, DecisionsClaimedAndResolvedByTwoHolders) {
  auto claimed = claimBinaryReplace(ctx_, root_.path(), "img/a.png", " alice ").value();
  EXPECT_EQ(claimed.status, "pending");
  EXPECT_EQ(claimed.holderClientId, "alice");
  // The returned claim carries no time although the stored row does, as
  // BigMillisecondTimesFitTheColumns reads it.
  EXPECT_EQ(claimed.updatedAt, 0);
  // A blank decision id means "keep the stored one", so the id of alice's claim survives bob's
  // resolution.
  auto resolved = resolveBinaryReplaceDecision(ctx_, root_.path(), "img/a.png", " ", "keep_local", "bob").value();
  EXPECT_EQ(resolved.status, "resolved");
  EXPECT_EQ(resolved.decisionId, claimed.decisionId);
  EXPECT_EQ(resolved.winner, "keep_local");
  EXPECT_EQ(resolved.holderClientId, "bob");
  // "keep_local" counts as a win for ours; "theirs" further down does not.
  EXPECT_TRUE(resolved.oursWins());
  EXPECT_GT(resolved.updatedAt, 0);
  // Claiming a resolved path opens it again: the winner is cleared and the holder replaced, while
  // the decision id stays.
  auto reclaimed = claimBinaryReplace(ctx_, root_.path(), "img/a.png", "carol").value();
  EXPECT_EQ(reclaimed.status, "pending");
  EXPECT_TRUE(reclaimed.winner.empty());
  EXPECT_EQ(reclaimed.decisionId, claimed.decisionId);
  auto stored = getBinaryReplaceDecision(ctx_, root_.path(), "img/a.png").value();
  EXPECT_EQ(stored.holderClientId, "carol");
  // b.png was never claimed, so resolving it creates the row and an id for it. The next call
  // passes an id of its own, which replaces that one after its blanks are trimmed.
  auto fresh = resolveBinaryReplaceDecision(ctx_, root_.path(), "b.png", "", "theirs", "").value();
  EXPECT_EQ(fresh.decisionId.size(), 36u);
  EXPECT_FALSE(fresh.oursWins());
  auto given = resolveBinaryReplaceDecision(ctx_, root_.path(), "b.png", " id-1 ", "ours", "").value();
  EXPECT_EQ(given.decisionId, "id-1");
  // An unknown path is a success with an empty filePath, not an error.
  EXPECT_TRUE(getBinaryReplaceDecision(ctx_, root_.path(), "none.png").value().filePath.empty());
}

TEST_P(StructuredSyncTest, ARootThroughASymlinkSharesRowsWithItsRealPath) {
  rerev::testing::TempDir links;
  std::string link = links.file("ws");
  ASSERT_EQ(::symlink(root_.path().c_str(), link.c_str()), 0);
  root_.write("s.json", "{}");
  // Link and real path are two spellings of one directory. If the root were used as a key without
  // resolving it, the second call would seed a row of its own with another token.
  auto viaLink = getStructuredSyncState(ctx_, policies_, link, "s.json").value();
  auto viaReal = getStructuredSyncState(ctx_, policies_, root_.path(), "s.json").value();
  EXPECT_EQ(viaLink.fenceToken, viaReal.fenceToken);
  ASSERT_TRUE(claimBinaryReplace(ctx_, link, "z.png", "a"));
  EXPECT_EQ(getBinaryReplaceDecision(ctx_, root_.path(), "z.png").value().status, "pending");
}

TEST_P(StructuredSyncTest, RowsStoredUnderTheLexicalRootAreStillFound) {
  rerev::testing::TempDir links;
  std::string link = links.file("ws");
  ASSERT_EQ(::symlink(root_.path().c_str(), link.c_str()), 0);
  auto h = openStructuredSyncHandle(ctx_, link).value();
  // The row is inserted by hand because the functions under test store the resolved root; here
  // workspace_root holds the link path itself.
  auto st = h->db().exec(ctx_, bindStructuredQuery(h->dialect(),
      "INSERT INTO zenk_replace_decisions (workspace_root, file_path, decision_id, status, winner, holder_client_id, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
      {link, "old.png", "old-id", "resolved", "ours", db::Value(), int64_t{5}});
  ASSERT_TRUE(st) << st.error().text();
  // The lookup must also try the root as it was given; searching by the real path alone would find
  // nothing.
  auto d = getBinaryReplaceDecision(ctx_, link, "old.png").value();
  EXPECT_EQ(d.decisionId, "old-id");
  EXPECT_EQ(d.updatedAt, 5);
}

TEST_P(StructuredSyncTest, BigMillisecondTimesFitTheColumns) {
  EXPECT_TRUE(claimBinaryReplace(ctx_, root_.path(), "t.png", ""));
  auto v = scalar("SELECT updated_at FROM zenk_replace_decisions WHERE file_path = 't.png'");
  // 2^40 is far above the range of a 32-bit integer, and the current time in milliseconds is above
  // 2^40, so a narrower column could not hold it.
  EXPECT_GT(std::stoll(v), int64_t{1} << 40);
}

// The settings and tables are seen to on the first open of a handle; later opens (the
// merge driver opens for the fence and again for the canonical update) send nothing,
// and each write is one transaction of its two statements.
TEST_P(StructuredSyncTest, OpeningAgainSendsNothingAndSqliteWritesThroughALog) {
  auto first = openStructuredSyncHandle(ctx_, root_.path());
  ASSERT_TRUE(first) << first.error().text();
  db::Database& database = (*first)->db();
  const uint64_t before = database.statementCount();
  auto again = openStructuredSyncHandle(ctx_, root_.path());
  ASSERT_TRUE(again) << again.error().text();
  // Both opens return the same handle object, which is why the statement count below can be
  // compared at all.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(database.statementCount(), before);
  if (!postgres()) {
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    // SQLite keeps the WAL mode in the database file, so scalar() sees it through its own open.
    // The synchronous setting belongs to a connection and has to be asked of this one.
    auto sync = database.query(ctx_, "PRAGMA synchronous");
    ASSERT_TRUE(sync && !sync->empty());
    EXPECT_EQ((*sync)[0][0].intOr(), 1);  // NORMAL
  }
  auto policy = policies_.getPathPolicyForFile(root_.path(), "w.json");
  // Seeds the row first; otherwise the statements of seeding would be added to the five counted
  // for the update.
  ASSERT_TRUE(structuredSyncFenceRejected(ctx_, root_.path(), "w.json", "{}", policy));
  const uint64_t seeded = database.statementCount();
  ASSERT_TRUE(updateStructuredSyncCanonical(ctx_, root_.path(), "w.json", "{\"a\":1}", "merge_driver", policy));
  // The read of the state, then BEGIN, the row, the op and COMMIT.
  EXPECT_EQ(database.statementCount() - seeded, 5u);
}

INSTANTIATE_TEST_SUITE_P(Engines, StructuredSyncTest, ::testing::ValuesIn(testing::kSyncBackends),
                         rerev::testing::BackendParamName());

TEST(StructuredSyncDb, DefaultDatabaseBelowTheRootAndItsSymlinkRule) {
  ::unsetenv("ZENK_DATABASE_URL");
  rerev::testing::TempDir root;
  EXPECT_EQ(structuredSyncDatabaseUrl(root.path()), root.path() + "/.zenk/db/zenk_memory.sqlite3");
  // A blank root gives a path relative to the working directory, without a leading slash.
  EXPECT_EQ(structuredSyncDatabaseUrl("  "), ".zenk/db/zenk_memory.sqlite3");
  auto h = openStructuredSyncHandle(Context::background(), root.path());
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_TRUE(fs::stat(root.file(".zenk/db/zenk_memory.sqlite3")));

  rerev::testing::TempDir other;
  rerev::testing::TempDir target;
  // Here .zenk itself leads out of the root. The open must refuse before it creates anything, so
  // no "db" directory may appear in the target.
  ASSERT_EQ(::symlink(target.path().c_str(), other.file(".zenk").c_str()), 0);
  auto refused = openStructuredSyncHandle(Context::background(), other.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(".zenk is a symbolic link"), std::string::npos);
  EXPECT_FALSE(fs::stat(target.file("db")));
}

TEST(StructuredSyncDb, SqliteUrlDirectoryIsCreated) {
  rerev::testing::TempDir root;
  std::string url = "sqlite:///" + root.path() + "/deep/er/x.db";
  ::setenv("ZENK_DATABASE_URL", url.c_str(), 1);
  // The variable is removed before the assertions, since a failing ASSERT returns at once and
  // would leave it set for later tests.
  auto h = openStructuredSyncHandle(Context::background(), root.path());
  ::unsetenv("ZENK_DATABASE_URL");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_TRUE(fs::stat(root.file("deep/er")));
}

// PostgreSQL numbers its placeholders from $1, left to right; SQLite takes "?" as it stands.
TEST(StructuredSyncDb, BindRewritesPlaceholders) {
  EXPECT_EQ(bindStructuredQuery(db::Dialect::kPostgres, "a = ? AND b = ?"), "a = $1 AND b = $2");
  EXPECT_EQ(bindStructuredQuery(db::Dialect::kSqlite, "a = ?"), "a = ?");
}

}  // namespace
}  // namespace rerev::merge
