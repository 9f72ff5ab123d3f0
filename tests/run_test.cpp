// The run in process: the failure messages with their context, entry order and duplicate members.
#include "mmdb_writer/run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using test_support::runOn;

struct FailureCase {
  const char* input;
  const char* message;
};

TEST(Run, FailuresCarryTheirContext) {
  const FailureCase cases[] = {
      {"", "invalid JSON: EOF"},
      {"{\"1.2.3.4\": {\"a\": [1, 2}", "invalid JSON: invalid character '}' after array element"},
      {"\"text\"", "invalid JSON: cannot store JSON string as the expected object of records"},
      {"12", "invalid JSON: cannot store JSON number as the expected object of records"},
      {"true", "invalid JSON: cannot store JSON bool as the expected object of records"},
      {"{\"localhost\": {}}", "invalid IP/CIDR \"localhost\": not a valid IP address or CIDR"},
      {"{\"1.2.3.4\\n\": {}}", "invalid IP/CIDR \"1.2.3.4\\n\": not a valid IP address or CIDR"},
      {"{\"1.2.3.4\": {\"a\": {\"b\": 1e309}}}",
       "invalid record for \"1.2.3.4\": a: b: invalid number \"1e309\""},
      {"{\"1.2.3.4\": {\"a\": [[[-2147483649]]]}}",
       "invalid record for \"1.2.3.4\": a: integer \"-2147483649\" is below the supported signed "
       "32-bit range"},
      {"{\"1.2.3.4\": {\"\": -1e999}}",
       "invalid record for \"1.2.3.4\": : invalid number \"-1e999\""},
      {"{\"1.2.3.4\": {\"list\": [1, null]}}",
       "invalid record for \"1.2.3.4\": list: null is not supported as an array element"},
      {"{\"1.2.3.4\": [1]}",
       "inserting \"1.2.3.4\": cannot merge an array into the existing value: the top-level merge "
       "works only when both values are maps"},
      {"{\"::/0\": 5}",
       "inserting \"::/0\": cannot merge a uint16 into the existing value: the top-level merge "
       "works "
       "only when both values are maps"},
  };
  for (const FailureCase& c : cases) {
    test_support::RunOutcome outcome = runOn(c.input);
    EXPECT_FALSE(outcome.status.ok()) << c.input;
    EXPECT_EQ(outcome.status.message(), c.message) << c.input;
    EXPECT_TRUE(outcome.output.empty()) << c.input;
  }
}

TEST(Run, TheLaterOfRepeatedEntriesIsTheOnlyOneConverted) {
  // The first record would fail conversion; it is replaced before anything looks at it.
  test_support::RunOutcome outcome = runOn(R"({"1.2.3.4": {"n": 1e999}, "1.2.3.4": {"n": 1}})");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  test_support::ReaderDatabase database(outcome.output);
  EXPECT_EQ(database.lookup("1.2.3.4").value_or(""), R"({"n":u16:1})");
}

TEST(Run, LaterEntriesWinWhereOverlappingEntriesSetTheSameMember) {
  // Entries are taken in document order; a repeated name counts where it occurs last.
  test_support::RunOutcome outcome = runOn(
      R"({"10.0.0.0/8": {"a": 1}, "10.1.0.0/16": {"a": 2}, "10.2.0.0/16": {"a": 3}, "10.0.0.0/8": {"a": 4}})");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  test_support::ReaderDatabase database(outcome.output);
  EXPECT_EQ(database.lookup("10.1.0.1").value_or(""), R"({"a":u16:4})");
  EXPECT_EQ(database.lookup("10.2.0.1").value_or(""), R"({"a":u16:4})");

  outcome = runOn(R"({"10.1.0.0/16": {"a": 2}, "10.0.0.0/8": {"a": 1}})");
  ASSERT_TRUE(outcome.status.ok());
  test_support::ReaderDatabase reversed(outcome.output);
  EXPECT_EQ(reversed.lookup("10.1.0.1").value_or(""), R"({"a":u16:1})");
}

// Zeroes the four bytes of the build epoch: the uint64 (04 02 and four bytes) after its key.
void maskBuildEpoch(std::vector<uint8_t>& file) {
  const std::string key = "build_epoch";
  auto at = std::search(file.begin(), file.end(), key.begin(), key.end());
  ASSERT_NE(at, file.end());
  std::fill(at + static_cast<long>(key.size()) + 2, at + static_cast<long>(key.size()) + 6, 0);
}

TEST(Run, SameInputGivesTheSameFileApartFromTheBuildEpoch) {
  const char* input = R"({"10.0.0.0/8": {"a": 1, "b": [1.5, "x"]}, "10.1.0.0/16": {"a": 2},
                          "2001:db8::/32": {"c": {"d": true}}})";
  std::vector<uint8_t> first = runOn(input).output;
  std::vector<uint8_t> second = runOn(input).output;
  ASSERT_EQ(first.size(), second.size());
  maskBuildEpoch(first);
  maskBuildEpoch(second);
  EXPECT_EQ(first, second);
}

// Networks /0 to /128 around random addresses, network /k with {"d<k>": address number}: merges
// replace the values of whole subtrees again and again. The file must be the one written from the
// final records given directly, network by network, and the reader must find them.
TEST(Run, HeavyMergingWritesTheFileOfTheFinalRecords) {
  using Address = std::array<uint8_t, 16>;
  constexpr int kAddresses = 16;
  std::mt19937 random(11);
  std::vector<Address> addresses(kAddresses);
  for (Address& address : addresses) {
    for (uint8_t& byte : address) byte = static_cast<uint8_t>(random());
  }
  auto bit = [](const Address& address, int index) {
    return (address[static_cast<size_t>(index) >> 3] >> (7 - (index & 7))) & 1;
  };
  auto network = [](Address address, int prefix) {
    for (int index = prefix; index < 128; ++index) {
      address[static_cast<size_t>(index) >> 3] &= static_cast<uint8_t>(~(0x80 >> (index & 7)));
    }
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix);
  };

  std::string heavy = "{";
  for (int a = 0; a < kAddresses; ++a) {
    for (int prefix = 0; prefix <= 128; ++prefix) {
      heavy += (heavy.size() > 1 ? ",\"" : "\"") + network(addresses[a], prefix) + "\":{\"d" +
               std::to_string(prefix) + "\":" + std::to_string(a) + "}";
    }
  }
  heavy += "}";

  // The final records: every region off the addresses' paths, and each address's /128, holds
  // d<k> of the last address whose /k network contains it.
  struct Region {
    Address address;
    int prefix;
    std::string json;      // the record as input
    std::string rendered;  // as the reader renders it: members in key byte order
  };
  std::vector<Region> regions;
  auto addRegion = [&](const Address& address, int prefix) {
    std::vector<std::pair<std::string, int>> members;
    for (int k = 0; k <= prefix; ++k) {
      for (int b = kAddresses - 1; b >= 0; --b) {
        int shared = 0;
        while (shared < k && bit(address, shared) == bit(addresses[b], shared)) ++shared;
        if (shared == k) {
          members.emplace_back("d" + std::to_string(k), b);
          break;
        }
      }
    }
    std::sort(members.begin(), members.end());
    Region region{address, prefix, "{", "{"};
    for (const auto& [name, number] : members) {
      const char* separator = region.json.size() > 1 ? "," : "";
      region.json += separator + ("\"" + name + "\":" + std::to_string(number));
      region.rendered += separator + ("\"" + name + "\":u16:" + std::to_string(number));
    }
    region.json += "}";
    region.rendered += "}";
    regions.push_back(std::move(region));
  };
  std::function<void(const Address&, int, const std::vector<int>&)> split =
      [&](const Address& prefixBits, int depth, const std::vector<int>& inside) {
        if (depth == 128) {
          addRegion(prefixBits, 128);
          return;
        }
        for (int side = 0; side < 2; ++side) {
          Address half = prefixBits;
          if (side == 1)
            half[static_cast<size_t>(depth) >> 3] |= static_cast<uint8_t>(0x80 >> (depth & 7));
          std::vector<int> below;
          for (int a : inside) {
            if (bit(addresses[a], depth) == side) below.push_back(a);
          }
          if (below.empty()) {
            addRegion(half, depth + 1);
          } else {
            split(half, depth + 1, below);
          }
        }
      };
  std::vector<int> all(kAddresses);
  for (int a = 0; a < kAddresses; ++a) all[a] = a;
  split(Address{}, 0, all);
  std::string flat = "{";
  for (const Region& region : regions) {
    flat += (flat.size() > 1 ? ",\"" : "\"") + network(region.address, region.prefix) +
            "\":" + region.json;
  }
  flat += "}";

  test_support::RunOutcome merged = runOn(heavy);
  ASSERT_TRUE(merged.status.ok()) << merged.status.message();
  test_support::RunOutcome direct = runOn(flat);
  ASSERT_TRUE(direct.status.ok()) << direct.status.message();
  test_support::ReaderDatabase database(merged.output);
  ASSERT_TRUE(database.opened()) << database.openError();
  for (const Region& region : regions) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, region.address.data(), text, sizeof text);
    ASSERT_EQ(database.lookup(text).value_or("(nothing)"), region.rendered) << text;
  }
  maskBuildEpoch(merged.output);
  maskBuildEpoch(direct.output);
  EXPECT_EQ(merged.output, direct.output);
}

TEST(Run, RecordsNestedTenThousandLevelsDeepConvert) {
  std::string deep = "{\"::/0\": ";
  for (int i = 1; i < 10000; ++i) deep += "{\"k\": ";
  deep += "1";
  for (int i = 1; i < 10000; ++i) deep += "}";
  deep += "}";
  test_support::RunOutcome outcome = runOn(deep);
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();

  std::string arrays = "{\"::/0\": {\"k\": ";
  for (int i = 2; i < 10000; ++i) arrays += "[";
  for (int i = 2; i < 10000; ++i) arrays += "]";
  arrays += "}}";
  outcome = runOn(arrays);
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
}

}  // namespace

namespace {

TEST(Run, KeysWithControlCharactersAndInvalidUtf8AreQuotedInMessages) {
  // Control characters reach a key only through escapes; raw ones are syntax errors.
  for (int c = 0; c < 0x20; ++c) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
    test_support::RunOutcome outcome = runOn("{\"1.2.3.4" + std::string(escaped) + "\": {}}");
    std::string shown;
    switch (c) {
      case '\a':
        shown = "\\a";
        break;
      case '\b':
        shown = "\\b";
        break;
      case '\f':
        shown = "\\f";
        break;
      case '\n':
        shown = "\\n";
        break;
      case '\r':
        shown = "\\r";
        break;
      case '\t':
        shown = "\\t";
        break;
      case '\v':
        shown = "\\v";
        break;
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        shown = hex;
      }
    }
    EXPECT_EQ(outcome.status.message(),
              "invalid IP/CIDR \"1.2.3.4" + shown + "\": not a valid IP address or CIDR")
        << c;
    std::string raw = "{\"1.2.3.4" + std::string(1, static_cast<char>(c)) + "\": {}}";
    EXPECT_EQ(runOn(raw).status.message().rfind("invalid JSON: invalid character ", 0), 0u) << c;
  }
  // Bytes that are not UTF-8 arrive as U+FFFD, which prints as itself; DEL as \x7f.
  EXPECT_EQ(runOn("{\"a\xff\x7f\": {}}").status.message(),
            "invalid IP/CIDR \"a\xEF\xBF\xBD\\x7f\": not a valid IP address or CIDR");
}

TEST(Run, ControlCharactersAndInvalidUtf8InValuesAreStored) {
  test_support::RunOutcome outcome =
      runOn("{\"::/0\": {\"s\": \"\\u0000\\u001f\\t\xC0\x80\xED\xA0\x80\\ud800\"}}");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  test_support::ReaderDatabase database(outcome.output);
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(database.lookup("::1").value_or(""),
            "{\"s\":\"" + std::string("\0\x1f\t", 3) + replacement + replacement + replacement +
                replacement + replacement + replacement + "\"}");
}

TEST(Run, SizeFieldBoundsAreCheckedOnInsertion) {
  auto withString = [](size_t length) {
    return "{\"::/0\": {\"s\": \"" + std::string(length, 'x') + "\"}}";
  };
  EXPECT_TRUE(runOn(withString(16843036)).status.ok());
  EXPECT_EQ(runOn(withString(16843037)).status.message(),
            "inserting \"::/0\": cannot store 16843037 bytes; max size is 16843036");

  auto withArray = [](size_t elements) {
    std::string json = "{\"::/0\": {\"list\": [";
    for (size_t i = 0; i < elements; ++i) json += i ? ",1" : "1";
    return json + "]}}";
  };
  EXPECT_TRUE(runOn(withArray(16843036)).status.ok());
  EXPECT_EQ(runOn(withArray(16843037)).status.message(),
            "inserting \"::/0\": cannot store 16843037 bytes; max size is 16843036");
}

}  // namespace
