/*
 * Grows a string by hand once it gets large, so the new block is advised while still untouched and
 * only then filled.
 */
#include "common/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace rerev {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr size_t kLargeBytes = size_t{4} << 20;

}  // namespace

void adviseHugePages(void* p, size_t n) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  // Rounds inward: 6 MiB starting at address 1 MiB gives begin 2 MiB and end 6 MiB, so 4 MiB is
  // advised.
  const uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (at + n) & ~(kHugePage - 1);
  if (end >= begin + 2 * kHugePage) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void appendLarge(std::string& into, std::string_view more) {
  const size_t size = into.size() + more.size();
  if (size <= into.capacity() || size < kLargeBytes) {
    into.append(more);
    return;
  }
  std::string grown;
  // Doubling keeps repeated appends cheap; `into` stays intact until the swap, so `more` may point
  // into it.
  grown.resize_and_overwrite(std::max(size, 2 * into.capacity()), [&](char* p, size_t n) {
    adviseHugePages(p, n);
    std::memcpy(p, into.data(), into.size());
    std::memcpy(p + into.size(), more.data(), more.size());
    return size;
  });
  into.swap(grown);
}

}  // namespace rerev
