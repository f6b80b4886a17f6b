#pragma once
// The one loop that writes a whole buffer to an open descriptor.
#include <string_view>

namespace rerev::fs {

// Writes all of `data` to `fd`, again after EINTR and after each short write; 0, or the
// errno of the write that failed.
int writeAllToFd(int fd, std::string_view data);

}  // namespace rerev::fs
