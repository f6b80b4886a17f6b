/*
 * Keeps each context as a shared state that points to its parent's, so a parent's state lives as
 * long as its children. Deadlines are settled when a context is derived, and reading one looks at
 * a single state. Cancellation is a flag on one state, which descendants notice only when err()
 * walks up the chain.
 */
#include "common/context.h"

#include <atomic>

namespace rerev {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already the earliest along the chain
  std::atomic<bool> canceled{false};
};

Context Context::background() {
  // Every context descends from this one root, so cancelling it would end them all, and nothing
  // resets the flag.
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  auto pd = parent.deadline();
  // With 5 s left on the parent, a child asking for 30 s gets the parent's 5 s.
  s->deadline = (pd && *pd < deadline) ? *pd : deadline;
  return Context(std::move(s));
}

Context Context::withTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = parent.deadline();
  return Context(std::move(s));
}

void Context::cancel() const { state_->canceled.store(true, std::memory_order_release); }

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

std::optional<Error> Context::err() const {
  // Cancellation is looked for before the deadline, so a context that is both canceled and late
  // reports kCanceled.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled.load(std::memory_order_acquire)) return canceledError();
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return deadlineError();
  }
  return std::nullopt;
}

Error Context::canceledError() { return Error("the operation was canceled", ErrorKind::kCanceled); }

Error Context::deadlineError() { return Error("the operation ran past its deadline", ErrorKind::kDeadlineExceeded); }

Status Context::check() const {
  if (auto e = err()) return fail(std::move(*e));
  return ok();
}

}  // namespace rerev
