#pragma once

#include "common/context.h"

namespace rerev {

// Cancels a context when the scope that made it ends, however it ends, so that a
// timer or a child started under it does not outlive the work it was made for.
class CancelOnExit {
 public:
  explicit CancelOnExit(const Context& ctx) : ctx_(ctx) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { ctx_.cancel(); }

 private:
  const Context& ctx_;
};

}  // namespace rerev
