// Tests of the byte encoding of values, the size limits, pointers to earlier copies and deep
// nesting.
#include "mmdb/section_encoder.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mmdb {
namespace {

using test_support::hex;

// Builds values in a store, encodes them and compares the bytes with hexadecimal text, so an
// expectation can be read as control bytes and payloads. Two routes are covered: fullEncoding,
// where repeats are spelled out, and SectionEncoder, which appends to one growing section and may
// put a pointer where a value was written before. Because pointers hold offsets into that section,
// the order of writes within a test fixes the expected bytes. Filler records move a section to
// offsets where the size of a pointer changes. The last tests nest values up to the depth limit
// and one level beyond it.
DatabaseValue mapOf(ValueStore& store, std::vector<std::pair<std::string, DatabaseValue>> members) {
  std::vector<MapEntry> entries;
  for (const auto& [key, value] : members) entries.push_back({store.makeString(key), value});
  return store.makeMap(entries);
}

// A failed encoding is reported here without stopping the caller, and the empty text returned then
// also differs from any expected bytes. An ASSERT macro cannot be used because the function
// returns a value.
std::string fullHex(const ValueStore& store, DatabaseValue value) {
  Result<std::vector<uint8_t>> encoding = fullEncoding(store, value);
  EXPECT_TRUE(encoding.ok()) << encoding.message();
  return encoding.ok() ? hex(encoding.value()) : "";
}

// The piece is joined as it stands, so a caller that wants blanks between the bytes includes one
// in the piece, as " A0" does.
std::string repeatedHex(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// Appends records that bring the section to exactly `length` bytes: one string, then up to three
// distinct one-byte values for lengths no single string header fits.
void fillTo(SectionEncoder& encoder, ValueStore& store, size_t length) {
  // The subtraction is unsigned and would wrap if the section were already longer than the target;
  // the assertion that follows returns before the gap is used.
  const size_t gap = length - encoder.bytes().size();
  ASSERT_LE(encoder.bytes().size(), length);
  if (gap == 0) return;
  // These encode as A0, C0 and E0. They must differ from one another because writing an identical
  // record a second time adds no bytes. For the same reason a section to be filled should not
  // already hold them or the filler string.
  const DatabaseValue oneByteValues[] = {store.makeUint16(0), store.makeUint32(0),
                                         store.makeMap({})};
  // A gap of 30 shows why padding is needed: 29 characters need a 2-byte header and make 31 bytes,
  // while 28 characters need 1 and make 29. With one byte of padding the string takes 29 bytes and
  // the total is 30. The condition on the gap leaves at least one byte for the string.
  for (size_t padding = 0; padding <= std::size(oneByteValues) && padding < gap; ++padding) {
    const size_t stringBytes = gap - padding;
    for (size_t header = 1; header <= 4 && header <= stringBytes; ++header) {
      const size_t text = stringBytes - header;
      // Each limit is the previous one plus what the next header can count: 29, then 29 + 256 =
      // 285, then 285 + 65536 = 65821. A header length is accepted only if the text left over
      // after it needs exactly that length.
      const size_t needed = text < 29 ? 1 : text < 285 ? 2 : text < 65821 ? 3 : 4;
      if (needed != header) continue;
      ASSERT_TRUE(encoder.writeRecord(store.makeString(std::string(text, 'f'))).ok());
      for (size_t index = 0; index < padding; ++index) {
        ASSERT_TRUE(encoder.writeRecord(oneByteValues[index]).ok());
      }
      ASSERT_EQ(encoder.bytes().size(), length);
      return;
    }
  }
  FAIL() << "no filler for a gap of " << gap;
}

// The case holds a function that builds the value rather than the value itself, because each test
// creates its own store and the value has to be made there.
struct EncodingCase {
  const char* name;
  std::function<DatabaseValue(ValueStore&)> make;
  std::string expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw object bytes.
void PrintTo(const EncodingCase& encodingCase, std::ostream* out) {
  *out << encodingCase.name;
}

class FullEncodingExamples : public testing::TestWithParam<EncodingCase> {};

TEST_P(FullEncodingExamples, MatchExpectedBytes) {
  ValueStore store;
  EXPECT_EQ(fullHex(store, GetParam().make(store)), GetParam().expected);
}

// In a control byte the top three bits are the type and the low five the size: A2 is type 5 with 2
// payload bytes. When the type bits are zero, the next byte gives the type as its number minus 7,
// so "05 02" is type 9, the unsigned 64-bit integer, with 5 bytes. Integers drop their leading
// zero bytes, which leaves zero with no payload at all.
const EncodingCase kEncodingCases[] = {
    {"Uint16Zero", [](ValueStore& s) { return s.makeUint16(0); }, "A0"},
    {"Uint16OneByte", [](ValueStore& s) { return s.makeUint16(255); }, "A1 FF"},
    {"Uint16TwoBytes", [](ValueStore& s) { return s.makeUint16(256); }, "A2 01 00"},
    {"Uint32Zero", [](ValueStore& s) { return s.makeUint32(0); }, "C0"},
    {"Uint32ThreeBytes", [](ValueStore& s) { return s.makeUint32(65536); }, "C3 01 00 00"},
    {"Uint32Max", [](ValueStore& s) { return s.makeUint32(4294967295u); }, "C4 FF FF FF FF"},
    {"Uint64Zero", [](ValueStore& s) { return s.makeUint64(0); }, "00 02"},
    {"Uint64FiveBytes", [](ValueStore& s) { return s.makeUint64(4294967296u); },
     "05 02 01 00 00 00 00"},
    {"Uint64Max", [](ValueStore& s) { return s.makeUint64(std::numeric_limits<uint64_t>::max()); },
     "08 02 FF FF FF FF FF FF FF FF"},
    {"Int32Zero", [](ValueStore& s) { return s.makeInt32(0); }, "00 01"},
    {"Int32One", [](ValueStore& s) { return s.makeInt32(1); }, "01 01 01"},
    {"Int32TwoBytes", [](ValueStore& s) { return s.makeInt32(256); }, "02 01 01 00"},
    // A short payload reads back zero-extended, so a high bit in it is still positive.
    {"Int32ThreeBytesHighBit", [](ValueStore& s) { return s.makeInt32(0x800000); },
     "03 01 80 00 00"},
    {"Int32Max", [](ValueStore& s) { return s.makeInt32(std::numeric_limits<int32_t>::max()); },
     "04 01 7F FF FF FF"},
    {"Int32MinusOne", [](ValueStore& s) { return s.makeInt32(-1); }, "04 01 FF FF FF FF"},
    {"Int32Min", [](ValueStore& s) { return s.makeInt32(std::numeric_limits<int32_t>::min()); },
     "04 01 80 00 00 00"},
    {"DoubleOne", [](ValueStore& s) { return s.makeDouble(1.0); }, "68 3F F0 00 00 00 00 00 00"},
    {"DoubleZero", [](ValueStore& s) { return s.makeDouble(0.0); }, "68 00 00 00 00 00 00 00 00"},
    {"DoubleNegativeZero", [](ValueStore& s) { return s.makeDouble(-0.0); },
     "68 80 00 00 00 00 00 00 00"},
    {"DoubleNegative", [](ValueStore& s) { return s.makeDouble(-2.5); },
     "68 C0 04 00 00 00 00 00 00"},
    {"True", [](ValueStore& s) { return s.makeBoolean(true); }, "01 07"},
    {"False", [](ValueStore& s) { return s.makeBoolean(false); }, "00 07"},
    {"EmptyMap", [](ValueStore& s) { return s.makeMap({}); }, "E0"},
    {"EmptyArray", [](ValueStore& s) { return s.makeArray({}); }, "00 04"},
    {"EmptyString", [](ValueStore& s) { return s.makeString(""); }, "40"},
    {"String", [](ValueStore& s) { return s.makeString("ab"); }, "42 61 62"},
    {"NonAsciiStringKeepsItsBytes", [](ValueStore& s) { return s.makeString("\xC3\xA9"); },
     "42 C3 A9"},
    {"SimpleMap",
     [](ValueStore& s) {
       return mapOf(s, {{"a", s.makeString("b")}});
     },
     "E1 41 61 41 62"},
    {"MapKeysInByteOrder",
     [](ValueStore& s) {
       // The order is that of the key texts, not of their encodings: "aa" comes before "b"
       // although its control byte 42 is greater than the 41 of "b". A prefix comes before the
       // longer key, and upper case before lower case.
       DatabaseValue one = s.makeUint16(1);
       return mapOf(s, {{"b", one}, {"aa", one}, {"a", one}, {"B", one}});
     },
     "E4 41 42 A1 01 41 61 A1 01 42 61 61 A1 01 41 62 A1 01"},
    {"NonAsciiKeyAfterAsciiLetters",
     [](ValueStore& s) {
       // The bytes have to be compared as unsigned: 7A is below C3, but as a signed char C3 would
       // be negative and sort first.
       return mapOf(s, {{"\xC3\xA9", s.makeBoolean(true)}, {"z", s.makeBoolean(false)}});
     },
     "E2 41 7A 00 07 42 C3 A9 01 07"},
    {"ArrayKeepsItsOrder",
     [](ValueStore& s) {
       // The repeated 2 shows that elements are neither sorted nor merged, unlike map members,
       // which are put in key order.
       DatabaseValue elements[] = {s.makeUint16(2), s.makeString("x"), s.makeUint16(2)};
       return s.makeArray(elements);
     },
     "03 04 A1 02 41 78 A1 02"},
    {"ArrayOf29Elements",
     [](ValueStore& s) {
       // 29 is the first count that does not fit in the control byte. The low five bits become 29
       // (1D) to announce one more size byte, which holds the count minus 29, here 00, after the
       // type byte 04.
       std::vector<DatabaseValue> elements(29, s.makeUint16(0));
       return s.makeArray(elements);
     },
     "1D 04 00" + repeatedHex(" A0", 29)},
    // Repeats inside a full encoding stay full: the identity of a value never holds a pointer.
    {"RepeatsInFullEncodingAreNotPointers",
     [](ValueStore& s) {
       DatabaseValue text = s.makeString("country");
       return mapOf(s, {{"country", text}});
     },
     "E1 47 " + hex("country") + " 47 " + hex("country")},
};

INSTANTIATE_TEST_SUITE_P(Values, FullEncodingExamples, testing::ValuesIn(kEncodingCases),
                         [](const testing::TestParamInfo<EncodingCase>& testParam) {
                           // The name becomes part of the test's name, so googletest requires it
                           // to be unique in the table and made of letters, digits or underscores.
                           return std::string(testParam.param.name);
                         });

// The control bytes of a string at each size class boundary; the payload follows unchanged.
TEST(SizeClasses, StringHeadersAtEveryBoundary) {
  // A size byte counts from the start of its class, so 284 is 29 + 255 and gives FF. The last
  // class starts at 65821 and has three bytes: 65821 + 16777215 = 16843036, which is
  // kMaxSizeField.
  const struct {
    size_t length;
    std::string header;
  } cases[] = {
      {28, "5C"},
      {29, "5D 00"},
      {284, "5D FF"},
      {285, "5E 00 00"},
      {65820, "5E FF FF"},
      {65821, "5F 00 00 00"},
      {kMaxSizeField, "5F FF FF FF"},
  };
  for (const auto& [length, header] : cases) {
    ValueStore store;
    Result<std::vector<uint8_t>> encoding =
        fullEncoding(store, store.makeString(std::string(length, 'x')));
    ASSERT_TRUE(encoding.ok()) << encoding.message();
    // Each byte is two digits, with a blank between bytes: "5D 00" has 5 characters, and (5 + 1) /
    // 3 gives 2.
    const size_t headerBytes = (header.size() + 1) / 3;
    ASSERT_EQ(encoding.value().size(), headerBytes + length);
    // Just the header is turned into text, since the payload of the longest case has over 16
    // million bytes; the total size and the last byte stand for the rest.
    EXPECT_EQ(hex(std::span(encoding.value()).first(headerBytes)), header) << length;
    EXPECT_EQ(encoding.value().back(), 'x');
  }
}

TEST(SizeClasses, ArrayHeaderCarriesTheExtendedTypeBeforeTheSize) {
  ValueStore store;
  std::vector<DatabaseValue> elements(285, store.makeBoolean(true));
  Result<std::vector<uint8_t>> encoding = fullEncoding(store, store.makeArray(elements));
  ASSERT_TRUE(encoding.ok());
  // 1E is extended type bits with size 30, which announces two size bytes. Then come the type 04,
  // the size 285 - 285 as 00 00, and the first element, true, as 01 07.
  EXPECT_EQ(hex(std::span(encoding.value()).first(6)), "1E 04 00 00 01 07");
}

TEST(SizeLimit, OversizedStringFailsAloneAndInsideContainers) {
  ValueStore store;
  const DatabaseValue tooLong = store.makeString(std::string(kMaxSizeField + 1, 'x'));
  const std::string message = "cannot store 16843037 bytes; max size is 16843036";
  DatabaseValue elements[] = {store.makeUint16(1), tooLong};
  // The failure has to come through unchanged from a map member and from an array element that
  // follows a valid one, so the containers expect the same message as the bare string.
  const DatabaseValue containers[] = {tooLong, mapOf(store, {{"a", tooLong}}),
                                      store.makeArray(elements)};
  for (DatabaseValue value : containers) {
    Result<std::vector<uint8_t>> encoding = fullEncoding(store, value);
    ASSERT_FALSE(encoding.ok());
    EXPECT_EQ(encoding.message(), message);

    // A new encoder for each value keeps whatever an earlier failed write left behind out of the
    // next case.
    SectionEncoder encoder(store);
    Result<uint32_t> offset = encoder.writeRecord(value);
    ASSERT_FALSE(offset.ok());
    EXPECT_EQ(offset.message(), message);
  }
  // Nothing of the oversized value itself is written.
  SectionEncoder encoder(store);
  EXPECT_FALSE(encoder.writeFull(tooLong).ok());
  EXPECT_TRUE(encoder.bytes().empty());
}

// The empty value stands for no data: neither it nor a container that holds it has an encoding.
TEST(EmptyValue, HasNoEncodingAloneOrInsideContainers) {
  ValueStore store;
  // The valid first element makes sure that the check reaches later elements too.
  const DatabaseValue elements[] = {store.makeUint16(1), kEmptyValue};
  const DatabaseValue values[] = {kEmptyValue, mapOf(store, {{"a", kEmptyValue}}),
                                  store.makeArray(elements)};
  for (const DatabaseValue value : values) {
    Result<std::vector<uint8_t>> encoding = fullEncoding(store, value);
    EXPECT_FALSE(encoding.ok());
    EXPECT_EQ(encoding.code(), ErrorCode::kInvalidRecord);
    EXPECT_EQ(encoding.message(), "the empty value has no encoding");
  }
}

TEST(SizeLimit, OversizedArrayNamesItsElementCount) {
  ValueStore store;
  // The size field of an array holds its element count, so the limit applies to the count. The
  // message gives 16843037, the number of elements, although their encodings at 2 bytes each would
  // come to 33686074 bytes.
  std::vector<DatabaseValue> elements(kMaxSizeField + 1, store.makeBoolean(false));
  Result<std::vector<uint8_t>> encoding = fullEncoding(store, store.makeArray(elements));
  ASSERT_FALSE(encoding.ok());
  EXPECT_EQ(encoding.message(), "cannot store 16843037 bytes; max size is 16843036");
}

class SectionEncoderTest : public testing::Test {
 protected:
  // This member hides the free function of the same name, hence the qualified call. A fatal
  // failure in the helper returns from the helper alone, so the test goes on to its own
  // expectations.
  void fillTo(size_t length) { mmdb::fillTo(encoder, store, length); }

  // Zero is also a valid offset, that of the first record, so a failure shows through the
  // expectation here and not through the returned value.
  uint32_t record(DatabaseValue value) {
    Result<uint32_t> offset = encoder.writeRecord(value);
    EXPECT_TRUE(offset.ok()) << offset.message();
    return offset.ok() ? offset.value() : 0;
  }

  std::string bytesFrom(size_t offset) const { return hex(encoder.bytes().subspan(offset)); }

  // The store must be declared before the encoder: members are initialized in order of
  // declaration, and the encoder is constructed from the store.
  ValueStore store;
  SectionEncoder encoder{store};
};

TEST_F(SectionEncoderTest, RepeatedKeyBecomesAPointerButShortKeysStayFull) {
  EXPECT_EQ(record(mapOf(store, {{"country", store.makeString("X")}})), 0u);
  EXPECT_EQ(bytesFrom(0), "E1 47 " + hex("country") + " 41 58");
  // The first record takes 1 + 8 + 2 = 11 bytes, with its key at offset 1, right after the map's
  // control byte. That makes the pointer 20 01. The key "a" takes 2 bytes, no more than the
  // smallest pointer, so the third record spells it out again.
  EXPECT_EQ(
      record(mapOf(store, {{"country", store.makeString("Y")}, {"a", store.makeString("b")}})),
      11u);
  EXPECT_EQ(bytesFrom(11), "E2 41 61 41 62 20 01 41 59");
  EXPECT_EQ(record(mapOf(store, {{"a", store.makeString("c")}})), 20u);
  EXPECT_EQ(bytesFrom(20), "E1 41 61 41 63");
}

TEST_F(SectionEncoderTest, KeysAndStringValuesShareIdentities) {
  record(mapOf(store, {{"abc", store.makeString("abc")}}));
  EXPECT_EQ(bytesFrom(0), "E1 43 61 62 63 20 01");
}

TEST_F(SectionEncoderTest, ThreeByteValueBelow2048IsRepeatedAsPointer) {
  const DatabaseValue twoFiftySix = store.makeUint16(256);
  // The first copy lands at offset 3, after the map's control byte and the 2-byte key. A pointer
  // to it takes 2 bytes and saves one.
  record(mapOf(store, {{"p", twoFiftySix}, {"q", twoFiftySix}}));
  EXPECT_EQ(bytesFrom(0), "E2 41 70 A2 01 00 41 71 20 03");
}

TEST_F(SectionEncoderTest, ThreeByteValueAt2048IsRepeatedInFull) {
  const DatabaseValue twoFiftySix = store.makeUint16(256);
  // The map starts at 2045 and its first key fills 2046 and 2047, which puts the value exactly at
  // 2048. A pointer to there takes 3 bytes, as many as the value, and a tie is written in full.
  fillTo(2045);
  EXPECT_EQ(record(mapOf(store, {{"p", twoFiftySix}, {"q", twoFiftySix}})), 2045u);
  EXPECT_EQ(bytesFrom(2045), "E2 41 70 A2 01 00 41 71 A2 01 00");
  // The value now has an entry at 2048, its first copy.
  EXPECT_EQ(record(twoFiftySix), 2048u);
}

TEST_F(SectionEncoderTest, SecondFullCopyIsNotEnteredInTheTable) {
  const DatabaseValue one = store.makeUint16(1);
  record(mapOf(store, {{"p", one}}));
  record(mapOf(store, {{"q", one}}));
  EXPECT_EQ(bytesFrom(0), "E1 41 70 A1 01 E1 41 71 A1 01");
  const size_t before = encoder.bytes().size();
  // The copies are at 3 and 8. Getting 3 back shows that the later copy did not replace the first
  // one.
  EXPECT_EQ(record(one), 3u);
  EXPECT_EQ(encoder.bytes().size(), before);
}

TEST_F(SectionEncoderTest, RepeatIsComparedWithTheFirstCopyAsWritten) {
  // The first copy of the array is 4 bytes because its element is a pointer; a pointer to it from
  // beyond 526336 takes 4 bytes as well, so the array is written again even though its full
  // encoding would be longer.
  const DatabaseValue text = store.makeString("country");
  record(text);
  // 526336 is the first offset that needs a 4-byte pointer. The map's control byte and key come
  // first, so the array itself lands at 526339.
  fillTo(526336);
  DatabaseValue elements[] = {text};
  const DatabaseValue array = store.makeArray(elements);
  record(mapOf(store, {{"x", array}}));
  EXPECT_EQ(bytesFrom(526336), "E1 41 78 01 04 20 00");
  record(mapOf(store, {{"y", array}}));
  EXPECT_EQ(bytesFrom(526343), "E1 41 79 01 04 20 00");
}

TEST_F(SectionEncoderTest, IdenticalRecordsShareOneCopyEvenWhenTiny) {
  const DatabaseValue empty = store.makeMap({});
  // A record is handed back as an offset instead of being written as a pointer, so reuse pays at
  // any size, even for the single byte E0.
  EXPECT_EQ(record(empty), 0u);
  EXPECT_EQ(record(empty), 0u);
  const DatabaseValue value = mapOf(store, {{"a", store.makeString("b")}});
  EXPECT_EQ(record(value), 1u);
  EXPECT_EQ(record(value), 1u);
  EXPECT_EQ(bytesFrom(0), "E0 E1 41 61 41 62");
}

TEST_F(SectionEncoderTest, RecordIdenticalToANestedValueGetsNoNewBytes) {
  const DatabaseValue inner = mapOf(store, {{"a", store.makeString("b")}});
  EXPECT_EQ(record(mapOf(store, {{"x", inner}})), 0u);
  EXPECT_EQ(bytesFrom(0), "E1 41 78 E1 41 61 41 62");
  EXPECT_EQ(record(inner), 3u);
  EXPECT_EQ(record(store.makeString("b")), 6u);
  EXPECT_EQ(encoder.bytes().size(), 8u);
}

TEST_F(SectionEncoderTest, WriteFullDoesNotEnterItsOwnValue) {
  // The 4-byte string "bcd" lies at offset 3 and is entered in the table while the map around it
  // is not. The later record is therefore a new map at 7 that points at 3 for its value.
  const DatabaseValue value = mapOf(store, {{"a", store.makeString("bcd")}});
  Result<uint64_t> written = encoder.writeFull(value);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), 7u);
  EXPECT_EQ(record(value), 7u);
  EXPECT_EQ(bytesFrom(7), "E1 41 61 20 03");
}

TEST_F(SectionEncoderTest, WriteValueReportsTheBytesOfAPointerOrACopy) {
  const DatabaseValue text = store.makeString("pointer");
  Result<uint64_t> first = encoder.writeValue(text);
  ASSERT_TRUE(first.ok());
  // The result is the number of bytes appended, not an offset: 1 + 7 for the copy, then 2 for the
  // pointer back to offset 0.
  EXPECT_EQ(first.value(), 8u);
  Result<uint64_t> second = encoder.writeValue(text);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), 2u);
  EXPECT_EQ(bytesFrom(8), "20 00");
}

TEST_F(SectionEncoderTest, PointersTakeTheSmallestSizeClass) {
  // Pointers of 3 and 4 bytes count from the start of their class. For 1000000 the stored number
  // is 1000000 - 526336 = 473664, which is 07 3A 40 in hexadecimal.
  const struct {
    size_t target;
    std::string pointer;
  } cases[] = {
      {0, "20 00"},         {2047, "27 FF"},         {2048, "28 00 00"},
      {526335, "2F FF FF"}, {526336, "30 00 00 00"}, {1000000, "30 07 3A 40"},
  };
  for (const auto& [target, pointer] : cases) {
    SCOPED_TRACE(target);
    // The section has to start empty for each target, so the fixture's own store and encoder stay
    // out of this test.
    ValueStore caseStore;
    SectionEncoder caseEncoder(caseStore);
    mmdb::fillTo(caseEncoder, caseStore, target);
    ASSERT_EQ(caseEncoder.bytes().size(), target);
    // With its header this string takes 17 bytes, more than the longest pointer, so every case
    // yields a pointer. It also differs from the filler, which would otherwise be found instead of
    // a new copy at the target.
    const DatabaseValue text = caseStore.makeString("a pointer target");
    ASSERT_EQ(caseEncoder.writeRecord(text).value(), target);
    DatabaseValue elements[] = {text};
    const uint32_t arrayOffset = caseEncoder.writeRecord(caseStore.makeArray(elements)).value();
    EXPECT_EQ(hex(caseEncoder.bytes().subspan(arrayOffset)), "01 04 " + pointer);
  }
}

TEST_F(SectionEncoderTest, WithoutPointersEveryRepeatIsFull) {
  // Without pointers even an identical whole record is not shared: the second call appends at 17,
  // which is 1 + 8 + 8, instead of returning 0.
  SectionEncoder plain(store, false);
  const DatabaseValue value = mapOf(store, {{"country", store.makeString("country")}});
  ASSERT_EQ(plain.writeRecord(value).value(), 0u);
  ASSERT_EQ(plain.writeRecord(value).value(), 17u);
  EXPECT_EQ(hex(plain.bytes().subspan(17)), "E1 47 " + hex("country") + " 47 " + hex("country"));
}

// Values nest as deep as the JSON reader allows; encoding must not recurse per level.
class DeepNesting : public testing::Test {
 protected:
  // The record's value is level 1, so this many levels of arrays are the most readers decode.
  static constexpr int kDepth = static_cast<int>(kMaxNestingLevels);
  ValueStore store;
};

TEST_F(DeepNesting, NestedArraysEncodeToTheReadersDepthAndNoFurther) {
  DatabaseValue value = store.makeArray({});
  // The empty array is the first level, so kDepth - 1 rounds give exactly kDepth levels. Each
  // wrapper adds the 2 bytes 01 04 in front.
  for (int level = 1; level < kDepth; ++level) {
    DatabaseValue elements[] = {value};
    value = store.makeArray(elements);
  }
  Result<std::vector<uint8_t>> encoding = fullEncoding(store, value);
  ASSERT_TRUE(encoding.ok());
  const std::vector<uint8_t>& bytes = encoding.value();
  ASSERT_EQ(bytes.size(), 2u * kDepth);
  // The bound leaves out the last pair, which belongs to the innermost, empty array and is checked
  // separately.
  for (size_t index = 0; index + 2 < bytes.size(); index += 2) {
    ASSERT_EQ(bytes[index], 0x01) << index;
    ASSERT_EQ(bytes[index + 1], 0x04) << index;
  }
  EXPECT_EQ(hex(std::span(bytes).last(2)), "00 04");

  // One more level crosses the limit, and both ways of encoding have to refuse it with the same
  // message.
  DatabaseValue elements[] = {value};
  const DatabaseValue deeper = store.makeArray(elements);
  const std::string message =
      "value nested more than 512 levels deep; MMDB readers refuse deeper data";
  EXPECT_EQ(fullEncoding(store, deeper).status().message(), message);
  SectionEncoder encoder(store);
  EXPECT_EQ(encoder.writeRecord(deeper).status().message(), message);
}

TEST_F(DeepNesting, NestedMapsShareKeysThroughPointers) {
  DatabaseValue value = store.makeString("leaf");
  for (int level = 1; level < kDepth; ++level) value = mapOf(store, {{"key", value}});
  SectionEncoder encoder(store);
  ASSERT_EQ(encoder.writeRecord(value).value(), 0u);
  // The first level spells the key out, every deeper level points at it: pointers to strings cost
  // readers no level.
  const std::span<const uint8_t> bytes = encoder.bytes();
  // There are kDepth - 1 maps. The first takes 5 bytes with its key, the other kDepth - 2 take 3
  // each (a control byte and a 2-byte pointer), and the leaf takes 5. For 512 levels that is 5 +
  // 1530 + 5 = 1540.
  ASSERT_EQ(bytes.size(), 5u + 3u * (kDepth - 2) + 5u);
  EXPECT_EQ(hex(bytes.first(8)), "E1 43 6B 65 79 E1 20 01");
  EXPECT_EQ(hex(bytes.last(5)), "44 6C 65 61 66");
  // The innermost map is found as a nested value.
  EXPECT_EQ(encoder.writeRecord(mapOf(store, {{"key", store.makeString("leaf")}})).value(),
            bytes.size() - 8);
}

// Readers decode the target of a pointer to a map or an array one level below the pointer. Each
// record here is {"key": <the previous record>}, so every level could point at the level before.
TEST_F(DeepNesting, PointersToContainersStopWhereReadersWouldGoTooDeep) {
  DatabaseValue value = store.makeString("leaf");
  // One encoder serves all the records, since each can be short only if the one before it is
  // already in the same section.
  SectionEncoder encoder(store);
  std::vector<uint32_t> sizes;
  for (int level = 1; level < kDepth; ++level) {
    value = mapOf(store, {{"key", value}});
    const size_t before = encoder.bytes().size();
    ASSERT_TRUE(encoder.writeRecord(value).ok());
    sizes.push_back(static_cast<uint32_t>(encoder.bytes().size() - before));
  }
  // Record n (from 1) holds maps at levels 0 to n - 1 where readers count levels from 0, and
  // through pointers its leaf would lie at 2n - 2. While that stays within level 511 each record
  // is one map with a key pointer and a pointer to the one before (2 + 2 or 3 bytes).
  for (size_t index = 1; index < sizes.size(); ++index) {
    const size_t record = index + 1;
    // With 512 levels the last short record is 256, where 2 * 256 - 2 = 510; record 257 gives 512,
    // which is over 511. The 256 records end at 10 + 255 * 5 = 1285, below 2048, so their pointers
    // take 2 bytes and each record after the first has 1 + 2 + 2 = 5.
    if (2 * record - 2 <= kMaxNestingLevels - 1) {
      EXPECT_LE(sizes[index], 5u) << record;
    } else {
      // Too deep through pointers: the record repeats its inner maps in full far enough down.
      EXPECT_GT(sizes[index], 5u) << record;
    }
  }
}

}  // namespace
}  // namespace mmdb
