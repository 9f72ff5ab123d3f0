// Choosing the MMDB numeric kind of a JSON number literal: small integers by range, else a double.
#include "mmdb_writer/number_conversion.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "common/ascii.h"
#include "mmdb_writer/quote.h"

namespace mmdb_writer {
namespace {

constexpr int64_t kMinInt32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxUint16 = std::numeric_limits<uint16_t>::max();
constexpr int64_t kMaxUint32 = std::numeric_limits<uint32_t>::max();

// An optional '-' and one or more digits whose value fits int64; anything else is no integer.
std::optional<int64_t> parseInt64(std::string_view literal) {
  const bool negative = !literal.empty() && literal.front() == '-';
  const std::string_view digits = literal.substr(negative ? 1 : 0);
  if (digits.empty()) return std::nullopt;
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  // Eighteen digits stay below 10^18, far from the limit: only longer literals need the check.
  constexpr size_t kDigitsWithoutCheck = 18;
  uint64_t magnitude = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (!common::isDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (i >= kDigitsWithoutCheck && magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // Negating in unsigned arithmetic keeps INT64_MIN representable on the way.
  return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
}

// Whether a literal that the double parser found out of range is too large (rather than too
// small): the decimal exponent of its first significant digit is then positive. Exponents of any
// length are read with saturation, which keeps their sign and keeps them far beyond +-400.
bool exceedsDoubleRange(std::string_view literal) {
  constexpr int64_t kSaturation = int64_t{1} << 40;
  size_t position = literal.empty() || literal.front() != '-' ? 0 : 1;
  int64_t integerDigits = 0;
  std::optional<int64_t> firstSignificantIndex;  // among all mantissa digits
  int64_t mantissaIndex = 0;
  bool inFraction = false;
  for (; position < literal.size(); ++position) {
    const char c = literal[position];
    if (c == '.') {
      inFraction = true;
      continue;
    }
    if (!common::isDigit(c)) break;
    if (!firstSignificantIndex && c != '0') firstSignificantIndex = mantissaIndex;
    if (!inFraction) ++integerDigits;
    ++mantissaIndex;
  }
  if (!firstSignificantIndex) return false;  // zero is never too large

  int64_t exponent = 0;
  if (position < literal.size() && (literal[position] == 'e' || literal[position] == 'E')) {
    ++position;
    bool negativeExponent = false;
    if (position < literal.size() && (literal[position] == '+' || literal[position] == '-')) {
      negativeExponent = literal[position] == '-';
      ++position;
    }
    for (; position < literal.size() && common::isDigit(literal[position]); ++position) {
      exponent = std::min(kSaturation, exponent * 10 + (literal[position] - '0'));
    }
    if (negativeExponent) exponent = -exponent;
  }
  return exponent + (integerDigits - 1 - *firstSignificantIndex) > 0;
}

mmdb::Status invalidNumber(std::string_view literal) {
  return mmdb::Status::failure(mmdb::ErrorCode::kInvalidRecord, "invalid number " + quote(literal));
}

// Inlined into both of its callers, as the hot path of every number.
[[gnu::always_inline]] inline std::optional<MMDBNumber> numberOf(std::string_view literal) {
  if (const std::optional<int64_t> integer = parseInt64(literal)) {
    const int64_t value = *integer;
    if (value < 0) {
      if (value < kMinInt32) return std::nullopt;
      return MMDBNumber{mmdb::ValueKind::Int32, static_cast<uint32_t>(static_cast<int32_t>(value))};
    }
    const auto bits = static_cast<uint64_t>(value);
    if (value <= kMaxUint16) return MMDBNumber{mmdb::ValueKind::Uint16, bits};
    if (value > kMaxUint32) return MMDBNumber{mmdb::ValueKind::Uint64, bits};
    return MMDBNumber{mmdb::ValueKind::Uint32, bits};
  }

  // std::from_chars rounds correctly, but reports overflow and underflow alike and then leaves
  // the value untouched, so the literal itself tells the two apart.
  if (literal.empty()) return std::nullopt;
  double value = 0;
  const char* const end = literal.data() + literal.size();
  const std::from_chars_result parsed = std::from_chars(literal.data(), end, value);
  if (parsed.ptr != end) return std::nullopt;
  if (parsed.ec == std::errc::result_out_of_range) {
    if (exceedsDoubleRange(literal)) return std::nullopt;
    value = literal.front() == '-' ? -0.0 : 0.0;
  } else if (parsed.ec != std::errc() || !std::isfinite(value)) {
    // from_chars also knows "inf" and "nan", which are no JSON numbers.
    return std::nullopt;
  }
  return MMDBNumber{mmdb::ValueKind::Double, std::bit_cast<uint64_t>(value)};
}

}  // namespace

std::string integerBelowRangeMessage(std::string_view literal) {
  return "integer " + quote(literal) + " is below the supported signed 32-bit range";
}

std::optional<MMDBNumber> mmdbNumberOf(std::string_view literal) {
  return numberOf(literal);
}

mmdb::DatabaseValue makeNumber(mmdb::ValueStore& values, MMDBNumber number) {
  switch (number.kind) {
    case mmdb::ValueKind::Uint16:
      return values.makeUint16(static_cast<uint16_t>(number.bits));
    case mmdb::ValueKind::Uint32:
      return values.makeUint32(static_cast<uint32_t>(number.bits));
    case mmdb::ValueKind::Uint64:
      return values.makeUint64(number.bits);
    case mmdb::ValueKind::Int32:
      return values.makeInt32(static_cast<int32_t>(static_cast<uint32_t>(number.bits)));
    default:
      return values.makeDouble(std::bit_cast<double>(number.bits));
  }
}

// The failures say which rule the literal broke: only an integer can be below the int32 range.
mmdb::Result<mmdb::DatabaseValue> jsonNumberToMMDB(std::string_view literal,
                                                   mmdb::ValueStore& values) {
  if (const std::optional<MMDBNumber> number = numberOf(literal)) {
    return makeNumber(values, *number);
  }
  if (parseInt64(literal).has_value()) {
    return mmdb::Status::failure(mmdb::ErrorCode::kInvalidRecord,
                                 integerBelowRangeMessage(literal));
  }
  return invalidNumber(literal);
}

}  // namespace mmdb_writer
