#include "common/text.h"
#include "common/propagate.h"
#include "roomview/room_reads.h"

namespace rerev::roomview {

rerev::Result<std::string> lookupRepoId(const Context& ctx, const db::Handle& handle, std::string_view author,
                                        std::string_view repo) {
  const bool pg = handle.dialect() == db::Dialect::kPostgres;
  REREV_ASSIGN_OR_RETURN(auto exists, db::tableExists(ctx, handle, pg ? "public.repos" : "repos"));
  if (!exists) return std::string();
  const char* sql = pg ? "SELECT id FROM public.repos WHERE author_tag = $1 AND repo_name = $2 LIMIT 1"
                       : "SELECT id FROM repos WHERE author_tag = ? AND repo_name = ? LIMIT 1";
  auto row = handle.db().queryRow(ctx, sql, {author, repo});
  if (!row) {
    if (row.error().is(ErrorKind::kNoRows)) return std::string();
    return std::unexpected(row.error());
  }
  return (*row)[0].textOr();
}

rerev::Result<std::vector<std::string>> loadActiveTaskBranches(const Context& ctx, const db::Handle& handle,
                                                               std::string_view author, std::string_view repo) {
  REREV_ASSIGN_OR_RETURN(auto repoId, lookupRepoId(ctx, handle, author, repo));

  const bool pg = handle.dialect() == db::Dialect::kPostgres;
  // A database that keeps no tasks has no task rooms; one whose tasks cannot be read (the
  // server is gone, the deadline passed, a row that does not read) fails the view rather
  // than leave the main room without its task rooms.
  REREV_ASSIGN_OR_RETURN(const bool kept,
                         db::tableExists(ctx, handle, pg && !repoId.empty() ? "public.tasks" : "tasks"));
  if (!kept) return std::vector<std::string>();
  constexpr std::string_view kUnfinished =
      " AND task_branch IS NOT NULL AND task_branch <> '' AND (status <> 'completed' OR integrated_at IS NULL)"
      " ORDER BY updated_at DESC";
  std::string sql;
  db::Value key;
  if (!repoId.empty()) {
    sql = pg ? "SELECT task_branch FROM public.tasks WHERE repo_id = CAST($1 AS uuid)"
             : "SELECT task_branch FROM tasks WHERE repo_id = ?";
    key = repoId;
  } else {
    // Where no repository row exists, tasks are filed under the team of the main room.
    sql = "SELECT task_branch FROM tasks WHERE team_id = ?";
    if (pg) sql = replaceAll(sql, "?", "$1");
    key = std::string(author) + ":" + std::string(repo) + ":main";
  }
  sql += kUnfinished;

  REREV_ASSIGN_OR_RETURN(const auto rows, handle.db().query(ctx, sql, {key}));
  std::vector<std::string> branches;
  for (const auto& row : rows) {
    auto branch = row[0].toText();
    if (!branch || isBlank(*branch)) continue;
    branches.push_back(std::move(*branch));
  }
  return branches;
}

}  // namespace rerev::roomview
