#pragma once
// The debounce buffer of region updates.
// The hub owns the one instance of the process; this is its stand-in until the
// runtime is built.
namespace rerev::rooms {

class BufferedRegionRuntime {
 public:
  BufferedRegionRuntime() = default;
};

}  // namespace rerev::rooms
