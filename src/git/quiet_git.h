#pragma once
// git runs that start none of the repository's own programs they can do without. A
// cloned repository's configuration names hooks (post-checkout, reference-transaction,
// post-index-change, ...) and a file-system monitor (core.fsmonitor) that git starts
// from the commands a read or a disposable merge needs; none of them changes what such
// a command answers, so those runs turn them off.
//
// Content filters (filter.<name>.clean and .smudge) stay: they make a file's bytes what
// git records, so a diff against the work tree or a checkout means something else
// without them. Such a run hands them no credential (see kCredentialVariables).
#include <array>

#include "git/runner.h"

namespace rerev::git {

// git's own options for it, given before the command.
inline constexpr std::array<const char*, 4> kNoRepositoryPrograms = {"-c", "core.hooksPath=/dev/null", "-c",
                                                                      "core.fsmonitor=false"};

// `inner` with kNoRepositoryPrograms before every command's arguments: for read-only
// requests, whose commands compare commits and the work tree and change nothing.
GitRunner withoutHooksOrMonitor(GitRunner inner);

// withoutHooksOrMonitor for a disposable merge whose merges run git's text merge alone
// (no driver of ours): its commands get no credential either, though they merge.
GitRunner forDisposableMerge(GitRunner inner);

}  // namespace rerev::git
