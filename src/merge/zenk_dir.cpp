/*
 * Builds paths under a workspace's .zenk directory, with zenkFilePath refusing them when that
 * directory is a symbolic link.
 */
#include "merge/zenk_dir.h"

#include "common/file_ops.h"
#include "common/path.h"

namespace rerev::merge {

std::string zenkDirPath(std::string_view workspaceRoot) { return path::join({workspaceRoot, ".zenk"}); }

bool zenkDirIsSymlink(std::string_view workspaceRoot) {
  // lstat describes the link itself instead of following it. When it fails, as for a missing
  // .zenk, the answer is false.
  auto info = fs::lstat(zenkDirPath(workspaceRoot));
  return info && info->isSymlink();
}

Result<std::string> zenkFilePath(std::string_view workspaceRoot, std::string_view relative) {
  std::string full = path::join({workspaceRoot, ".zenk", relative});
  if (zenkDirIsSymlink(workspaceRoot)) {
    return fail("refusing to use " + full + ": .zenk is a symbolic link");
  }
  return full;
}

}  // namespace rerev::merge
