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
  constexpr ErrorCode(Own code) : origin_(code) {}
  constexpr ErrorCode(json::ErrorCode code) : origin_(ownSuccessOr(code)) {}
  constexpr ErrorCode(mmdb::ErrorCode code) : origin_(ownSuccessOr(code)) {}
  // NOLINTEND(google-explicit-constructor)

  // The code as the side that failed gave it.
  const Origin& origin() const { return origin_; }
  bool operator==(const ErrorCode&) const = default;

 private:
  template <class SideCode>
  static constexpr Origin ownSuccessOr(SideCode code) {
    return code == SideCode::kOk ? Origin(kOk) : Origin(code);
  }
  Origin origin_;
};

using Status = mmdb::BasicStatus<ErrorCode>;
template <class T>
using Result = mmdb::BasicResult<T, ErrorCode>;

}  // namespace mmdb_writer
