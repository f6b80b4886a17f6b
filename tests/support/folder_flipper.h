#pragma once
// A process that rewires the workspace under a writer's feet: a second thread swaps a
// folder and a symbolic link with one rename (renameat2 RENAME_EXCHANGE), again and
// again, so that the name is a folder one moment and a link to somewhere else the next.
#include <atomic>
#include <string>
#include <thread>

namespace rerev::testing {

class FolderFlipper {
 public:
  // `folder` is a folder and `link` a symbolic link; the swapping starts at once.
  FolderFlipper(std::string folder, std::string link);
  ~FolderFlipper();  // stop()
  FolderFlipper(const FolderFlipper&) = delete;
  FolderFlipper& operator=(const FolderFlipper&) = delete;

  // Ends the swapping with the folder at its own name again; answers how many swaps
  // were made (a failed swap is a test failure).
  long stop();

 private:
  std::string folder_;
  std::string link_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> swaps_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace rerev::testing
