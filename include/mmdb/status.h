// Errors as values in the library's namespace: Status, Result<T> and the ErrorCode of a failure.
#pragma once

// Beside this header, in the source tree as once installed.
#include "common/status.h"

namespace mmdb {

using ErrorCode = common::ErrorCode;
using Status = common::Status;
template <class T>
using Result = common::Result<T>;

}  // namespace mmdb
