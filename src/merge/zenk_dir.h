#pragma once
// The workspace's ".zenk" directory. Its files (the policy file, the learned patterns,
// the pending conflicts, the default database) are never read or written through a
// ".zenk" that is a symbolic link: a link there could point the program's writes
// anywhere on the machine.
#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev::merge {

// root joined with ".zenk" (path::join: cleaned).
std::string zenkDirPath(std::string_view workspaceRoot);

// True when root/.zenk exists as a symbolic link.
bool zenkDirIsSymlink(std::string_view workspaceRoot);

// root/.zenk/<relative>, or the error "refusing to use %s: .zenk is a symbolic link"
// when the ".zenk" of the root is a link.
Result<std::string> zenkFilePath(std::string_view workspaceRoot, std::string_view relative);

}  // namespace rerev::merge
