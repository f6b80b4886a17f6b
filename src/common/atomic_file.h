#pragma once
// Whole-file replacement that never leaves a half-written file behind: the data goes to
// a temporary file in the same directory, is flushed to disk and then renamed over the
// target, so a reader (or a crash) sees either the old contents or the new ones.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/file_target.h"
#include "common/unique_fd.h"

namespace rerev::fs {

// Replaces `path` with `data`. The new file gets `perm` (the umask does not apply), so
// callers that must keep an existing file's mode pass it in. Errors carry the path error
// texts (os_error.h) for the step that failed ("open", "write", "sync", "rename"); the temporary
// file is removed on every failure. A target in a held folder is written, renamed and
// cleaned up relative to that folder's descriptor.
// kUnsynced skips the flush to disk, for files that are rebuilt whenever they are lost
// (reports, caches): a crash may then leave the old contents or an empty file, never a
// half-written one in place of a good one that had reached the disk.
enum class Durability { kSynced, kUnsynced };
Status writeFileAtomic(const FileTarget& target, std::string_view data, mode_t perm,
                       Durability durability = Durability::kSynced);

// writeFileAtomic of a file made in pieces, for one too large to build in memory
// first: `produce` hands each piece, in order, to the sink it is given, which writes it
// to the temporary file. A failed write is the sink's error (the producer should stop
// there) and the call's; a producer's own error ends the call with that error. Either
// way the target is untouched and the temporary file removed.
using PieceSink = std::function<Status(std::string_view piece)>;
Status writeFileAtomicInPieces(const FileTarget& target, mode_t perm,
                               const std::function<Status(const PieceSink&)>& produce,
                               Durability durability = Durability::kSynced);

// Removes the temporary files that writers of `path` left beside it when they were
// killed: those named for a process that no longer runs, and those not touched for
// `maxAge`. A save still running, in this process or another, keeps its file, so two
// processes may share a folder. The folder is listed and the files removed through one
// descriptor of it.
void removeStaleTempFiles(const FileTarget& target, std::chrono::seconds maxAge = std::chrono::minutes(10));

// The same replacement in two steps, for callers that write several files side by side
// but must replace them one after the other, stopping at the first that fails: `stage`
// writes the data to a temporary file beside the target (not flushed to disk), `commit`
// renames it over the target. A staged file that is not committed is removed. Failures
// name the target as a plain write of it would ("open PATH: is a directory",
// "write PATH: no space left on device"), whichever step met them.
class StagedFile {
 public:
  // A target in a held folder keeps a descriptor of that folder until it is committed.
  static Result<StagedFile> stage(const FileTarget& target, std::string_view data, mode_t perm);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  Status commit();

 private:
  StagedFile(UniqueFd folder, const FileTarget& target, std::string tempName);
  int folderFd() const { return folder_.open() ? folder_.get() : AT_FDCWD; }
  void discard();

  UniqueFd folder_;  // a held folder's own descriptor; closed for a plain path
  std::string name_;
  std::string path_;
  std::string tempName_;  // empty once committed or discarded
};

}  // namespace rerev::fs
