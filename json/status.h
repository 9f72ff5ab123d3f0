// The JSON reader's failures as values: its codes, with Status and Result<T> over them.
#pragma once

#include <cstdint>

#include "mmdb/status.h"

namespace json {

// What failed in reading a value.
enum class ErrorCode : uint8_t {
  kOk = 0,
  kReadFailed,   // the source failed to give its bytes
  kInvalidJSON,  // the input is not one valid JSON value, or not the value its reader expects
  kInternal,     // a fault of this code itself, such as a result made without a value
};

using Status = mmdb::BasicStatus<ErrorCode>;
template <class T>
using Result = mmdb::BasicResult<T, ErrorCode>;

}  // namespace json
