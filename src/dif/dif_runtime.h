#pragma once
// The DIF runtime: runs, events, projections and retrieval.
// The hub owns the one instance of the process; this is its stand-in until the
// runtime is built.
namespace rerev::dif {

class DIFRuntime {
 public:
  DIFRuntime() = default;
};

}  // namespace rerev::dif
