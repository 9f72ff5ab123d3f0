// End-to-end: the program's output opened with libmaxminddb, every looked-up value checked.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using test_support::ReaderDatabase;
using test_support::runOn;

// One address and the text its record must render as. Numbers in that text carry their stored
// type, as in u16:1 or d:1.5, so a value kept under the wrong type fails even when it is
// numerically equal.
struct Lookup {
  const char* address;
  const char* expected;  // nullptr: no data for the address
};

// Builds a database from the JSON once and checks all addresses against it. A failed ASSERT
// returns from this helper only, so a calling test would run on past it; failed lookups are
// reported one by one and the loop goes on.
void expectLookups(const std::string& json, std::initializer_list<Lookup> lookups) {
  test_support::RunOutcome outcome = runOn(json);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  ReaderDatabase database(outcome.output);
  ASSERT_TRUE(database.opened()) << database.openError();
  for (const Lookup& lookup : lookups) {
    std::optional<std::string> got = database.lookup(lookup.address);
    if (lookup.expected == nullptr) {
      // The streamed part is evaluated only when the expectation fails, that is when got holds a
      // value, so the dereference never meets an empty optional.
      EXPECT_FALSE(got.has_value()) << lookup.address << " holds " << *got;
    } else {
      EXPECT_EQ(got.value_or("(nothing)"), lookup.expected) << lookup.address;
    }
  }
}

TEST(ReaderIntegration, EmptyDatabaseOpensWithItsMetadata) {
  for (const char* input : {"{}", "null", " {} trailing"}) {
    test_support::RunOutcome outcome = runOn(input);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
    EXPECT_EQ(outcome.output.size(), 225u);
    ReaderDatabase database(outcome.output);
    ASSERT_TRUE(database.opened()) << database.openError();
    EXPECT_EQ(database.nodeCount(), 1u);
    EXPECT_EQ(database.recordSize(), 28);
    EXPECT_EQ(database.ipVersion(), 6);
    EXPECT_EQ(database.databaseType(), "IP Classification");
    // Only a lower bound is checked, so the value may differ between runs.
    EXPECT_GT(database.buildEpoch(), 1700000000u);
    EXPECT_FALSE(database.lookup("1.2.3.4").has_value());
    EXPECT_FALSE(database.lookup("2001:db8::1").has_value());
  }
}

TEST(ReaderIntegration, Ipv4LivesUnderTheFirst96BitsAndMappedKeysApart) {
  expectLookups(R"({"1.2.3.0/24": {"v": "ipv4"},
                    "::ffff:1.2.3.0/120": {"v": "mapped"},
                    "::ffff:5.6.7.8": {"v": "mapped single"},
                    "0.0.0.1": {"w": 1}})",
                {{"1.2.3.4", R"({"v":"ipv4"})"},
                 {"::1.2.3.4", R"({"v":"ipv4"})"},
                 {"::ffff:1.2.3.4", R"({"v":"mapped"})"},
                 {"5.6.7.8", R"({"v":"mapped single"})"},
                 {"::ffff:5.6.7.8", nullptr},
                 {"::1", R"({"w":u16:1})"},
                 {"1.2.4.0", nullptr}});
}

TEST(ReaderIntegration, OverlappingEntriesMergeTopLevelMembers) {
  expectLookups(
      R"({"10.0.0.0/8": {"a": 1, "geo": {"country": "X", "city": "Y"}},
                    "10.1.0.0/16": {"b": 2},
                    "10.1.2.0/24": {"a": 3, "geo": {"country": "Z"}},
                    "::/0": {"everywhere": true}})",
      {{"10.200.0.1", R"({"a":u16:1,"everywhere":true,"geo":{"city":"Y","country":"X"}})"},
       {"10.1.9.9", R"({"a":u16:1,"b":u16:2,"everywhere":true,"geo":{"city":"Y","country":"X"}})"},
       {"10.1.2.3", R"({"a":u16:3,"b":u16:2,"everywhere":true,"geo":{"country":"Z"}})"},
       {"11.0.0.1", R"({"everywhere":true})"},
       {"2001:db8::1", R"({"everywhere":true})"}});
}

// Integers take the type their size needs: 65535 is u16, 65536 is u32, and one past the signed
// 64-bit maximum becomes a double. A fraction or exponent makes a double, so -0 is u16 0 while
// -0.0 keeps its sign. Null members vanish at both levels, but empty maps and arrays stay.
TEST(ReaderIntegration, EveryNumberKindAndNestedValues) {
  expectLookups(
      R"({"2001:db8::/32": {
            "u16": 65535, "u32": 65536, "u64": 9223372036854775807, "i32": -2147483648,
            "zero": -0, "d": 1.5, "big": 9223372036854775808, "negzero": -0.0, "exp": 1e2,
            "t": true, "f": false, "s": "日本", "empty": {}, "list": [[], [1, [2]], {"k": "v"}],
            "gone": null, "nested": {"gone": null, "kept": 1}}})",
      {{"2001:db8::1",
        R"({"big":d:9.2233720368547758e+18,"d":d:1.5,"empty":{},"exp":d:100,"f":false,)"
        R"("i32":i32:-2147483648,"list":[[],[u16:1,[u16:2]],{"k":"v"}],"negzero":d:-0,)"
        R"("nested":{"kept":u16:1},"s":"日本","t":true,"u16":u16:65535,"u32":u32:65536,)"
        R"("u64":u64:9223372036854775807,"zero":u16:0})"}});
}

TEST(ReaderIntegration, SharedAndPointerCompressedValues) {
  // Many networks with the same long members: later values reuse earlier keys and strings through
  // pointers, and identical values are stored once.
  std::string json = "{";
  for (int i = 0; i < 300; ++i) {
    if (i) json += ",";
    json += "\"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\":";
    json += R"({"autonomous_system_organization": "A Rather Long Organisation Name",)";
    json += R"("autonomous_system_number": )" + std::to_string(64500 + i % 7) + "}";
  }
  json += "}";
  test_support::RunOutcome outcome = runOn(json);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  ReaderDatabase database(outcome.output);
  ASSERT_TRUE(database.opened()) << database.openError();
  // Steps of 37 reach all seven record values, since 37 % 7 is 2, and the last two samples, 259
  // and 296, lie in 10.1.
  for (int i = 0; i < 300; i += 37) {
    std::string address = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".9";
    EXPECT_EQ(database.lookup(address).value_or(""),
              R"({"autonomous_system_number":u16:)" + std::to_string(64500 + i % 7) +
                  R"(,"autonomous_system_organization":"A Rather Long Organisation Name"})");
    // 96 leading bits plus the /24. Sibling networks hold different numbers, so no equal pair
    // could be joined into a shorter prefix.
    EXPECT_EQ(database.netmask(address), 120);
  }
  // Seven distinct values; without sharing the data section alone would exceed 300 * 60 bytes.
  EXPECT_LT(outcome.output.size(), 300u * 7 * 8 + 2000);
}

}  // namespace
