#pragma once
// How the merge driver hands its result to git.
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/unique_fd.h"

namespace rerev::merge {

// Where the driver leaves its result: git's "%A" (the ours side, the default), or the
// user's --output.
//
// git makes "%A" as a temporary file in the top of the work tree, and reads it back
// after the driver, whatever the driver exits with. Any process in the work tree can
// put a link to a file of its choosing in its place, so "%A" is replaced in its folder,
// held open from the start, by a rename over its name: never through a link, and a link
// (or a FIFO, whose read would block git) found there is replaced too.
//
// A write replaces the output with the complete result: a write that fails part-way (a
// full disk, an I/O error) leaves it as it was, byte for byte, and its mode stays (git
// makes it 0600). A user's --output that is a symbolic link has the file it names
// replaced: the user chose that path.
class MergeOutput {
 public:
  // The ours side at `oursPath`, its folder opened now.
  static Result<MergeOutput> oursSide(const std::string& oursPath);
  // The user's file at `path`.
  static MergeOutput userFile(const std::string& path);

  const std::string& path() const { return path_; }
  Status write(std::string_view content) const;
  // For the ours side when the driver is done: a link, FIFO, socket or device found at
  // its name is replaced by a regular file holding `content` (what the driver leaves
  // there), so git reads no file a link leads to and does not wait for good on a FIFO
  // nobody writes. Nothing for a regular file, a folder or the user's output.
  Status replaceIrregularWith(std::string_view content) const;

 private:
  MergeOutput(std::string path, fs::UniqueFd folder, std::string name)
      : path_(std::move(path)), folder_(std::move(folder)), name_(std::move(name)) {}

  std::string path_;
  fs::UniqueFd folder_;  // the ours side's folder; not open for the user's output
  std::string name_;     // the ours side's name in it
};

}  // namespace rerev::merge
