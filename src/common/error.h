#pragma once
// Errors are values. An Error carries its full text and, optionally, the cause it
// wraps (the "%w" chain): the outer text already contains the cause's text, and
// the chain is kept so that typed kinds stay recognisable from the outside.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace rerev {

// Typed kinds that callers look for anywhere in a chain of wrapped causes.
enum class ErrorKind {
  kGeneric = 0,
  kManualPullNoTextualConflictMarkers,  // answered with JSON-RPC code -32040
  kNoRows,                              // a single-row query found nothing
  kDeadlineExceeded,                    // a context that ran past its deadline
  kCanceled,                            // a context that was canceled
  kNotExist,                            // a file or directory that does not exist
  kExit,                                // a child process exited non-zero or by signal
  kJsonSyntax,                          // malformed JSON text
  kJsonType,                            // well-formed JSON of the wrong type for a record
  kVersionConflict,                     // optimistic concurrency check failed
  kNotRegularFile,                      // a FIFO, device, socket or folder where a file was to be read
  kOutsideWorkspace,                    // a link that leads a workspace read out of the workspace
  kReaderLimit,                         // a well-formed document past what a reader takes in (nesting, expansion)
};

class Error {
 public:
  // A plain error with its text.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric);

  // An error whose full text is `text` and which wraps `cause` (the caller
  // composes `text` so that it contains cause.text(), as "%w" does).
  static Error wrapping(std::string text, Error cause, ErrorKind kind = ErrorKind::kGeneric);

  // "prefix: cause", the common shape of a wrapped error.
  static Error wrap(std::string_view prefix, Error cause);

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause in its chain has `kind`.
  bool is(ErrorKind kind) const { return find(kind) != nullptr; }
  // The first error in the chain (this one first) that has `kind`, or null.
  const Error* find(ErrorKind kind) const;

  // Exit code of a child process, for kExit errors (-1 when killed by a signal).
  int exitCode() const { return exitCode_; }
  Error& setExitCode(int code) { exitCode_ = code; return *this; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  int exitCode_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that stopped it. It is std::expected with one addition: it may
// not be dropped unread. A failure that is deliberately let go is named at the call
// (ignoreFailure, below), so that a reader sees it was meant.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status ok() { return {}; }

// Lets a failure go on purpose: for the calls whose failure changes nothing for the
// caller (a best-effort clean-up, a cache that is rebuilt, a state the next call
// reports). Say why beside the call when it is not plain.
template <class T>
void ignoreFailure(Result<T>&&) {}
template <class T>
void ignoreFailure(const Result<T>&) {}

}  // namespace rerev
