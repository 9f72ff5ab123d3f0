// The run in process: the failure messages with their context, entry order and duplicate members.
#include "mmdb_writer/run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "test_support.h"

namespace {

using test_support::runOn;

struct FailureCase {
  const char* input;
  mmdb_writer::ErrorCode code;
  const char* message;
};

TEST(Run, FailuresCarryTheirContext) {
  const FailureCase cases[] = {
      {"", json::ErrorCode::kInvalidJSON, "invalid JSON: EOF"},
      {"{\"1.2.3.4\": {\"a\": [1, 2}", json::ErrorCode::kInvalidJSON,
       "invalid JSON: invalid character '}' after array element"},
      {"\"text\"", json::ErrorCode::kInvalidJSON,
       "invalid JSON: cannot store JSON string as the expected object of records"},
      {"12", json::ErrorCode::kInvalidJSON,
       "invalid JSON: cannot store JSON number as the expected object of records"},
      {"true", json::ErrorCode::kInvalidJSON,
       "invalid JSON: cannot store JSON bool as the expected object of records"},
      {"{\"localhost\": {}}", mmdb_writer::ErrorCode::kInvalidNetwork,
       "invalid IP/CIDR \"localhost\": not a valid IP address or CIDR"},
      {"{\"1.2.3.4\\n\": {}}", mmdb_writer::ErrorCode::kInvalidNetwork,
       "invalid IP/CIDR \"1.2.3.4\\n\": not a valid IP address or CIDR"},
      {"{\"1.2.3.4\": {\"a\": {\"b\": 1e309}}}", mmdb::ErrorCode::kInvalidRecord,
       "invalid record for \"1.2.3.4\": a: b: invalid number \"1e309\""},
      {"{\"1.2.3.4\": {\"a\": [[[-2147483649]]]}}", mmdb::ErrorCode::kInvalidRecord,
       "invalid record for \"1.2.3.4\": a: integer \"-2147483649\" is below the supported signed "
       "32-bit range"},
      {"{\"1.2.3.4\": {\"\": -1e999}}", mmdb::ErrorCode::kInvalidRecord,
       "invalid record for \"1.2.3.4\": : invalid number \"-1e999\""},
      {"{\"1.2.3.4\": {\"list\": [1, null]}}", mmdb::ErrorCode::kInvalidRecord,
       "invalid record for \"1.2.3.4\": list: null is not supported as an array element"},
      {"{\"1.2.3.4\": [1]}", mmdb::ErrorCode::kMergeFailed,
       "inserting \"1.2.3.4\": cannot merge an array into the existing value: the top-level merge "
       "works only when both values are maps"},
      {"{\"::/0\": 5}", mmdb::ErrorCode::kMergeFailed,
       "inserting \"::/0\": cannot merge a uint16 into the existing value: the top-level merge "
       "works "
       "only when both values are maps"},
  };
  for (const FailureCase& c : cases) {
    test_support::RunOutcome outcome = runOn(c.input);
    EXPECT_FALSE(outcome.status.ok()) << c.input;
    EXPECT_EQ(outcome.status.code(), c.code) << c.input;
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

// Top-level members are converted as they arrive, but what counts is decided at the end: a repeated
// name counts at its last occurrence, with that occurrence's value and nothing of the earlier ones;
// a syntax error anywhere beats every failing entry; otherwise the first failing entry that
// survives, in the order of the surviving entries.
TEST(Run, RepeatedTopLevelNamesAndPendingFailures) {
  struct Case {
    std::string input;
    const char* message;  // nullptr: the run succeeds and 1.2.3.4 holds `record`
    const char* record;
  };
  std::string manyFailing = "{";
  std::string manyRepaired;
  for (int i = 0; i < 3000; ++i) {
    const std::string name =
        "\"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\"";
    manyFailing += name + ": {\"n\": 1e999}, ";
    manyRepaired += ", " + name + ": {\"n\": " + std::to_string(i) + "}";
  }
  const Case cases[] = {
      // The earlier entry's key fails; its name counts only where it occurs last.
      {R"({"bad": {}, "1.2.3.4": {"n": 1e999}, "bad": {}})",
       R"(invalid record for "1.2.3.4": n: invalid number "1e999")", nullptr},
      {R"({"1.2.3.4": {"n": 1}, "bad": 1, "1.2.3.5": [null], "bad": 2})",
       R"(invalid record for "1.2.3.5": null is not supported as an array element)", nullptr},
      // The earlier entry's record fails to convert, or would fail to merge into the tree.
      {R"({"1.2.3.4": {"n": 1e999}, "1.2.3.4": {"n": 2}})", nullptr, R"({"n":u16:2})"},
      {R"({"1.2.3.4": [null], "1.2.3.4": {"n": 2}})", nullptr, R"({"n":u16:2})"},
      {R"({"1.2.3.4": 5, "0.0.0.0/0": {"a": 1}, "1.2.3.4": {"n": 2}})", nullptr,
       R"({"a":u16:1,"n":u16:2})"},
      {R"({"::/0": 5, "::/0": {"a": 1}, "1.2.3.4": {"n": 2}})", nullptr,
       R"({"a":u16:1,"n":u16:2})"},
      // Only the value of the last occurrence reaches the file.
      {R"({"1.2.3.4": {"old": 1}, "1.2.3.4": {"n": 3}})", nullptr, R"({"n":u16:3})"},
      // Names compare decoded; a different text of the same network is another name.
      {R"({"1.2.3.4": {"n": 1e999}, "1.2.3.\u0034": {"n": 4}})", nullptr, R"({"n":u16:4})"},
      {R"({"1.2.3.4/32": {"n": 1e999}, "1.2.3.4": {"n": 4}})",
       R"(invalid record for "1.2.3.4/32": n: invalid number "1e999")", nullptr},
      {R"({"2001:db8::/32": {"n": 1e999}, "1.2.3.4": {"n": 1}, "2001:db8::/32": {"n": 7}})",
       nullptr, R"({"n":u16:1})"},
      {R"({"2001:db8::/32": {"n": 1e999}, "1.2.3.4": {"n": 1}, "2001:db8:0::/32": {"n": 7}})",
       R"(invalid record for "2001:db8::/32": n: invalid number "1e999")", nullptr},
      // Networks in increasing order need no search for repeats; a repeat breaks that order,
      // even one between members of the other family, and so does another text of the same
      // network, which is no repeat.
      {R"({"1.2.3.4": {"n": 1e999}, "2001:db8::/32": {"n": 1}, "1.2.3.4": {"n": 8}})", nullptr,
       R"({"n":u16:8})"},
      {R"({"1.2.3.0/24": {"n": 1e999}, "1.2.3.4/24": {"n": 4}})",
       R"(invalid record for "1.2.3.0/24": n: invalid number "1e999")", nullptr},
      {R"({"1.2.3.0/24": {"n": 1}, "1.2.3.4": {"n": 1e999}, "1.2.3.0/24": {"n": 2}})",
       R"(invalid record for "1.2.3.4": n: invalid number "1e999")", nullptr},
      // A syntax error or the end of input after failing entries is the error.
      {R"({"bad": {}, "1.2.3.4": {"n": 1e999}, "1.2.3.5": 5, "x": 1])",
       "invalid JSON: invalid character ']' after object key:value pair", nullptr},
      {R"({"bad": {}, "1.2.3.4": {"n": 1e999}, "1.2.3.5": {"n": 1})",
       "invalid JSON: unexpected EOF", nullptr},
      {R"({"bad": {}, "1.2.3.4": {"n": 1e999}, "1.2.3.5": {"n": 1}, "1.2)",
       "invalid JSON: unexpected EOF", nullptr},
      // Many failing entries, each repaired by a later one of the same name.
      {manyFailing + R"("1.2.3.4": {"n": 5})" + manyRepaired + "}", nullptr, R"({"n":u16:5})"},
      {manyFailing + R"("1.2.3.4": {"n": 5})" + manyRepaired.substr(0, manyRepaired.rfind(',')) +
           "}",
       R"(invalid record for "10.11.183.0/24": n: invalid number "1e999")", nullptr},
  };
  for (const Case& c : cases) {
    const std::string label = c.input.substr(0, 120);
    test_support::RunOutcome outcome = runOn(c.input);
    if (c.message != nullptr) {
      EXPECT_FALSE(outcome.status.ok()) << label;
      EXPECT_EQ(outcome.status.message(), c.message) << label;
      EXPECT_TRUE(outcome.output.empty()) << label;
      continue;
    }
    ASSERT_TRUE(outcome.status.ok()) << label << ": " << outcome.status.message();
    test_support::ReaderDatabase database(outcome.output);
    EXPECT_EQ(database.lookup("1.2.3.4").value_or(""), c.record) << label;
  }
}

// A document sorted but for a few places: its repeated names are found across its increasing
// runs. Each occurrence k of a host carries member "m<k>" alone, so the record shows exactly
// which occurrences count: the last of each name, where another text of the same network is
// another name whose members stay beside it. The hosts are many more than the names that reading
// remembers, so that most repeats are left to the search at the end. The document is of IPv4
// hosts alone, then of IPv4 and IPv6 hosts in turn, each family sorted within itself; then of
// many sweeps over the IPv4 hosts, each a long run that covers all of them, as a sorted source
// that wraps around.
TEST(Run, RepeatedNamesAcrossTheRunsOfAnAlmostSortedDocument) {
  std::mt19937 random(7);
  enum class Shape { kIPv4, kBothFamilies, kSweeps };
  for (const Shape shape : {Shape::kIPv4, Shape::kBothFamilies, Shape::kSweeps}) {
    const bool bothFamilies = shape == Shape::kBothFamilies;
    const auto text = [&](int host, bool ipv6, bool alternative) {
      const auto hex = [](int group) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%x", group);
        return std::string(digits);
      };
      std::string name =
          ipv6 ? "2001:db8::" + (host < 65536 ? "" : hex(host / 65536) + ":") + hex(host % 65536)
               : "10." + std::to_string(host / 65536) + "." + std::to_string(host / 256 % 256) +
                     "." + std::to_string(host % 256);
      return alternative ? name + (ipv6 ? "/128" : "/32") : name;
    };
    constexpr int kHosts = 1 << 18;
    // By family and host, the last occurrence of each of its names, in the order the names first
    // came.
    std::vector<std::vector<std::pair<std::string, size_t>>> kept[2];
    for (auto& family : kept) family.resize(kHosts);
    std::string input = "{";
    size_t occurrences = 0;
    const auto add = [&](int host, bool ipv6, bool alternative) {
      const std::string name = text(host, ipv6, alternative);
      auto& names = kept[ipv6 ? 1 : 0][static_cast<size_t>(host)];
      auto found = std::find_if(names.begin(), names.end(),
                                [&](const auto& held) { return held.first == name; });
      if (found == names.end()) {
        names.emplace_back(name, occurrences);
      } else {
        found->second = occurrences;
      }
      if (occurrences != 0) input += ",";
      const std::string number = std::to_string(occurrences);
      input += "\"" + name + "\":{\"m" + number + "\":" + number + "}";
      ++occurrences;
    };
    const auto addHost = [&](int host, bool alternative) {
      add(host, false, alternative);
      if (bothFamilies) add(host, true, alternative);
    };
    if (shape == Shape::kSweeps) {
      // Each sweep gives about one host in twelve of the first 2^16: runs of some 5,000 entries.
      for (int sweep = 0; sweep < 36; ++sweep) {
        for (int host = 0; host < (1 << 16); ++host) {
          if (random() % 12 == 0) addHost(host, random() % 4 == 0);
        }
      }
    } else {
      for (int host = 0; host < kHosts; ++host) {
        addHost(host, false);
        // A few places go back to earlier hosts, in order, giving their names again or other
        // texts of them.
        if (host % 50000 == 49999) {
          std::vector<int> earlier(200);
          for (int& picked : earlier) picked = static_cast<int>(random() % (host + 1u));
          std::sort(earlier.begin(), earlier.end());
          earlier.erase(std::unique(earlier.begin(), earlier.end()), earlier.end());
          for (const int picked : earlier) addHost(picked, random() % 4 == 0);
        }
      }
    }
    input += "}";
    // On four threads the runs are merged in ranges of addresses that the threads take in turn.
    test_support::RunOutcome outcome = runOn(input, 4);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
    test_support::ReaderDatabase database(outcome.output);
    size_t repeated = 0;
    for (const bool ipv6 : {false, true}) {
      if (ipv6 && !bothFamilies) continue;
      for (int host = 0; host < kHosts; ++host) {
        const auto& names = kept[ipv6 ? 1 : 0][static_cast<size_t>(host)];
        if (names.empty()) continue;
        const bool once =
            shape != Shape::kSweeps && names.size() == 1 &&
            names[0].second == static_cast<size_t>(host) * (bothFamilies ? 2 : 1) + (ipv6 ? 1 : 0);
        if (once && host % 97 != 0) continue;  // given once: look up a sample of those only
        ++repeated;
        std::vector<std::string> members;
        for (const auto& [name, occurrence] : names) {
          const std::string number = std::to_string(occurrence);
          members.push_back("\"m" + number + "\":" + (occurrence < 65536 ? "u16:" : "u32:") +
                            number);
        }
        std::sort(members.begin(), members.end());
        std::string expected = "{";
        for (size_t i = 0; i < members.size(); ++i) expected += (i != 0 ? "," : "") + members[i];
        expected += "}";
        ASSERT_EQ(database.lookup(text(host, ipv6, false)).value_or(""), expected)
            << text(host, ipv6, false);
      }
    }
    EXPECT_GT(repeated, 1000u);
  }
}

// The input stays open after the value (a pipe whose writer carries on): the run never reads past
// the chunk that completes the value, so it neither waits nor sees what follows.
TEST(Run, NothingAfterTheValueIsRead) {
  class OpenSource final : public json::ByteSource {
   public:
    explicit OpenSource(std::string_view text) : text_(text) {}
    json::Result<size_t> read(char* buffer, size_t capacity) override {
      if (text_.empty()) {
        return json::Status::failure(json::ErrorCode::kReadFailed, "read past the value");
      }
      const size_t count = std::min(text_.size(), std::min<size_t>(capacity, 7));
      std::memcpy(buffer, text_.data(), count);
      text_.remove_prefix(count);
      return count;
    }

   private:
    std::string_view text_;
  };
  for (const char* input : {R"({"1.2.3.4": {"n": 1}, "bad": 1, "bad": {}, "1.2.3.4": {"n": 6}})",
                            R"(  {"1.2.3.4": {"n": 6}}  )", R"({"1.2.3.4": {"n": 6}}})"}) {
    OpenSource source(input);
    test_support::CapturingStream output;
    mmdb_writer::Status status = mmdb_writer::run(source, output);
    if (std::string_view(input).find("bad") != std::string_view::npos) {
      EXPECT_EQ(status.message(), R"(invalid IP/CIDR "bad": not a valid IP address or CIDR)");
      continue;
    }
    ASSERT_TRUE(status.ok()) << input << ": " << status.message();
    test_support::ReaderDatabase database(output.data);
    EXPECT_EQ(database.lookup("1.2.3.4").value_or(""), R"({"n":u16:6})") << input;
  }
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

TEST(Run, SameInputGivesTheSameFileApartFromTheBuildEpoch) {
  const char* input = R"({"10.0.0.0/8": {"a": 1, "b": [1.5, "x"]}, "10.1.0.0/16": {"a": 2},
                          "2001:db8::/32": {"c": {"d": true}}})";

  EXPECT_EQ(test_support::withoutBuildEpoch(runOn(input).output),
            test_support::withoutBuildEpoch(runOn(input).output));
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
  EXPECT_EQ(test_support::withoutBuildEpoch(merged.output),
            test_support::withoutBuildEpoch(direct.output));
}

// Inside a record, as at the top level, the last member of a name is the only one that counts:
// nothing of an earlier member of that name, neither its value nor its failure, reaches the file.
TEST(Run, RepeatedMembersInsideRecordsLeaveNoTraceOfTheEarlierOnes) {
  struct Case {
    const char* record;
    const char* sameAs;  // the record written without the replaced members
  };
  const Case cases[] = {
      {R"({"a": [null], "a": 1})", R"({"a": 1})"},
      {R"({"a": 1e999, "a": 1})", R"({"a": 1})"},
      {R"({"a": {"b": [-3000000000]}, "a": 2})", R"({"a": 2})"},
      {R"({"a": 1, "a": null, "b": 2})", R"({"b": 2})"},
      {R"({"a": null, "a": 1})", R"({"a": 1})"},
      {R"({"a": 1, "a": null})", R"({})"},
      {R"({"x": [{"a": 1, "a": null}]})", R"({"x": [{}]})"},
      // The failure deep inside the earlier member: maps in arrays in maps.
      {R"({"a": {"b": [1, {"c": [[{"d": 1e999}]]}]}, "a": "ok"})", R"({"a": "ok"})"},
      {R"({"a": [[1, [null]]], "b": true, "a": []})", R"({"b": true, "a": []})"},
      // Replaced several times, each earlier one failing in its own way.
      {R"({"a": 1e999, "a": [null], "a": -3000000000, "a": {"b": 1}})", R"({"a": {"b": 1}})"},
      {R"({"a": 1e999, "a": null, "a": 1e999, "a": 7})", R"({"a": 7})"},
      // The repeat one level down hides the failure there, and the outer member stays.
      {R"({"a": {"b": 1e999, "b": 1}})", R"({"a": {"b": 1}})"},
      {R"({"a": [{"b": [null], "b": {"c": null, "c": 2}}]})", R"({"a": [{"b": {"c": 2}}]})"},
      // Names compare after decoding.
      {R"({"\u0061": 1e999, "a": 3})", R"({"a": 3})"},
  };
  for (const Case& c : cases) {
    const std::string prefix = R"({"1.2.3.4": )";
    test_support::RunOutcome outcome = runOn(prefix + c.record + "}");
    ASSERT_TRUE(outcome.status.ok()) << c.record << ": " << outcome.status.message();
    test_support::RunOutcome expected = runOn(prefix + c.sameAs + "}");
    ASSERT_TRUE(expected.status.ok()) << c.sameAs;
    EXPECT_EQ(test_support::withoutBuildEpoch(outcome.output),
              test_support::withoutBuildEpoch(expected.output))
        << c.record;
  }
}

TEST(Run, ARecordTooDeepForReadersIsHiddenByALaterMemberOfItsName) {
  // Deeper than readers decode, in maps and in arrays, with more members after the cut.
  std::string tooDeep;
  for (int i = 0; i < 300; ++i) tooDeep += R"({"m": [)";
  tooDeep += R"({"x": 1, "y": [2]})";
  for (int i = 0; i < 300; ++i) tooDeep += R"(, 3], "n": 4})";
  test_support::RunOutcome outcome =
      runOn(R"({"1.2.3.4": {"a": )" + tooDeep + R"(, "b": 1, "a": 2}})");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  EXPECT_EQ(test_support::withoutBuildEpoch(outcome.output),
            test_support::withoutBuildEpoch(runOn(R"({"1.2.3.4": {"b": 1, "a": 2}})").output));
  outcome = runOn(R"({"1.2.3.4": {"a": 2, "a": )" + tooDeep + "}}");
  EXPECT_EQ(outcome.status.message().substr(0, 36), R"(invalid record for "1.2.3.4": a: m: )");
  EXPECT_TRUE(outcome.status.message().ends_with(
      ": nested more than 512 levels deep; MMDB readers refuse deeper data"));
}

TEST(Run, FailuresOfTheLastMembersOfANameStillCount) {
  const FailureCase cases[] = {
      // The last occurrence fails after good earlier ones.
      {R"({"1.2.3.4": {"a": 1, "a": {"b": 2}, "a": 1e999}})", mmdb::ErrorCode::kInvalidRecord,
       R"(invalid record for "1.2.3.4": a: invalid number "1e999")"},
      {R"({"1.2.3.4": {"a": {"b": 1, "b": [null]}, "c": 1}})", mmdb::ErrorCode::kInvalidRecord,
       R"(invalid record for "1.2.3.4": a: b: null is not supported as an array element)"},
      // Two surviving failures: the first in the order of the last occurrences.
      {R"({"1.2.3.4": {"a": 1e999, "b": -3000000000, "a": 1e998, "c": 1}})",
       mmdb::ErrorCode::kInvalidRecord,
       R"(invalid record for "1.2.3.4": b: integer "-3000000000" is below the supported signed )"
       R"(32-bit range)"},
      {R"({"1.2.3.4": {"a": [1, {"x": 1e999}], "b": {"y": [null]}}})",
       mmdb::ErrorCode::kInvalidRecord,
       R"(invalid record for "1.2.3.4": a: x: invalid number "1e999")"},
      // A failure inside an array ends the array, and the member that holds it.
      {R"({"1.2.3.4": {"a": [{"b": 1e999, "b": 1}, {"c": [null]}]}})",
       mmdb::ErrorCode::kInvalidRecord,
       R"(invalid record for "1.2.3.4": a: c: null is not supported as an array element)"},
      {R"({"1.2.3.4": [1e999, null]})", mmdb::ErrorCode::kInvalidRecord,
       R"(invalid record for "1.2.3.4": invalid number "1e999")"},
  };
  for (const FailureCase& c : cases) {
    test_support::RunOutcome outcome = runOn(c.input);
    EXPECT_EQ(outcome.status.code(), c.code) << c.input;
    EXPECT_EQ(outcome.status.message(), c.message) << c.input;
    EXPECT_TRUE(outcome.output.empty()) << c.input;
  }
}

// A record whose deepest value lies at `levels` (the record's map is level 1): each level below the
// record a map (member "k") or an array by `shape`, repeating; the innermost is 1, or an empty
// container when `emptyInnermost`.
std::string chainRecord(std::string_view shape, int levels, bool emptyInnermost) {
  std::string open = "{\"1.2.3.4\": {\"k\": ", closers;
  const int containers = emptyInnermost ? levels - 1 : levels - 2;
  for (int index = 0; index < containers; ++index) {
    const bool map = shape[index % shape.size()] == 'm';
    open += map ? "{\"k\": " : "[";
    closers += map ? '}' : ']';
  }
  if (emptyInnermost) {
    // The innermost container holds nothing: drop its member name or keep the array empty.
    if (open.back() == ' ') open.resize(open.size() - 5);
  } else {
    open += "1";
  }
  std::reverse(closers.begin(), closers.end());
  return open + closers + "}}";
}

TEST(Run, RecordsDeeperThanReadersDecodeAreRefusedWithTheirPath) {
  constexpr int kDeepest = static_cast<int>(mmdb::kMaxNestingLevels);
  for (std::string_view shape : {"m", "a", "ma"}) {
    for (bool emptyInnermost : {false, true}) {
      const std::string what = std::string(shape) + (emptyInnermost ? " empty innermost" : "");
      test_support::RunOutcome outcome = runOn(chainRecord(shape, kDeepest, emptyInnermost));
      EXPECT_TRUE(outcome.status.ok()) << what << ": " << outcome.status.message();
      test_support::ReaderDatabase database(outcome.output);
      EXPECT_EQ(database.lookup("1.2.3.4").value_or("").substr(0, 5), "{\"k\":") << what;

      for (int levels : {kDeepest + 1, kDeepest + 2, 9999}) {
        // The path names every map on the way; the record's own map names "k" first.
        std::string path = "k: ";
        for (int index = 0; index < kDeepest - 1; ++index) {
          if (shape[index % shape.size()] == 'm') path += "k: ";
        }
        outcome = runOn(chainRecord(shape, levels, emptyInnermost));
        EXPECT_EQ(outcome.status.message(),
                  "invalid record for \"1.2.3.4\": " + path +
                      "nested more than 512 levels deep; MMDB readers refuse deeper data")
            << what << " at " << levels;
        EXPECT_EQ(outcome.status.code(), mmdb::ErrorCode::kTooDeep) << what << " at " << levels;
        EXPECT_TRUE(outcome.output.empty());
      }
    }
  }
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
  const mmdb_writer::Status tooLong = runOn(withString(16843037)).status;
  EXPECT_EQ(tooLong.code(), mmdb::ErrorCode::kValueTooLarge);
  EXPECT_EQ(tooLong.message(),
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

// An array longer than the size field allows is refused with its size when its record is inserted,
// after the failures of its conversion, wherever it stands; a later member or entry of the same
// name replaces it as any other value.
TEST(Run, ArraysPastTheSizeLimitAreRefusedOnInsertion) {
  auto zeros = [](size_t count, std::string_view last = "") {
    std::string json = "[";
    json.reserve(2 * count + 2 + last.size());
    for (size_t i = 0; i < count; ++i) json += i ? ",0" : "0";
    return json.append(last).append("]");
  };
  const std::string pastLimit = zeros(16843037);
  const std::string refused =
      "inserting \"::/0\": cannot store 16843037 bytes; max size is 16843036";
  const struct {
    std::string input;
    std::string outcome;  // "ok" or the message
  } cases[] = {
      {"{\"::/0\": {\"a\": " + pastLimit + "}}", refused},
      {"{\"::/0\": {\"a\": [true, {\"b\": " + pastLimit + ", \"c\": 1}]}}", refused},
      {"{\"::/0\": {\"b\": " + zeros(16843038) + ", \"a\": " + pastLimit + "}}", refused},
      {"{\"::/0\": {\"a\": " + pastLimit + ", \"a\": [1]}}", "ok"},
      {"{\"::/0\": {\"a\": {\"b\": " + pastLimit + "}, \"a\": null}}", "ok"},
      {"{\"::/0\": {\"a\": " + pastLimit + "}, \"::/0\": {}}", "ok"},
      {"{\"::/0\": {\"a\": " + zeros(16843037, ",-2147483649") + "}}",
       "invalid record for \"::/0\": a: integer \"-2147483649\" is below the supported signed "
       "32-bit range"},
      {"{\"::/0\": {\"a\": " + pastLimit + ", \"b\": [null]}}",
       "invalid record for \"::/0\": b: null is not supported as an array element"},
      {"{\"::/0\": " + pastLimit + "}",
       "inserting \"::/0\": cannot merge an array into the existing value: the top-level merge "
       "works only when both values are maps"},
      {"{\"::/0\": {\"a\": " + pastLimit + "}, \"::1\": {\"a\": -2147483649}}", refused},
  };
  for (const auto& c : cases) {
    const mmdb_writer::Status status = runOn(c.input).status;
    EXPECT_EQ(status.ok() ? "ok" : status.message(), c.outcome) << c.input.substr(0, 40);
  }
}

}  // namespace
