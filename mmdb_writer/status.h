// The program's failures as values: its own codes beside those of the JSON reader and the library,
// whose failures pass up through the program as they are.
#pragma once

#include <cstdint>
#include <variant>

#include "json/status.h"
#include "mmdb/status.h"

namespace mmdb_writer {

// What failed: one of the program's own codes, or the code of a failure of the JSON reader or of
// the library. Success is one code, whichever side reported it.
class ErrorCode {
 public:
  enum Own : uint8_t {
    kOk = 0,
    kInvalidNetwork,  // a member name is not an IP address with an optional prefix length
    kInternal,        // a fault of this code itself, such as a result made without a value
  };
  using Origin = std::variant<Own, json::ErrorCode, mmdb::ErrorCode>;

  // NOLINTBEGIN(google-explicit-constructor): the codes of each side are codes of the program.
  constexpr ErrorCode(Own code) : side_(Side::kOwn), code_(code) {}
  constexpr ErrorCode(json::ErrorCode code) : ErrorCode(Side::kJSON, static_cast<uint8_t>(code)) {}
  constexpr ErrorCode(mmdb::ErrorCode code)
      : ErrorCode(Side::kLibrary, static_cast<uint8_t>(code)) {}
  // NOLINTEND(google-explicit-constructor)

  // The code as the side that failed gave it.
  constexpr Origin origin() const {
    switch (side_) {
      case Side::kJSON:
        return static_cast<json::ErrorCode>(code_);
      case Side::kLibrary:
        return static_cast<mmdb::ErrorCode>(code_);
      case Side::kOwn:
        break;
    }
    return static_cast<Own>(code_);
  }
  bool operator==(const ErrorCode&) const = default;

 private:
  // Kept as two bytes rather than as the variant, so that comparing codes cannot throw.
  enum class Side : uint8_t { kOwn, kJSON, kLibrary };
  // Every side's kOk is 0, and success is the program's own.
  constexpr ErrorCode(Side side, uint8_t code)
      : side_(code == 0 ? Side::kOwn : side), code_(code) {}
  Side side_;
  uint8_t code_;
};

using Status = mmdb::BasicStatus<ErrorCode>;
template <class T>
using Result = mmdb::BasicResult<T, ErrorCode>;

}  // namespace mmdb_writer
