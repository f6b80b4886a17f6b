/*
 * Swaps a folder and a symbolic link on a second thread until stop() raises a flag, joins the
 * thread and puts the folder back. The atomics carry the flag, count and failure between threads.
 */
#include "support/folder_flipper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace rerev::testing {
namespace {

bool swapNames(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

FolderFlipper::FolderFlipper(std::string folder, std::string link) : folder_(std::move(folder)), link_(std::move(link)) {
  thread_ = std::thread([this] {
    while (!stopping_.load(std::memory_order_relaxed)) {
      if (!swapNames(folder_, link_)) {
        failed_ = true;
        return;
      }
      swaps_.fetch_add(1, std::memory_order_relaxed);
    }
  });
}

FolderFlipper::~FolderFlipper() { stop(); }

long FolderFlipper::stop() {
  if (!thread_.joinable()) return swaps_;
  stopping_ = true;
  thread_.join();
  EXPECT_FALSE(failed_.load()) << "cannot swap " << folder_ << " and " << link_ << ": " << errno;
  struct stat st {};
  // After 3 swaps the folder's name holds the link, after 4 the folder; this extra swap is not
  // counted.
  if (::lstat(folder_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) { EXPECT_TRUE(swapNames(folder_, link_)); }
  return swaps_;
}

}  // namespace rerev::testing
