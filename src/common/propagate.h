#pragma once
// The early return of a failure, written once.
//
//   REREV_RETURN_IF_ERROR(store.write(ctx, row));          // a Status or a Result
//   REREV_ASSIGN_OR_RETURN(auto rows, db.query(ctx, sql));  // rows is the value
//
// Either returns std::unexpected with the error from the enclosing function, whatever
// Result or Status it returns.
#include <expected>
#include <utility>

#define REREV_PROPAGATE_CONCAT_INNER(a, b) a##b
#define REREV_PROPAGATE_CONCAT(a, b) REREV_PROPAGATE_CONCAT_INNER(a, b)

#define REREV_RETURN_IF_ERROR(...)                                                               \
  do {                                                                                           \
    if (auto rerevStatus_ = (__VA_ARGS__); !rerevStatus_) {                                      \
      return ::std::unexpected(::std::move(rerevStatus_).error());                               \
    }                                                                                            \
  } while (false)

#define REREV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, ...)                   \
  auto tmp = (__VA_ARGS__);                                          \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error());      \
  lhs = ::std::move(*tmp)

// `lhs` is a declaration (`auto x`, `const std::string name`) or an existing variable.
#define REREV_ASSIGN_OR_RETURN(lhs, ...) \
  REREV_ASSIGN_OR_RETURN_IMPL(REREV_PROPAGATE_CONCAT(rerevResult_, __LINE__), lhs, __VA_ARGS__)
