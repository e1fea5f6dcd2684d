// Errors are values: a Status is either ok or carries a code and a message,
// and a Result<T> holds a value or a failed Status. Member names follow
// std::expected so that a later switch is mechanical. Messages compose as
// "context: cause" through Status::Wrap, which keeps the cause's code, so a
// caller can still tell a missing file from a bad argument after several
// layers have added their context.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lumra {

// What kind of failure a Status reports. The code is for callers that act on
// the kind (a missing file is not an internal failure); the message is what
// is shown or logged, and the code never changes its text.
enum class StatusCode {
  kOk,
  kNotFound,
  kInvalidArgument,
  kAlreadyExists,
  kPermissionDenied,
  kUnavailable,
  kCancelled,
  kDeadlineExceeded,
  kInternal,
};

// The code's own name ("NOT_FOUND", ...), for diagnostics only.
std::string_view StatusCodeName(StatusCode code);

// The code for an errno value: ENOENT and ENOTDIR are kNotFound, EEXIST is
// kAlreadyExists, EACCES and EPERM are kPermissionDenied, EINVAL is
// kInvalidArgument, ETIMEDOUT is kDeadlineExceeded, ECANCELED is kCancelled,
// everything else kInternal.
StatusCode StatusCodeForErrno(int err);

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  static Status Ok() { return Status(); }
  // A failure of kind kInternal.
  static Status Error(std::string message) {
    return Status(StatusCode::kInternal, std::move(message));
  }
  static Status NotFound(std::string message) {
    return Status(StatusCode::kNotFound, std::move(message));
  }
  static Status InvalidArgument(std::string message) {
    return Status(StatusCode::kInvalidArgument, std::move(message));
  }
  static Status AlreadyExists(std::string message) {
    return Status(StatusCode::kAlreadyExists, std::move(message));
  }
  static Status PermissionDenied(std::string message) {
    return Status(StatusCode::kPermissionDenied, std::move(message));
  }
  static Status Unavailable(std::string message) {
    return Status(StatusCode::kUnavailable, std::move(message));
  }
  static Status Cancelled(std::string message) {
    return Status(StatusCode::kCancelled, std::move(message));
  }
  static Status DeadlineExceeded(std::string message) {
    return Status(StatusCode::kDeadlineExceeded, std::move(message));
  }
  static Status Internal(std::string message) {
    return Status(StatusCode::kInternal, std::move(message));
  }
  // A failure of the given kind; kOk gives kInternal, so that a failure is
  // never mistaken for success.
  static Status FromCode(StatusCode code, std::string message) {
    return Status(code == StatusCode::kOk ? StatusCode::kInternal : code, std::move(message));
  }
  // Wrap returns "context: cause" with the cause's code for a failed cause;
  // an ok cause stays ok.
  static Status Wrap(std::string_view context, const Status& cause) {
    if (cause.ok()) return cause;
    std::string text(context);
    text += ": ";
    text += cause.message();
    return Status(cause.code(), std::move(text));
  }
  // Errno returns the C library's text for err, as strerror gives it, with
  // the code StatusCodeForErrno(err). Errno(0) is a failure too (kInternal).
  static Status Errno(int err);
  static Status Errno(std::string_view context, int err);

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) { assert(!std::get<Status>(v_).ok()); }  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Status& error() const { return std::get<1>(v_); }
  Status status() const { return has_value() ? Status::Ok() : error(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace lumra
