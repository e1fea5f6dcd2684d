// Errors are values: a Status is either ok or carries a message, and a
// Result<T> holds a value or a failed Status. Member names follow
// std::expected so that a later switch is mechanical. Messages compose as
// "context: cause" through Status::Wrap.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lumra {

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }
  // Wrap returns "context: cause" for a failed cause; an ok cause stays ok.
  static Status Wrap(std::string_view context, const Status& cause) {
    if (cause.ok()) return cause;
    std::string text(context);
    text += ": ";
    text += cause.message();
    return Error(std::move(text));
  }
  // Errno returns the C library's text for err, as strerror gives it.
  static Status Errno(int err);
  static Status Errno(std::string_view context, int err);

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}
  std::string message_;
  bool failed_ = false;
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
