#pragma once
// A small tmpfs mounted on a test's folder for the test's life, for what a full disk
// does to a writer. Mounting needs root, as the test machines have it.
#include <string>

#include "common/context.h"
#include "common/subprocess.h"

namespace rerev::testing {

// Unmounted before its folder goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size = "64k") : dir_(dir) {
    auto r = runProcess(Context::background(), {"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir_}, {});
    mounted_ = r.has_value();
    if (!mounted_) why_ = r.error().text();
  }
  ~SmallDisk() {
    if (mounted_) (void)runProcess(Context::background(), {"umount", "-l", dir_}, {});
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace rerev::testing
