// Tests of jsonNumberToMMDB: integer kinds by range, correctly rounded doubles and range failures.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "mmdb/database_value.h"
#include "mmdb_writer/number_conversion.h"

namespace {

using mmdb::ValueKind;
using mmdb_writer::jsonNumberToMMDB;

// Builds digit runs too long to write out: "1" + zeros(400) spells 10^400, far more digits than a
// double can keep.
std::string zeros(size_t count) {
  return std::string(count, '0');
}

// One signed column serves the signed and unsigned kinds, which works because the largest expected
// value, 9223372036854775807, is exactly the int64_t maximum.
struct IntegerCase {
  std::string_view literal;
  ValueKind kind;
  int64_t value;
};

// Limits are tested from both sides, as with 65535 and 65536. The sign decides first: -1 is
// already Int32, while "-0" has no sign left as an integer and gives the unsigned zero.
TEST(JsonNumberToMMDBTest, IntegersTakeTheSmallestKindOfTheirRange) {
  // 9007199254740993 is 2^53 + 1, which no double can hold; a conversion that went through a
  // double would yield 9007199254740992 and fail here.
  const IntegerCase cases[] = {
      {"0", ValueKind::Uint16, 0},
      {"-0", ValueKind::Uint16, 0},
      {"1", ValueKind::Uint16, 1},
      {"65535", ValueKind::Uint16, 65535},
      {"65536", ValueKind::Uint32, 65536},
      {"4294967295", ValueKind::Uint32, 4294967295},
      {"4294967296", ValueKind::Uint64, 4294967296},
      {"9007199254740993", ValueKind::Uint64, 9007199254740993},
      {"9223372036854775807", ValueKind::Uint64, 9223372036854775807},
      {"-1", ValueKind::Int32, -1},
      {"-65536", ValueKind::Int32, -65536},
      {"-2147483648", ValueKind::Int32, -2147483648},
      // Leading zeros are outside the JSON grammar but still read as base-10 integers.
      {"007", ValueKind::Uint16, 7},
      {"-0002147483648", ValueKind::Int32, -2147483648},
  };
  for (const IntegerCase& testCase : cases) {
    // The result is only read back through the store that was passed to the conversion, so each
    // case gets its own store and nothing carries over from earlier cases.
    mmdb::ValueStore values;
    const mmdb::Result<mmdb::DatabaseValue> result = jsonNumberToMMDB(testCase.literal, values);
    // ASSERT leaves the whole test on failure, so result.value() is not reached without a value;
    // the remaining cases are then skipped as well.
    ASSERT_TRUE(result.ok()) << testCase.literal << ": " << result.message();
    ASSERT_EQ(values.kind(result.value()), testCase.kind) << testCase.literal;
    // The kind picks the accessor: Int32 is read as signed, and the three unsigned kinds share
    // unsignedValue.
    if (testCase.kind == ValueKind::Int32) {
      EXPECT_EQ(values.int32Value(result.value()), testCase.value) << testCase.literal;
    } else {
      // The cast keeps the number, since every case that is not Int32 has a non-negative value.
      EXPECT_EQ(values.unsignedValue(result.value()), static_cast<uint64_t>(testCase.value))
          << testCase.literal;
    }
  }
}

// The literal is an owning string, unlike in IntegerCase, because some cases are concatenated at
// run time with zeros().
struct DoubleCase {
  std::string literal;
  double value;  // compared by bit pattern, so the sign of zero counts
};

TEST(JsonNumberToMMDBTest, OtherLiteralsGiveTheNearestDouble) {
  constexpr double kMax = std::numeric_limits<double>::max();
  // This is 2^-1074, about 4.94e-324. Half of it is roughly 2.47032822920623272e-324, so the
  // literal ending in 328 rounds up to it and the one ending in 327 rounds down to zero.
  constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
  // 9007199254740993.0 lies midway between 2^53 and 2^53 + 2 and goes to the even 2^53; a single 1
  // in the 29th decimal place tips it up to 2^53 + 2. In the long cases digits and exponent offset
  // each other: 500 zeros after the point, a 1 and e400 make 10^-101.
  const DoubleCase cases[] = {
      // Integers beyond int64.
      {"9223372036854775808", 0x1p63},
      {"18446744073709551615", 0x1p64},
      {"-9223372036854775809", -0x1p63},
      {"123456789012345678901234567890", 0x1.8ee90ff6c373ep+96},
      // A fraction or an exponent always makes a double.
      {"0.0", 0.0},
      {"-0.0", -0.0},
      {"1.0", 1.0},
      {"-1.5", -1.5},
      {"1e2", 100.0},
      {"1E2", 100.0},
      {"1e+2", 100.0},
      {"1E-2", 0.01},
      {"0.1", 0x1.999999999999ap-4},
      {"1e23", 0x1.52d02c7e14af6p+76},
      {"1e308", 0x1.1ccf385ebc8a0p+1023},
      {"-1e308", -0x1.1ccf385ebc8a0p+1023},
      // Ties and near-ties need every digit.
      {"9007199254740993.0", 0x1p53},
      {"9007199254740993.00000000000000000000000000001", 0x1.0000000000001p53},
      {"9007199254740995.0", 0x1.0000000000002p53},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      // The top of the range.
      {"1.7976931348623157e308", kMax},
      {"-1.7976931348623157e308", -kMax},
      {"1.7976931348623158e308", kMax},
      {"1.797693134862315807e308", kMax},
      // The bottom: below half the smallest subnormal is zero, with the literal's sign.
      {"4.9406564584124654e-324", kMinSubnormal},
      {"2.4703282292062328e-324", kMinSubnormal},
      {"-2.4703282292062328e-324", -kMinSubnormal},
      {"2.4703282292062327e-324", 0.0},
      {"-2.4703282292062327e-324", -0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-99999999999999999999", 0.0},
      {"-1e-99999999999999999999", -0.0},
      {"0.0" + zeros(1000) + "1", 0.0},
      // Zero stays zero whatever its exponent.
      {"0e999999", 0.0},
      {"-0e999999", -0.0},
      {"0e99999999999999999999", 0.0},
      {"0.000e-99999999999999999999", 0.0},
      // Long mantissas move the exponent of the first significant digit.
      {"0." + zeros(500) + "1e400", 0x1.665bf1d3e6a8dp-336},
      {"1" + zeros(400) + "e-100", 0x1.7e43c8800759cp+996},
      {"1" + zeros(308) + ".5", 0x1.1ccf385ebc8a0p+1023},
  };
  for (const DoubleCase& testCase : cases) {
    mmdb::ValueStore values;
    const mmdb::Result<mmdb::DatabaseValue> result = jsonNumberToMMDB(testCase.literal, values);
    ASSERT_TRUE(result.ok()) << testCase.literal << ": " << result.message();
    ASSERT_EQ(values.kind(result.value()), ValueKind::Double) << testCase.literal;
    const double value = values.doubleValue(result.value());
    // Plain == would accept 0.0 where -0.0 is expected. EXPECT lets the later cases still run
    // after a mismatch.
    EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(testCase.value))
        << testCase.literal << " gave " << value << ", expected " << testCase.value;
  }
}

// The message is kept whole, as it must quote the literal exactly as it was given.
struct FailureCase {
  std::string literal;
  std::string message;
};

// Two failures are told apart by message: negative integers that fit int64 but not int32 are
// "below the range", and literals that round to infinity are "invalid". One step below the int64
// minimum, -9223372036854775809 is no failure at all but a double.
TEST(JsonNumberToMMDBTest, OutOfRangeLiteralsFail) {
  // 2^1024 - 2^970, exactly halfway between the largest double and 2^1024: rounds to even, which
  // is the infinity.
  const std::string halfwayToInfinity =
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
      "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
      "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
      "559699508093042880177904174497792";
  // The halfway point is about 1.79769313486231580794e308, so 1.7976931348623159e308 overflows
  // while 1.7976931348623158e308 still rounds down to the largest double. 0.0001e313 equals
  // 10^309, so neither its small mantissa nor its exponent decides alone.
  const FailureCase cases[] = {
      {"-2147483649", R"(integer "-2147483649" is below the supported signed 32-bit range)"},
      {"-9223372036854775808",
       R"(integer "-9223372036854775808" is below the supported signed 32-bit range)"},
      {"1e309", R"(invalid number "1e309")"},
      {"-1e309", R"(invalid number "-1e309")"},
      {"1.7976931348623159e308", R"(invalid number "1.7976931348623159e308")"},
      {"1e99999999999999999999", R"(invalid number "1e99999999999999999999")"},
      {"-1e99999999999999999999", R"(invalid number "-1e99999999999999999999")"},
      {"0.0001e313", R"(invalid number "0.0001e313")"},
      {"1" + zeros(400), "invalid number \"1" + zeros(400) + "\""},
      {halfwayToInfinity, "invalid number \"" + halfwayToInfinity + "\""},
      {halfwayToInfinity + ".0", "invalid number \"" + halfwayToInfinity + ".0\""},
  };
  for (const FailureCase& testCase : cases) {
    mmdb::ValueStore values;
    const mmdb::Result<mmdb::DatabaseValue> result = jsonNumberToMMDB(testCase.literal, values);
    // Reading the message makes sense only for a failed result, so an unexpected success ends the
    // test here.
    ASSERT_FALSE(result.ok()) << testCase.literal;
    EXPECT_EQ(result.message(), testCase.message);
  }
}

// Just below the halfway point to 2^1024 the largest double is still the nearest.
TEST(JsonNumberToMMDBTest, JustBelowHalfwayToInfinityIsTheLargestDouble) {
  // This is the halfway value less 0.001. The two literals first differ in their 309th digit, so
  // the choice between the largest double and a failure hangs on the last integer digit.
  const std::string belowHalfway =
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
      "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
      "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
      "559699508093042880177904174497791.999";
  mmdb::ValueStore values;
  const mmdb::Result<mmdb::DatabaseValue> result = jsonNumberToMMDB(belowHalfway, values);
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(values.kind(result.value()), ValueKind::Double);
  // Ordinary equality is enough here, since the expected value is not zero and has a single bit
  // pattern.
  EXPECT_EQ(values.doubleValue(result.value()), std::numeric_limits<double>::max());
}

}  // namespace
