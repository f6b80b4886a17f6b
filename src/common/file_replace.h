#pragma once
// Replacing a user's file whole: the new contents are complete in a file of their own
// before they take the old file's place, so a failed write (a full disk, an I/O error)
// leaves the old file byte for byte, and a killed writer leaves no half-written file and
// no stray file beside it.
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_target.h"

namespace rerev::fs {

// What a symbolic link at the path itself means.
enum class FinalLink {
  kRefuse,         // "open PATH: too many levels of symbolic links"; nothing is written
  kReplaceTarget,  // the file the link resolves to is replaced; the link stays
  kReplaceLink,    // the link itself is replaced by the new file; what it leads to stays.
                   // So is any other file that is no regular file nor folder (a FIFO, a
                   // socket, a device): it is replaced, never opened
};

// Replaces the file at `path` with `data`. The new file keeps the old one's mode, or
// gets 0644 less the umask when there was none; the replacement is made in the file's
// own folder (an unnamed file where the file system has them, else a name derived from
// the file's) and renamed over it. Where that cannot keep the file's identity (it has
// other hard links) or no new file can be made in its folder, the file is rewritten in
// place, once the data is complete. Errors carry the os texts for the step that failed
// ("open", "write", "rename") and name `path`. A target in a held folder is staged,
// renamed or rewritten relative to that folder's descriptor.
Status replaceFileKeepingMode(const FileTarget& target, std::string_view data,
                              FinalLink finalLink = FinalLink::kRefuse);

}  // namespace rerev::fs
