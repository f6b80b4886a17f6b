#pragma once
// A call's context: an optional deadline plus cancellation, shared by every piece of
// code that works for the call. A derived context ends when its parent ends, and its
// deadline is the earlier of its own and its parent's.
#include <chrono>
#include <memory>
#include <optional>

#include "common/error.h"

namespace rerev {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context background();
  // Derived contexts. `cancel()` on the returned context cancels it and its children.
  static Context withTimeout(const Context& parent, std::chrono::nanoseconds timeout);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withCancel(const Context& parent);

  void cancel() const;

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (never negative); nullopt without a deadline.
  std::optional<std::chrono::nanoseconds> remaining() const;
  // Empty while the context is live; otherwise canceledError() or deadlineError().
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  // err() as a Status, for early returns.
  Status check() const;

  // The errors of an ended context: "the operation was canceled" (kCanceled) and "the
  // operation ran past its deadline" (kDeadlineExceeded).
  static Error canceledError();
  static Error deadlineError();

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace rerev
