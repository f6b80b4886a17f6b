#pragma once
// The in-memory room runtime: sessions, pings, time-outs and clean-ups.
// The hub owns the one instance of the process; this is its stand-in until the
// runtime is built.
namespace rerev::rooms {

class RoomRuntime {
 public:
  RoomRuntime() = default;
};

}  // namespace rerev::rooms
