// Failures are values. An `Error` is either empty (success) or carries an
// English message, a kind that callers can test for, and the error it wraps,
// so that "migration p1/2: UNIQUE constraint failed" still answers
// `is(ErrorKind::UniqueViolation)`.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velko {

enum class ErrorKind {
  Generic,
  FileNotFound,     // a missing file or folder
  NoRows,           // a single-row query found nothing
  UniqueViolation,  // a unique or primary key constraint failed
  ForeignKey,       // a foreign key constraint failed
  Busy,             // the database stayed locked past the busy time-out
  Closed,           // the handle or connection was closed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic);

  explicit operator bool() const { return detail_ != nullptr; }
  bool ok() const { return detail_ == nullptr; }

  const std::string& message() const;
  // The kind of this error or of the innermost error that it wraps.
  ErrorKind kind() const;
  bool is(ErrorKind k) const { return detail_ && kind() == k; }
  // The wrapped error (empty when this one wraps nothing).
  Error cause() const;

  // "context: message", keeping this error inspectable through the result.
  friend Error wrap(const Error& err, std::string_view context);

 private:
  struct Detail {
    std::string message;
    ErrorKind kind;
    std::shared_ptr<const Detail> cause;
  };
  explicit Error(std::shared_ptr<const Detail> d) : detail_(std::move(d)) {}
  std::shared_ptr<const Detail> detail_;
};

Error wrap(const Error& err, std::string_view context);

// Either a value or an error. Accessing the wrong alternative is a bug of
// ours, caught by an assertion.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) { assert(std::get<Error>(v_)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error, or an empty one on success.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velko
