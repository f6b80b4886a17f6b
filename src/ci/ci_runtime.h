#pragma once
// The CI runtime: managed workflow files and the CI run client.
// The hub owns the one instance of the process; this is its stand-in until the
// runtime is built.
namespace rerev::ci {

class CIRuntime {
 public:
  CIRuntime() = default;
};

}  // namespace rerev::ci
