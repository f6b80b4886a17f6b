#pragma once
// The region engine: every client's claimed lines and the warnings between them.
// The hub owns the one instance of the process; this is its stand-in until the
// runtime is built.
namespace rerev::rooms {

class RegionEngine {
 public:
  RegionEngine() = default;
};

}  // namespace rerev::rooms
