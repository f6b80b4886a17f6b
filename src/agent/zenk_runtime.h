#pragma once
// The agent runtime: sessions, region claims, turn context and preflight.
// The hub owns the one instance of the process; this is its stand-in until the
// runtime is built.
namespace rerev::agent {

class ZenkRuntime {
 public:
  ZenkRuntime() = default;
};

}  // namespace rerev::agent
