// Errors as values: Status for operations without a result, Result<T> for those with one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mmdb {

// A failure message, or success. Context is added in front of the inner message.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status failure(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  // "context: inner message"; success stays success.
  Status wrap(std::string_view context) && {
    if (!failed_) return std::move(*this);
    std::string wrapped;
    wrapped.reserve(context.size() + 2 + message_.size());
    wrapped.append(context).append(": ").append(message_);
    return Status(std::move(wrapped));
  }

 private:
  explicit Status(std::string message) : message_(std::move(message)), failed_(true) {}
  std::string message_;
  bool failed_ = false;
};

// A value or a failure message.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}             // NOLINT(google-explicit-constructor)
  Result(Status failure) : failure_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const std::string& message() const { return failure_.message(); }
  Status status() && { return std::move(failure_); }

 private:
  std::optional<T> value_;
  Status failure_;
};

}  // namespace mmdb
