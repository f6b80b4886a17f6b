#pragma once
// The semantic runtime: import analysis and its comparison state.
// The hub owns the one instance of the process; this is its stand-in until the
// runtime is built.
namespace rerev::semantic {

class SemanticRuntime {
 public:
  SemanticRuntime() = default;
};

}  // namespace rerev::semantic
