// The MMDB numeric value of a JSON number literal.
#pragma once

#include <string>
#include <string_view>

#include "mmdb/database_value.h"
#include "mmdb/status.h"

namespace mmdb_writer {

// The numeric value of a JSON number literal: int32 for negative integers down to -2147483648,
// uint16, uint32 or uint64 for integers up to 9223372036854775807, otherwise the nearest double.
// Fails for negative integers below the int32 range and for values beyond the double range.
mmdb::Result<mmdb::DatabaseValue> jsonNumberToMMDB(std::string_view literal,
                                                   mmdb::ValueStore& values);

// The message for an integer literal below the int32 range.
std::string integerBelowRangeMessage(std::string_view literal);

}  // namespace mmdb_writer
