#pragma once
// Buffers of megabytes backed by huge pages where the kernel offers them. Memory is
// given to a process a page at a time, on first touch: a file of megabytes read into
// 4 KiB pages takes a page fault per 4 KiB, and on a virtual machine those faults can
// cost more than the reading itself. The advice is only a hint: where huge pages are
// off, nothing changes.
#include <cstddef>
#include <string>
#include <string_view>

namespace rerev {

// Advises the whole 2 MiB pages inside [p, p + n), which nothing should have touched
// yet, to be huge pages. Ranges under 4 MiB are left alone.
void adviseHugePages(void* p, size_t n);

// into += more. When that grows `into` past a few megabytes, the larger buffer it moves
// to is advised for huge pages before anything is copied into it.
void appendLarge(std::string& into, std::string_view more);

}  // namespace rerev
