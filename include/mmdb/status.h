// Errors as values: Status for operations without a result, Result<T> for those with one, each
// failure with the library's ErrorCode to ask what failed and a message to show.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace mmdb {

// What failed, for code that reacts to failures; the message says it to people. Contexts added by
// wrap() keep the code of the failure they wrap.
enum class ErrorCode : uint8_t {
  kOk = 0,
  kInvalidNetwork,  // a network key of a wrong length or prefix, or IPv6 for an IPv4 tree
  kInvalidRecord,   // a value that cannot be made, or one without an encoding
  kMergeFailed,     // a value cannot be merged into the one already in place
  kTooDeep,         // values nested deeper than MMDB readers follow
  kValueTooLarge,   // a value, the search tree or the file beyond what the format can address
  kUnsupported,     // settings that this writer does not handle
  kWriteFailed,     // writing the output failed
  kInvalidMMDB,     // bytes read as an MMDB database are not a valid one
  kInternal,        // a fault of this code itself, such as a result made without a value
};

// Status and Result over any code type with kOk and kInternal that compares with ==: over
// ErrorCode they are the library's Status and Result<T>; code built on the library may give them
// codes of its own. A code type that converts from another one (such as a class that holds either
// its own codes or the library's, each kOk made its own) takes the other's failures as they are.
template <class Code>
class BasicStatus;
template <class T, class Code>
class BasicResult;

using Status = BasicStatus<ErrorCode>;
template <class T>
using Result = BasicResult<T, ErrorCode>;

namespace detail {
// A code type other than `Code` whose codes `Code` takes.
template <class Other, class Code>
concept OtherCodeFor = !std::is_same_v<Other, Code> && std::is_convertible_v<Other, Code>;
}  // namespace detail

// A failure, with its code and message, or success. Context is added in front of the message.
template <class Code>
class [[nodiscard]] BasicStatus {
 public:
  BasicStatus() = default;  // success
  // `code` is one other than kOk.
  static BasicStatus failure(Code code, std::string message) {
    return BasicStatus(code, std::move(message));
  }
  // The failure (or success) of code with other codes, its message unchanged.
  template <detail::OtherCodeFor<Code> OtherCode>
  BasicStatus(BasicStatus<OtherCode> other)  // NOLINT(google-explicit-constructor)
      : message_(std::move(other.message_)), code_(other.code_) {}

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // "context: inner message", with the inner code; success stays success.
  BasicStatus wrap(std::string_view context) && {
    if (ok()) return std::move(*this);
    std::string wrapped;
    wrapped.reserve(context.size() + 2 + message_.size());
    wrapped.append(context).append(": ").append(message_);
    return BasicStatus(code_, std::move(wrapped));
  }

 private:
  template <class>
  friend class BasicStatus;
  BasicStatus(Code code, std::string message) : message_(std::move(message)), code_(code) {}
  std::string message_;
  Code code_ = Code::kOk;
};

// A value or a failure, never neither.
template <class T, class Code>
class [[nodiscard]] BasicResult {
 public:
  BasicResult(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // `failure` must be one. A success has no value to give, so it becomes a failure that says so
  // rather than a result that is neither.
  // NOLINTNEXTLINE(google-explicit-constructor)
  BasicResult(BasicStatus<Code> failure) : failure_(std::move(failure)) {
    assert(!failure_.ok() && "a Result made from a success");
    if (failure_.ok()) [[unlikely]]
      failure_ =
          BasicStatus<Code>::failure(Code::kInternal, "internal error: a result without a value");
  }

  bool ok() const { return value_.has_value(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  Code code() const { return failure_.code(); }
  const std::string& message() const { return failure_.message(); }
  BasicStatus<Code> status() && { return std::move(failure_); }

 private:
  std::optional<T> value_;
  BasicStatus<Code> failure_;
};

}  // namespace mmdb
