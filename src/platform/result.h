// Error values, Status and Result<T>: how every function of the program reports failure.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantor {

// What went wrong, where a caller must tell cases apart; most errors are `other`.
enum class ErrorKind {
  other,
  timeout,      // a deadline passed (socket read deadline, context deadline)
  cancelled,    // a cancellation context ended
  exists,       // exclusive creation found a file already there
  notFound,     // a file or name does not exist
  startFailed,  // the operating system refused to start a program
  refused,      // the peer refused (an ICMP port unreachable on a UDP socket)
  closed,       // the object was closed under the call
  denied,       // the system refused access to a file (its permissions)
};

// An error carries the text that the user will see (or the platform's own text where that is
// passed through) and a kind for callers that branch on it.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;

  Error() = default;
  explicit Error(std::string text, ErrorKind k = ErrorKind::other)
      : message(std::move(text)), kind(k) {}
};

// The outcome of an operation that returns nothing on success: ok(), or the error. Read as
// `if (!status.ok())`, as a Result is.
class [[nodiscard]] Status {
 public:
  Status() = default;                                // success
  Status(Error error) : error_(std::move(error)) {}  // NOLINT implicit
  Status(const Status&) = default;
  Status(Status&&) = default;
  Status& operator=(const Status&) = default;
  Status& operator=(Status&&) = default;

  bool ok() const { return !error_.has_value(); }

  // The error of a failed status. Reading it from a successful one is a bug of the caller.
  const Error& error() const& { return *error_; }
  Error&& error() && { return *std::move(error_); }

 private:
  std::optional<Error> error_;
};

// A value or an error. Reading the value of a failed result is a bug of the caller.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT implicit

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace vantor
