// Tests of value interning, map canonical form, equality and the size limit.
#include "mmdb/database_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mmdb {
namespace {

MapEntry entry(ValueStore& store, std::string_view key, DatabaseValue value) {
  return MapEntry{store.makeString(key), value};
}

TEST(ValueStore, IdenticalValuesShareOneId) {
  ValueStore store;
  EXPECT_EQ(store.makeString("abc"), store.makeString(std::string("abc")));
  EXPECT_NE(store.makeString("abc"), store.makeString("abd"));
  EXPECT_EQ(store.makeUint16(5), store.makeUint16(5));
  // The same number in another width or kind is another value.
  EXPECT_NE(store.makeUint16(5), store.makeUint32(5));
  EXPECT_NE(store.makeUint32(5), store.makeUint64(5));
  EXPECT_NE(store.makeDouble(0.0), store.makeDouble(-0.0));
  EXPECT_NE(store.makeBoolean(false), store.makeUint16(0));
  EXPECT_EQ(store.makeInt32(-1), store.makeInt32(-1));
  EXPECT_NE(store.makeInt32(1), store.makeUint16(1));
  EXPECT_EQ(store.makeString(""), store.makeString(""));
}

TEST(ValueStore, MapsAreSortedByKeyBytesAndLaterRepeatsWin) {
  ValueStore store;
  std::vector<MapEntry> entries{
      entry(store, "b", store.makeUint16(1)),  entry(store, "\xC3\xA9", store.makeUint16(2)),
      entry(store, "aa", store.makeUint16(3)), entry(store, "B", store.makeUint16(4)),
      entry(store, "a", store.makeUint16(5)),  entry(store, "b", store.makeUint16(6))};
  DatabaseValue map = store.makeMap(entries);
  std::vector<std::string> keys;
  for (const MapEntry& e : store.mapEntries(map)) keys.emplace_back(store.stringText(e.key));
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "b", "\xC3\xA9"}));
  EXPECT_EQ(store.mapEntries(map)[3].value, store.makeUint16(6));

  std::vector<MapEntry> sameMembersOtherOrder{
      entry(store, "a", store.makeUint16(5)), entry(store, "b", store.makeUint16(6)),
      entry(store, "\xC3\xA9", store.makeUint16(2)), entry(store, "B", store.makeUint16(4)),
      entry(store, "aa", store.makeUint16(3))};
  EXPECT_EQ(store.makeMap(sameMembersOtherOrder), map);
}

TEST(ValueStore, LargeMapsKeepTheLastRepeat) {
  ValueStore store;
  std::vector<MapEntry> entries;
  for (int i = 0; i < 100; ++i)
    entries.push_back(entry(store, std::to_string(i % 50), store.makeUint16(i)));
  DatabaseValue map = store.makeMap(entries);
  ASSERT_EQ(store.mapEntries(map).size(), 50u);
  for (const MapEntry& e : store.mapEntries(map)) {
    EXPECT_EQ(store.unsignedValue(e.value), std::stoul(std::string(store.stringText(e.key))) + 50);
  }
}

TEST(ValueStore, NestedValuesAreInternedByStructure) {
  ValueStore store;
  auto build = [&] {
    DatabaseValue inner[] = {store.makeString("x"), store.makeDouble(1.5)};
    std::vector<MapEntry> entries{entry(store, "list", store.makeArray(inner))};
    return store.makeMap(entries);
  };
  EXPECT_EQ(build(), build());
  DatabaseValue reversed[] = {store.makeDouble(1.5), store.makeString("x")};
  EXPECT_NE(store.makeArray(reversed), store.mapEntries(build())[0].value);
  EXPECT_EQ(store.makeArray({}), store.makeArray({}));
  EXPECT_NE(store.makeArray({}), store.makeMap({}));
}

TEST(ValueStore, EqualToleratesOnlySignedZeros) {
  ValueStore store;
  auto wrap = [&](DatabaseValue value) {
    DatabaseValue elements[] = {store.makeString("k"), value};
    std::vector<MapEntry> entries{entry(store, "x", store.makeArray(elements))};
    return store.makeMap(entries);
  };
  DatabaseValue positive = wrap(store.makeDouble(0.0));
  DatabaseValue negative = wrap(store.makeDouble(-0.0));
  EXPECT_NE(positive, negative);
  EXPECT_TRUE(store.equal(positive, negative));
  EXPECT_FALSE(store.equal(wrap(store.makeDouble(1.0)), wrap(store.makeDouble(-1.0))));
  EXPECT_FALSE(store.equal(wrap(store.makeDouble(0.0)), wrap(store.makeUint16(0))));
  EXPECT_FALSE(store.equal(store.makeUint16(1), store.makeDouble(1.0)));
  EXPECT_TRUE(store.equal(store.makeUint16(1), store.makeUint16(1)));
}

TEST(ValueStore, SizeLimitIsReportedForTheFirstOversizedField) {
  ValueStore store;
  std::string atLimit(kMaxSizeField, 'a');
  std::string overLimit(kMaxSizeField + 1, 'b');
  EXPECT_TRUE(store.checkEncodable(store.makeString(atLimit)).ok());
  DatabaseValue big = store.makeString(overLimit);
  std::vector<MapEntry> entries{entry(store, "z", big), entry(store, "a", store.makeUint16(1))};
  DatabaseValue elements[] = {store.makeUint16(2), store.makeMap(entries)};
  Status status = store.checkEncodable(store.makeArray(elements));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "cannot store 16843037 bytes; max size is 16843036");
}

TEST(ValueStore, DeepNestingNeedsNoRecursion) {
  ValueStore store;
  DatabaseValue a = store.makeDouble(0.0);
  DatabaseValue b = store.makeDouble(-0.0);
  for (int depth = 0; depth < 100000; ++depth) {
    a = store.makeArray({&a, 1});
    b = store.makeArray({&b, 1});
  }
  EXPECT_NE(a, b);
  EXPECT_TRUE(store.equal(a, b));
  EXPECT_TRUE(store.checkEncodable(a).ok());
}

}  // namespace
}  // namespace mmdb
