// Tests of value interning, map canonical form, equality and the size limit.
#include "mmdb/database_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "mmdb/value_store_internal.h"

namespace mmdb {
namespace {

// The key is interned in the store's current counting mode, so it is permanent unless a test has
// switched counting on. The value is taken as the caller made it.
MapEntry entry(ValueStore& store, std::string_view key, DatabaseValue value) {
  return MapEntry{store.makeString(key), value};
}

// Equal ids must mean the same kind, width and content, because the other tests compare values by
// id alone. Doubles are told apart by sign even at zero, so 0.0 and -0.0 get two ids.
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

// Keys are ordered as unsigned bytes: "B" is 0x42, "a" is 0x61 and the two-byte key starts with
// 0xC3, so it comes last. With signed bytes it would come first.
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
  // Index 3 is "b", given first with 1 and later with 6; the later value must be the one kept.
  EXPECT_EQ(store.mapEntries(map)[3].value, store.makeUint16(6));

  std::vector<MapEntry> sameMembersOtherOrder{
      entry(store, "a", store.makeUint16(5)), entry(store, "b", store.makeUint16(6)),
      entry(store, "\xC3\xA9", store.makeUint16(2)), entry(store, "B", store.makeUint16(4)),
      entry(store, "aa", store.makeUint16(3))};
  // Sorting and dropping repeats come before the lookup, so another input order without the
  // repeated "b" finds the same id.
  EXPECT_EQ(store.makeMap(sameMembersOtherOrder), map);
}

// Many entries with repeats must follow the same rule as the handful in the test above.
TEST(ValueStore, LargeMapsKeepTheLastRepeat) {
  ValueStore store;
  std::vector<MapEntry> entries;
  // Each key comes twice, 50 entries apart: "7" is given 7 at first and 57 later. The value kept
  // is therefore the key's number plus 50.
  for (uint16_t i = 0; i < 100; ++i)
    entries.push_back(entry(store, std::to_string(i % 50), store.makeUint16(i)));
  DatabaseValue map = store.makeMap(entries);
  ASSERT_EQ(store.mapEntries(map).size(), 50u);
  for (const MapEntry& e : store.mapEntries(map)) {
    EXPECT_EQ(store.unsignedValue(e.value), std::stoul(std::string(store.stringText(e.key))) + 50);
  }
}

// A container is identified by the ids of its children, so building the same structure twice from
// the bottom up ends at the same id.
TEST(ValueStore, NestedValuesAreInternedByStructure) {
  ValueStore store;
  auto build = [&] {
    DatabaseValue inner[] = {store.makeString("x"), store.makeDouble(1.5)};
    std::vector<MapEntry> entries{entry(store, "list", store.makeArray(inner))};
    return store.makeMap(entries);
  };
  EXPECT_EQ(build(), build());
  DatabaseValue reversed[] = {store.makeDouble(1.5), store.makeString("x")};
  // The map's only value is the array, and the same two elements in the other order must be
  // another array.
  EXPECT_NE(store.makeArray(reversed), store.mapEntries(build())[0].value);
  EXPECT_EQ(store.makeArray({}), store.makeArray({}));
  // Both are empty, so only the kind tells them apart.
  EXPECT_NE(store.makeArray({}), store.makeMap({}));
}

// Comparing ids is exact, while equal() walks the structure and lets 0.0 match -0.0. The doubles
// are wrapped in an array inside a map, so the leniency must hold below the top level too.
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
  // A difference in sign is forgiven at zero only, and a difference in kind is not forgiven even
  // when both numbers are zero.
  EXPECT_FALSE(store.equal(wrap(store.makeDouble(1.0)), wrap(store.makeDouble(-1.0))));
  EXPECT_FALSE(store.equal(wrap(store.makeDouble(0.0)), wrap(store.makeUint16(0))));
  EXPECT_FALSE(store.equal(store.makeUint16(1), store.makeDouble(1.0)));
  EXPECT_TRUE(store.equal(store.makeUint16(1), store.makeUint16(1)));
}

// makeString takes a string of any length used here; it is checkEncodable that refuses one byte
// more than kMaxSizeField.
TEST(ValueStore, SizeLimitIsReportedForTheFirstOversizedField) {
  ValueStore store;
  std::string atLimit(kMaxSizeField, 'a');
  std::string overLimit(kMaxSizeField + 1, 'b');
  EXPECT_TRUE(store.checkEncodable(store.makeString(atLimit)).ok());
  DatabaseValue big = store.makeString(overLimit);
  // The oversized string sits under "z" in a map inside an array, behind fields that fit, so the
  // check has to reach nested values and go on past good ones.
  std::vector<MapEntry> entries{entry(store, "z", big), entry(store, "a", store.makeUint16(1))};
  DatabaseValue elements[] = {store.makeUint16(2), store.makeMap(entries)};
  Status status = store.checkEncodable(store.makeArray(elements));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "cannot store 16843037 bytes; max size is 16843036");
}

// An array too long to store stands as its count alone: it is refused with that count (beyond 32
// bits too) wherever it is the first oversized field in encoding order, and holds no elements.
TEST(ValueStore, OversizedArraysAreRefusedWithTheirCount) {
  // None of the oversized values is refused when it is made, so the cases can place them freely
  // and look only at what checkEncodable reports.
  ValueStore store;
  const DatabaseValue longString = store.makeString(std::string(kMaxSizeField + 1, 's'));
  const DatabaseValue longArray = store.makeOversizedArray(20000000);
  const struct {
    DatabaseValue first;
    DatabaseValue second;
    const char* message;
  } cases[] = {
      {longArray, longString, "cannot store 20000000 bytes; max size is 16843036"},
      {longString, longArray, "cannot store 16843037 bytes; max size is 16843036"},
      {store.makeUint16(1), store.makeOversizedArray(5000000000),
       "cannot store 5000000000 bytes; max size is 16843036"},
  };
  // The members are encoded in key order, so the value under "a" is met before the one under "b".
  // Swapping the long array and the long string between them must change which size is reported.
  // In the last case, cutting 5000000000 to 32 bits would report 705032704 instead.
  for (const auto& c : cases) {
    std::vector<MapEntry> members{entry(store, "a", c.first), entry(store, "b", c.second)};
    const DatabaseValue wrapped[] = {store.makeUint16(7), store.makeMap(members)};
    const Status status = store.checkEncodable(store.makeArray(wrapped));
    ASSERT_FALSE(status.ok()) << c.message;
    EXPECT_EQ(status.code(), ErrorCode::kValueTooLarge);
    EXPECT_EQ(status.message(), c.message);
  }
  EXPECT_EQ(store.kind(longArray), ValueKind::Array);
  EXPECT_TRUE(store.arrayElements(longArray).empty());
  // The elements are not kept, so nothing could show that two such arrays are alike. Even with
  // equal counts they stay separate values, by id and by equal().
  const DatabaseValue again = store.makeOversizedArray(20000000);
  EXPECT_NE(again, longArray);
  EXPECT_FALSE(store.equal(again, longArray));
  // Rebuilt lookup tables leave it out and find every other value as before.
  const DatabaseValue empty = store.makeArray({});
  // The oversized array also shows no elements, so a rebuilt table that held it could confuse it
  // with the real empty array.
  store.clearLookupTables();
  EXPECT_EQ(store.makeArray({}), empty);
  EXPECT_EQ(store.checkEncodable(longArray).message(),
            "cannot store 20000000 bytes; max size is 16843036");
}

// With 100000 levels, a walk that used a stack frame for each level could overflow the call stack.
// The two chains differ only in the innermost double, so equal() has to go all the way down to
// decide.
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

// Values made after the lookup tables were given back, all of them or all but the maps', must
// still find the identical values made before, of every kind, counted maps included; a value
// reclaimed meanwhile is not found again.
TEST(ValueStore, ClearedLookupTablesComeBackWithEveryLiveValue) {
  // Both ways of giving back tables must pass the same checks, each on a store of its own so that
  // nothing carries over.
  for (void (ValueStore::*clear)() :
       {&ValueStore::clearLookupTables, &ValueStore::clearLookupTablesButMaps}) {
    ValueStore store;
    std::vector<MapEntry> members{entry(store, "a", store.makeUint16(1))};
    // Called again after a clear, this must return the same ids in the same order. The map comes
    // last, which the check with before.back() relies on.
    auto makeOfEveryKind = [&] {
      return std::vector<DatabaseValue>{
          store.makeString("text"),
          store.makeString(""),
          store.makeUint16(7),
          store.makeUint32(70000),
          store.makeUint64(1ull << 40),
          store.makeInt32(-5),
          store.makeDouble(-0.0),
          store.makeDouble(2.5),
          store.makeBoolean(true),
          store.makeArray(std::vector<DatabaseValue>{store.makeUint16(1), store.makeString("e")}),
          store.makeMap(members),
      };
    };
    const std::vector<DatabaseValue> before = makeOfEveryKind();
    std::vector<MapEntry> countedMembers{entry(store, "c", store.makeUint16(2))};
    const DatabaseValue counted = mmdb::makeCountedMap(store, countedMembers);
    // The number of table entries at this point includes the counted map. A rebuild that lost a
    // value or entered one twice would change it.
    const ProbeStatistics probes = mmdb::probeStatistics(store);

    // The second round clears tables that have themselves been rebuilt.
    for (int round = 0; round < 2; ++round) {
      (store.*clear)();
      EXPECT_EQ(makeOfEveryKind(), before);
      EXPECT_EQ(mmdb::probeStatistics(store).entries, probes.entries);
    }
    // A rebuilt table must also miss correctly: a string never made before may not come back as an
    // earlier value.
    EXPECT_NE(store.makeString("new"), before[0]);

    // A counted string and the counted map that holds it go while their tables are given back.
    mmdb::setCounting(store, true);
    // Counting is on just for the two strings made here. The map then takes its own reference to
    // "held", so after the test gives back its own, only the map keeps that string alive.
    std::vector<MapEntry> holding{entry(store, "h", store.makeString("held"))};
    mmdb::setCounting(store, false);
    const DatabaseValue holder = mmdb::makeCountedMap(store, holding);
    mmdb::release(store, holding[0].value);  // the map holds the string
    const size_t live = mmdb::liveValueCount(store);
    (store.*clear)();
    // The releases come straight after the clear, before any new value is made, so reclaiming has
    // to work while tables are absent.
    EXPECT_TRUE(mmdb::release(store, counted));
    EXPECT_TRUE(mmdb::release(store, holder));
    // The three are the first counted map, the holder and "held". The reference that the key "h"
    // was made with is never given back, so "h" stays.
    EXPECT_EQ(mmdb::liveValueCount(store), live - 3);
    // Against the earlier number, the first counted map is gone while "h" and "new" were added,
    // which makes one more.
    EXPECT_EQ(mmdb::probeStatistics(store).entries, probes.entries + 1);  // and "new"
    // The reclaimed map is made anew here and must not be taken for the permanent map of another
    // member.
    EXPECT_NE(mmdb::makeCountedMap(store, countedMembers), before.back());
    EXPECT_EQ(store.stringText(store.makeString("held")), "held");
  }
}

TEST(ValueStore, CountedMapsLiveWhileReferencesRemain) {
  ValueStore store;
  std::vector<MapEntry> members{entry(store, "a", store.makeUint16(1))};
  // Taken after the members are made, so that later differences count maps alone.
  const size_t permanentOnes = mmdb::liveValueCount(store);
  // For a permanent value both calls return false, as there is no count to change.
  EXPECT_FALSE(mmdb::retain(store, members[0].key));  // made by makeString: permanent
  EXPECT_FALSE(mmdb::release(store, members[0].value));

  const DatabaseValue map = mmdb::makeCountedMap(store, members);
  EXPECT_EQ(mmdb::liveValueCount(store), permanentOnes + 1);
  EXPECT_EQ(mmdb::makeCountedMap(store, members), map);  // a second reference
  EXPECT_TRUE(mmdb::retain(store, map));                 // a third
  // Three references are held: two from makeCountedMap and one from retain. After two releases the
  // map must still be readable; the third reclaims it.
  EXPECT_TRUE(mmdb::release(store, map));
  EXPECT_TRUE(mmdb::release(store, map));
  EXPECT_EQ(mmdb::liveValueCount(store), permanentOnes + 1);
  EXPECT_EQ(store.mapEntries(map).size(), 1u);
  EXPECT_TRUE(mmdb::release(store, map));
  EXPECT_EQ(mmdb::liveValueCount(store), permanentOnes);

  // A counted map made again through makeMap is the caller's for good.
  const DatabaseValue counted = mmdb::makeCountedMap(store, members);
  // makeMap finds the counted map under the same id and turns it permanent, so the release that
  // follows changes nothing.
  EXPECT_EQ(store.makeMap(members), counted);
  EXPECT_FALSE(mmdb::release(store, counted));
  EXPECT_EQ(mmdb::liveValueCount(store), permanentOnes + 1);
  EXPECT_EQ(mmdb::makeCountedMap(store, members),
            counted);  // permanent, so no reference to give back
}

// releaseUnlessLast drops references only while another remains, so that it never reclaims.
TEST(ValueStore, ReleaseUnlessLastKeepsTheLastReference) {
  // The result tells whether the caller is done with its reference: true when it was dropped or
  // the value is permanent, false when it is the last one and still the caller's to release.
  ValueStore store;
  std::vector<MapEntry> members{entry(store, "a", store.makeUint16(1))};
  EXPECT_TRUE(mmdb::releaseUnlessLast(store, members[0].key));  // permanent: nothing to drop
  const DatabaseValue map = mmdb::makeCountedMap(store, members);
  mmdb::retain(store, map);
  const size_t live = mmdb::liveValueCount(store);
  EXPECT_TRUE(mmdb::releaseUnlessLast(store, map));
  // Asked twice, because a refusal must leave the count as it was. The plain release below then
  // still finds one reference to drop.
  EXPECT_FALSE(mmdb::releaseUnlessLast(store, map));
  EXPECT_FALSE(mmdb::releaseUnlessLast(store, map));
  EXPECT_EQ(mmdb::liveValueCount(store), live);
  EXPECT_TRUE(mmdb::release(store, map));
  EXPECT_EQ(mmdb::liveValueCount(store), live - 1);
}

// A map holds a reference to each counted member, so reclaiming the outer map must release the
// inner one in turn.
TEST(ValueStore, ReclaimingAMapReleasesItsMembers) {
  ValueStore store;
  std::vector<MapEntry> innerMembers{entry(store, "x", store.makeUint16(1))};
  const size_t permanentOnes = mmdb::liveValueCount(store) + 1;  // with the "in" key made below
  const DatabaseValue inner = mmdb::makeCountedMap(store, innerMembers);
  std::vector<MapEntry> outerMembers{entry(store, "in", inner)};
  const DatabaseValue outer = mmdb::makeCountedMap(store, outerMembers);
  // The inner map had two references, the test's and the outer map's. Only the second is left, so
  // releasing the outer map takes both maps away.
  mmdb::release(store, inner);  // the outer map still holds it
  EXPECT_EQ(mmdb::liveValueCount(store), permanentOnes + 2);
  EXPECT_EQ(store.mapEntries(store.mapEntries(outer)[0].value).size(), 1u);
  mmdb::release(store, outer);
  EXPECT_EQ(mmdb::liveValueCount(store), permanentOnes);

  // A permanent map keeps its counted members for good.
  const DatabaseValue member = mmdb::makeCountedMap(store, innerMembers);
  std::vector<MapEntry> holderMembers{entry(store, "in", member)};
  const DatabaseValue holder = store.makeMap(holderMembers);
  // The permanent holder is never reclaimed, so its reference to the member never ends. The two
  // values above the base are the member and the holder.
  mmdb::release(store, member);
  EXPECT_EQ(mmdb::liveValueCount(store), permanentOnes + 2);
  EXPECT_EQ(store.mapEntries(holder)[0].value, member);
  EXPECT_EQ(store.mapEntries(member).size(), 1u);
}

TEST(ValueStore, ReclaimedIdsAndStorageAreReused) {
  ValueStore store;
  auto members = [&](uint16_t first, uint16_t second) {
    return std::vector<MapEntry>{entry(store, "a", store.makeUint16(first)),
                                 entry(store, "b", store.makeUint16(second))};
  };
  std::vector<MapEntry> oneMembers = members(1, 2);
  std::vector<MapEntry> otherMembers = members(3, 4);
  const DatabaseValue one = mmdb::makeCountedMap(store, oneMembers);
  // Address and id bound are noted before the release, to show afterwards that the next map took
  // over both the entry storage and the id. Both maps have two entries, so the storage fits.
  const MapEntry* storage = store.mapEntries(one).data();
  const size_t idBound = mmdb::valueCount(store);
  mmdb::release(store, one);

  const DatabaseValue other = mmdb::makeCountedMap(store, otherMembers);
  EXPECT_EQ(other, one);
  EXPECT_EQ(store.mapEntries(other).data(), storage);
  EXPECT_EQ(mmdb::valueCount(store), idBound);
  EXPECT_EQ(store.unsignedValue(store.mapEntries(other)[0].value), 3u);
  // The reclaimed map is gone from its table: made again, it is a new value, not the one that
  // took its place.
  const DatabaseValue oneAgain = store.makeMap(oneMembers);
  // The old contents were last known under an id that now belongs to another map. A stale table
  // entry would lead this lookup to that map, so both contents are checked as well.
  EXPECT_NE(oneAgain, other);
  EXPECT_EQ(store.unsignedValue(store.mapEntries(oneAgain)[0].value), 1u);
  EXPECT_EQ(store.unsignedValue(store.mapEntries(other)[0].value), 3u);

  // Making and reclaiming over and over takes no new ids.
  std::vector<std::vector<MapEntry>> changing;
  // All members are made before the bound is read, because their numbers are permanent and take
  // ids of their own. Inside the loop only maps come and go.
  for (uint16_t i = 0; i < 1000; ++i) changing.push_back(members(i, 7));
  mmdb::release(store, other);
  const size_t bound = mmdb::valueCount(store);
  for (std::vector<MapEntry>& next : changing)
    mmdb::release(store, mmdb::makeCountedMap(store, next));
  EXPECT_EQ(mmdb::valueCount(store), bound);
  // valueCount still includes ids that are free for reuse and liveValueCount does not, so the one
  // free id is the whole difference.
  EXPECT_EQ(mmdb::liveValueCount(store), bound - 1);  // the id `other` had is free again
}

// Maps come and go in a large table in random order: every lookup must still find each live map
// and nothing else, whatever moved when a slot in its probe run was freed.
TEST(ValueStore, TablesStayExactAsCountedMapsComeAndGo) {
  ValueStore store;
  constexpr uint32_t kMaps = 5000;
  const DatabaseValue key = store.makeString("k");
  std::vector<DatabaseValue> numbers;
  for (uint32_t i = 0; i < kMaps; ++i) numbers.push_back(store.makeUint32(i));
  // Each call gives the caller one reference, also when the map exists already. The maps share one
  // key and differ only in the number.
  auto make = [&](uint32_t i) {
    std::vector<MapEntry> members{{key, numbers[i]}};
    return mmdb::makeCountedMap(store, members);
  };
  std::vector<DatabaseValue> maps(kMaps);
  std::vector<bool> live(kMaps, false);
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(3);
  for (int round = 0; round < 4; ++round) {
    // Only maps released in the round before are made again, so every map enters the shuffle live
    // and with one reference.
    for (uint32_t i = 0; i < kMaps; ++i) {
      if (!live[i]) {
        maps[i] = make(i);
        live[i] = true;
      }
    }
    std::vector<uint32_t> order(kMaps);
    for (uint32_t i = 0; i < kMaps; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    // Of 5000 maps 3333 are released, which leaves 1667 live among many freed slots.
    for (uint32_t i = 0; i < kMaps * 2 / 3; ++i) {
      mmdb::release(store, maps[order[i]]);
      live[order[i]] = false;
    }
    size_t liveMaps = 0;
    for (uint32_t i = 0; i < kMaps; ++i) {
      if (!live[i]) continue;
      ++liveMaps;
      // If the lookup missed a live map, a second one would be made under another id. A hit adds a
      // reference, which the next line gives back, so that one release is enough to reclaim the
      // map in a later round.
      ASSERT_EQ(make(i), maps[i]) << i;
      mmdb::release(store, maps[i]);
      ASSERT_EQ(store.mapEntries(maps[i])[0].value, numbers[i]);
    }
    // With 1667 live maps this is 2 + 5000 + 1667 = 6669. A map that was left behind or reclaimed
    // too early would change the sum.
    EXPECT_EQ(mmdb::liveValueCount(store), 2 + kMaps + liveMaps);  // empty, key, numbers, maps
  }
}

}  // namespace
}  // namespace mmdb
