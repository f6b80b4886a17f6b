#pragma once
// Dirty tracked files, file contents at a ref, and the idempotent dirty-file
// normalisation that lets a merge pass over files already holding the incoming content.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "git/runner.h"

namespace rerev::git {

// Paths with unstaged changes, then staged ones, each once in order of first
// appearance, a name git quotes given as the name itself; untracked files are not
// listed. Git failures count as no output.
std::vector<std::string> dirtyTrackedFiles(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git = systemGitRunner());

// The exact bytes of each of `paths` at `ref`, in order, nullopt where `ref` has no such
// file (or no blob there): fileBytesAtRef of each, read through one `git cat-file --batch`
// per kBytesAtRefBatch paths under `ctx`. A failed or cut run fails the whole read.
inline constexpr size_t kBytesAtRefBatch = 256;
Result<std::vector<std::optional<std::string>>> filesBytesAtRef(const Context& ctx, const std::string& workspaceRoot,
                                                                const std::string& ref,
                                                                const std::vector<std::string>& paths,
                                                                const GitRunner& git = systemGitRunner());

// The exact bytes of `path` at `ref` (`git show <ref>:<path>`); the ref may be an
// index stage ":1", ":2" or ":3". nullopt on any failure, and for a ref beginning "-".
std::optional<std::string> fileBytesAtRef(const Context& ctx, const std::string& workspaceRoot, const std::string& ref,
                                          const std::string& path, const GitRunner& git = systemGitRunner());

// A working-tree file reset to the ours version whose incoming content may have to be
// written back. Kept in memory only.
struct NormalizedDirtyFile {
  std::string path;           // repository-relative, "/" separators, as git prints it
  std::string targetContent;  // the exact bytes of the file at the target ref
};

struct NormalizedDirtyFiles {
  std::vector<NormalizedDirtyFile> files;  // what was reset, also when `err` is set
  std::optional<Error> err;                // the first failed checkout, or a refused ref
};

// The idempotence test of one dirty path: present at both refs, accepted by
// worktreeFilePath, readable, and its working-tree bytes equal to its bytes at
// `targetRef` exactly. The bytes at `targetRef` when it holds.
std::optional<std::string> dirtyFileMatchingTarget(const Context& ctx, const std::string& workspaceRoot, const std::string& oursRef,
                                                   const std::string& targetRef, const std::string& path,
                                                   const GitRunner& git = systemGitRunner());

// Each dirty tracked file that passes dirtyFileMatchingTarget is checked out from
// `oursRef`, except the paths in `keep`. Stops at the first failed checkout and hands
// back what was already reset, so the caller can write it back.
NormalizedDirtyFiles normalizeIdempotentDirtyFiles(const Context& ctx, const std::string& workspaceRoot, const std::string& oursRef,
                                                   const std::string& targetRef,
                                                   const std::unordered_set<std::string>& keep = {},
                                                   const GitRunner& git = systemGitRunner());

// Writes each remembered content back (parents made with 0755, files 0644 when
// created); refused paths are skipped and every failure is ignored.
void restoreNormalizedDirtyFiles(const std::string& workspaceRoot, const std::vector<NormalizedDirtyFile>& files);

}  // namespace rerev::git
