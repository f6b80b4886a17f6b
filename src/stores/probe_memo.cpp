/*
 * Remembers the answers to look-ups of tables and repository ids, so that callers can tell a known
 * answer from one not yet asked for. One mutex guards both maps, and results are returned as
 * copies.
 */
#include "stores/probe_memo.h"

namespace rerev::stores {

std::optional<bool> ProbeMemo::tableExists(std::string_view table) const {
  MutexLock lock(mu_);
  auto it = tables_.find(table);
  if (it == tables_.end()) return std::nullopt;
  // A stored false means the table is known to be absent; nullopt means nothing is known.
  return it->second;
}

void ProbeMemo::rememberTable(std::string_view table, bool exists) {
  MutexLock lock(mu_);
  tables_.insert_or_assign(std::string(table), exists);
}

ProbeMemo::RepoKey ProbeMemo::repoKey(std::string_view roomKey, std::string_view repoId, std::string_view taskId) {
  return RepoKey(std::string(roomKey), std::string(repoId), std::string(taskId));
}

std::optional<std::string> ProbeMemo::repoId(std::string_view roomKey, std::string_view repoId,
                                             std::string_view taskId) const {
  // The key copies its three strings before the lock is taken, which keeps that work outside it.
  const RepoKey key = repoKey(roomKey, repoId, taskId);
  MutexLock lock(mu_);
  auto it = repoIds_.find(key);
  if (it == repoIds_.end()) return std::nullopt;
  return it->second;
}

void ProbeMemo::rememberRepoId(std::string_view roomKey, std::string_view repoId, std::string_view taskId,
                               std::string id) {
  RepoKey key = repoKey(roomKey, repoId, taskId);
  MutexLock lock(mu_);
  repoIds_.insert_or_assign(std::move(key), std::move(id));
}

}  // namespace rerev::stores
