#pragma once
// Whether a SQLite file lives on a network file system. SQLite's write-ahead log keeps
// its index in memory shared between the processes of one machine, which a file served
// to several machines does not give: SQLite itself cannot tell, so such a file keeps
// the rollback journal.
#include <string>

namespace rerev::db {

// True for the file-system types that serve files over a network (NFS, SMB/CIFS, 9P,
// AFS, Ceph, GlusterFS, Lustre, and FUSE, which sshfs and most network mounts use).
bool isNetworkFileSystemType(long type);

// True when the folder of `path` is on such a file system; false when it cannot be told.
bool onNetworkShare(const std::string& path);

}  // namespace rerev::db
