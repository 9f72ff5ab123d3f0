// Errors as values: Status for operations without a result, Result<T> for those with one, each
// failure with a code to ask what failed and a message to show.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// What failed, for code that reacts to failures; the message says it to people. Contexts added by
// wrap() keep the code of the failure they wrap.
enum class ErrorCode : uint8_t {
  kOk = 0,
  kReadFailed,      // reading the input failed
  kInvalidJSON,     // the input is not one valid JSON value, or not the object expected
  kInvalidNetwork,  // a network is not an IP address with an optional prefix length
  kInvalidRecord,   // a record cannot be made an MMDB value, or a value has no encoding
  kMergeFailed,     // a value cannot be merged into the one already in place
  kTooDeep,         // values nested deeper than MMDB readers follow
  kValueTooLarge,   // a value, the search tree or the file beyond what the format can address
  kUnsupported,     // settings or networks that this writer does not handle
  kWriteFailed,     // writing the output failed
  kInvalidMMDB,     // a file read as an MMDB database is not a valid one
  kInternal,        // a fault of this code itself, such as a result made without a value
};

// A failure, with its code and message, or success. Context is added in front of the message.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  // `code` is one other than kOk.
  static Status failure(ErrorCode code, std::string message) {
    return Status(code, std::move(message));
  }

  bool ok() const { return code_ == ErrorCode::kOk; }
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // "context: inner message", with the inner code; success stays success.
  Status wrap(std::string_view context) && {
    if (ok()) return std::move(*this);
    std::string wrapped;
    wrapped.reserve(context.size() + 2 + message_.size());
    wrapped.append(context).append(": ").append(message_);
    return Status(code_, std::move(wrapped));
  }

 private:
  Status(ErrorCode code, std::string message) : message_(std::move(message)), code_(code) {}
  std::string message_;
  ErrorCode code_ = ErrorCode::kOk;
};

// A value or a failure, never neither.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // `failure` must be one. A success has no value to give, so it becomes a failure that says so
  // rather than a result that is neither.
  Result(Status failure) : failure_(std::move(failure)) {  // NOLINT(google-explicit-constructor)
    assert(!failure_.ok() && "a Result made from a success");
    if (failure_.ok()) [[unlikely]]
      failure_ = Status::failure(ErrorCode::kInternal, "internal error: a result without a value");
  }

  bool ok() const { return value_.has_value(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  ErrorCode code() const { return failure_.code(); }
  const std::string& message() const { return failure_.message(); }
  Status status() && { return std::move(failure_); }

 private:
  std::optional<T> value_;
  Status failure_;
};

}  // namespace common
