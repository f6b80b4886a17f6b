#include "db/network_share.h"

#include <sys/vfs.h>

#include "common/path.h"

namespace rerev::db {

bool isNetworkFileSystemType(long type) {
  switch (static_cast<unsigned long>(type) & 0xffffffffUL) {
    case 0x6969UL:      // NFS
    case 0x517bUL:      // SMB
    case 0xff534d42UL:  // CIFS
    case 0xfe534d42UL:  // SMB2
    case 0x01021997UL:  // 9P
    case 0x5346414fUL:  // AFS
    case 0x6b414653UL:  // kAFS
    case 0x00c36400UL:  // Ceph
    case 0x0bd00bd0UL:  // Lustre
    case 0x65735546UL:  // FUSE (sshfs, GlusterFS and others)
    case 0x564cUL:      // NCP
      return true;
    default:
      return false;
  }
}

bool onNetworkShare(const std::string& path) {
  struct statfs info {};
  if (::statfs(path::dir(path).c_str(), &info) != 0) return false;
  return isNetworkFileSystemType(static_cast<long>(info.f_type));
}

}  // namespace rerev::db
