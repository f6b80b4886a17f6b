#pragma once
// Whole-file replacement that never leaves a half-written file behind: the data goes to
// a temporary file in the same directory, is flushed to disk and then renamed over the
// target, so a reader (or a crash) sees either the old contents or the new ones.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev::fs {

// Replaces `path` with `data`. The new file gets `perm` (the umask does not apply), so
// callers that must keep an existing file's mode pass it in. Errors carry Go's os
// texts for the step that failed ("open", "write", "sync", "rename"); the temporary
// file is removed on every failure.
// kUnsynced skips the flush to disk, for files that are rebuilt whenever they are lost
// (reports, caches): a crash may then leave the old contents or an empty file, never a
// half-written one in place of a good one that had reached the disk.
enum class Durability { kSynced, kUnsynced };
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t perm,
                       Durability durability = Durability::kSynced);

}  // namespace rerev::fs
