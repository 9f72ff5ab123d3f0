// Entries by address: which orders are taken, and that they give the file and the failure that
// document order gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capturing_stream.h"
#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "mmdb_writer/entry_collector.h"
#include "mmdb_writer/insertion_order.h"
#include "mmdb_writer/run.h"
#include "mmdb_writer/status.h"
#include "test_support.h"

namespace {

using mmdb_writer::InsertionOrder;

std::vector<uint32_t> addressOrderOf(const std::string& document) {
  mmdb::ValueStore values;
  mmdb_writer::EntryCollector collector(values);
  json::MemorySource source(document);
  EXPECT_TRUE(json::readMembers(source, collector).ok()) << document;
  collector.finishReading();
  collector.markReplaced();
  // As the run does: only the entries before the first that failed go into the tree.
  const size_t insertable = collector.firstFailed();
  return mmdb_writer::addressOrder(collector, insertable);
}

TEST(AddressOrder, SortsClustersUnlessAContainedNetworkCameFirst) {
  const struct {
    const char* document;
    std::vector<uint32_t> order;
  } cases[] = {
      {R"({"10.0.0.2/32":{},"10.0.0.1/32":{},"9.0.0.0/8":{}})", {2, 1, 0}},
      // A wide network before the narrow ones inside it, in either order of theirs.
      {R"({"10.0.0.0/8":{},"9.0.0.0/8":{},"10.0.0.1/32":{}})", {1, 0, 2}},
      // One first address: the narrow network first, as in the document.
      {R"({"10.0.0.0/24":{},"10.0.0.0/8":{},"9.0.0.0/8":{}})", {2, 0, 1}},
      // The /8 would merge before the /16, which comes first in the document: the cluster of
      // 10.0.0.0/8 goes in document order, the others still by address.
      {R"({"10.0.0.0/24":{},"10.1.0.0/16":{},"10.0.0.0/8":{}})", {0, 1, 2}},
      {R"({"10.0.0.1/32":{},"10.0.0.0/8":{},"9.0.0.2/32":{},"9.0.0.1/32":{}})", {3, 2, 0, 1}},
      // The narrow network ends where the wide one does.
      {R"({"10.255.0.0/16":{},"10.0.0.0/8":{}})", {0, 1}},
      {R"({"10.0.0.0/8":{},"10.255.0.0/16":{},"10.255.255.255/32":{}})", {0, 1, 2}},
      // The /24 starts where the /8 does and comes later; the /16 inside the /8 came earlier.
      {R"({"10.1.0.0/16":{},"10.0.0.0/8":{},"10.0.0.0/24":{}})", {0, 1, 2}},
      {R"({"9.0.0.0/8":{},"10.0.0.0/8":{},"10.0.0.0/24":{},"10.1.0.0/16":{}})", {0, 1, 2, 3}},
      // ::/64 holds every IPv4 network.
      {R"({"::/64":{},"2001:db8::/32":{},"1.0.0.0/8":{}})", {0, 2, 1}},
      {R"({"2001:db8::/32":{},"1.0.0.0/8":{},"::/64":{}})", {1, 2, 0}},
      {R"({"2001:db8:1::/48":{},"2001:db8::/48":{},"::1.0.0.0/104":{},"0.0.0.0/0":{}})",
       {2, 3, 1, 0}},
      {R"({"0.0.0.0/0":{},"2001:db8:1::/48":{},"2001:db8::/48":{},"::1.0.0.0/104":{}})",
       {0, 3, 2, 1}},
      // A replaced member is left out; the one replacing it takes its own place.
      {R"({"10.0.0.2/32":{"a":1},"10.0.0.1/32":{},"10.0.0.2/32":{"b":1}})", {1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(addressOrderOf(c.document), c.order) << c.document;
}

struct Outcome {
  mmdb_writer::Status status;
  std::vector<uint8_t> file;  // without its build epoch
};

Outcome runIn(const std::string& input, InsertionOrder order) {
  json::MemorySource source(input);
  test_support::CapturingStream output;
  mmdb_writer::Status status = mmdb_writer::run(source, output, 1, order);
  std::vector<uint8_t> file;
  if (status.ok()) file = test_support::withoutBuildEpoch(std::move(output.data));
  return Outcome{std::move(status), std::move(file)};
}

// Many hosts in no order, some addresses given twice under their two texts: the order is by
// address, and by place in the document for one address, through every byte of the sort.
TEST(AddressOrder, SortsManyHostsByAddressThenPlace) {
  std::mt19937 random(5);
  std::map<uint32_t, int> given;
  std::vector<std::pair<uint32_t, uint32_t>> expected;  // address, place
  std::string document = "{";
  for (uint32_t place = 0; place < 30000;) {
    // Half from a few thousand addresses, which come again, half from all of them.
    const auto draw = static_cast<uint32_t>(random());
    const uint32_t address =
        random() % 2 == 0 ? 0x0A000000u | (draw % 4096) << 8 : 0x01000000u + draw % 0xDF000000u;
    const int times = given[address]++;
    if (times >= 2) continue;  // both texts given: a third would replace one
    if (place != 0) document += ",";
    document += '"';
    document += std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
                std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255);
    if (times == 1) document += "/32";
    document += R"(":{"n":1})";
    expected.emplace_back(address, place++);
  }
  document += "}";
  std::sort(expected.begin(), expected.end());
  const std::vector<uint32_t> order = addressOrderOf(document);
  ASSERT_EQ(order.size(), expected.size());
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], expected[i].second) << i;
}

// What may fail in a document: nothing, merges only (records that are no maps), or also records
// that do not convert and names that are no networks.
enum class Failures { kNone, kMerges, kMergesAndRecords, kAll };

// Random documents of nested and overlapping networks in no order, with repeated names, and the
// failures asked for in about one member in `failingIn`.
std::string randomDocument(std::mt19937& random, int members, Failures failures,
                           uint32_t failingIn) {
  auto below = [&random](uint32_t bound) {
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random);
  };
  std::vector<std::string> names;
  std::string document = "{";
  for (int i = 0; i < members; ++i) {
    std::string name;
    if (!names.empty() && below(10) == 0) {
      name = names[below(static_cast<uint32_t>(names.size()))];
    } else if (below(5) == 0) {
      const uint32_t prefix = below(129);
      name = "2001:db8:" + std::to_string(below(4)) + "::" + std::to_string(below(3)) + "/" +
             std::to_string(prefix < 29 ? 32 + prefix : prefix);
      if (below(20) == 0) name = "::/" + std::to_string(below(97));
    } else {
      const uint32_t prefix = 8 + below(25);
      // Octets near both ends make networks that start or end together; few networks meet
      // among octets of the whole range.
      const bool near = below(2) == 0;
      auto octet = [&] {
        const uint32_t ends[] = {0, 1, 2, 127, 128, 253, 254, 255};
        return near ? ends[below(8)] : below(256);
      };
      const uint32_t address = (10u << 24 | octet() << 16 | octet() << 8 | octet()) &
                               (prefix == 32 ? ~0u : ~(~0u >> prefix));
      name = std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
             std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255) + "/" +
             std::to_string(prefix);
    }
    std::string record = "{\"" + std::string(1, static_cast<char>('a' + below(3))) +
                         "\":" + std::to_string(below(3)) + "}";
    if (failures != Failures::kNone && below(failingIn) == 0) {
      const char* const failing[] = {"1", "[1]", R"("text")", R"({"n":1e999})"};
      record = failing[below(failures == Failures::kMerges ? 3 : 4)];
      if (failures == Failures::kAll && below(4) == 0) {
        name = "not a network " + std::to_string(i);
      }
    }
    names.push_back(name);
    if (i != 0) document += ",";
    document += "\"" + name + "\":" + record;
  }
  return document + "}";
}

TEST(AddressOrder, GivesTheFileAndTheFailureOfDocumentOrder) {
  std::mt19937 random(17);
  int sorted = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const int members = 2 + trial % 40;
    const auto failures = static_cast<Failures>(trial % 4);
    const std::string document = randomDocument(random, members, failures, trial % 8 < 4 ? 30 : 6);
    const Outcome byAddress = runIn(document, InsertionOrder::kByAddressWhereSame);
    const Outcome inDocumentOrder = runIn(document, InsertionOrder::kDocument);
    EXPECT_EQ(byAddress.status.code(), inDocumentOrder.status.code()) << document;
    EXPECT_EQ(byAddress.status.message(), inDocumentOrder.status.message()) << document;
    EXPECT_TRUE(byAddress.file == inDocumentOrder.file) << document;
    const std::vector<uint32_t> order = addressOrderOf(document);
    if (!std::is_sorted(order.begin(), order.end())) ++sorted;
  }
  // Enough of the documents go in out of document order for the comparison to mean something.
  EXPECT_GT(sorted, 100);
}

}  // namespace
