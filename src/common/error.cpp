/*
 * Builds errors that hold their cause through a shared pointer, and searches that chain from the
 * outside in.
 */
#include "common/error.h"

namespace rerev {

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::wrapping(std::string text, Error cause, ErrorKind kind) {
  Error e(std::move(text), kind);
  // Taken before the cause is moved away below, so the outermost error still gives a child's exit
  // code.
  e.exitCode_ = cause.exitCode_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return wrapping(std::move(text), std::move(cause));
}

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

}  // namespace rerev
