// The MMDB numeric value of a JSON number literal.
#pragma once

#include <cstdint>
#include <optional>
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

// The number jsonNumberToMMDB makes of a literal, without a store (so on any thread): its kind and
// its bits as the store keeps them. Nothing where jsonNumberToMMDB fails.
struct MMDBNumber {
  mmdb::ValueKind kind;
  uint64_t bits;
};
std::optional<MMDBNumber> mmdbNumberOf(std::string_view literal);
// The value of a number that mmdbNumberOf gave.
mmdb::DatabaseValue makeNumber(mmdb::ValueStore& values, MMDBNumber number);

// The message for an integer literal below the int32 range.
std::string integerBelowRangeMessage(std::string_view literal);

}  // namespace mmdb_writer
