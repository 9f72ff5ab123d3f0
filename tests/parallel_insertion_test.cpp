// Parallel insertion: the same database as inserting in order, at every thread count, and nothing
// where inserting in order fails.
#include "mmdb/parallel_insertion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "capturing_stream.h"
#include "json/json_reader.h"
#include "mmdb/database_writer.h"
#include "mmdb/network_tree.h"
#include "mmdb_writer/entry_collector.h"
#include "mmdb_writer/inserted_entries.h"

namespace {

mmdb::WriterSettings settings() {
  mmdb::WriterSettings settings;
  settings.build_epoch = 1700000000;
  settings.database_type = "Test";
  settings.ip_version = 6;
  settings.record_size = 28;
  return settings;
}

std::vector<uint8_t> fileOf(const mmdb::NetworkTree& tree) {
  test_support::CapturingStream output;
  const mmdb::Status written = mmdb::writeDatabase(tree, output);
  EXPECT_TRUE(written.ok()) << written.message();
  return std::move(output.data);
}

// A document's entries as the program collects them, before the first failure.
struct Collected {
  mmdb::ValueStore values;
  mmdb_writer::EntryCollector collector{values};

  explicit Collected(const std::string& document) {
    json::MemorySource source(document, SIZE_MAX);
    EXPECT_TRUE(json::readMembers(source, collector).ok());
    collector.finishReading();
    collector.markReplaced();
  }
};

// Networks inserted into a finished tree, with a value of their own.
void insertMore(mmdb::NetworkTree& tree, mmdb::ValueStore& values,
                const std::vector<mmdb::NetworkKey>& more) {
  std::vector<mmdb::MapEntry> members{{values.makeString("more"), values.makeUint16(1)}};
  const mmdb::DatabaseValue extra = values.makeMap(members);
  for (const mmdb::NetworkKey& network : more) {
    EXPECT_TRUE(tree.insertNetwork(network, extra).ok());
  }
}

// The file of inserting the entries in order, then `more`; nothing when an insertion fails.
std::optional<std::vector<uint8_t>> inOrder(const std::string& document,
                                            const std::vector<mmdb::NetworkKey>& more) {
  Collected collected(document);
  mmdb_writer::InsertedEntries entries(collected.collector, collected.collector.firstFailed(),
                                       true);
  mmdb::Result<mmdb::NetworkTree> tree = mmdb::NetworkTree::create(settings(), collected.values);
  mmdb::NetworkKey key;
  mmdb::DatabaseValue value;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries.item(i, key, value) && !tree.value().insertNetwork(key, value).ok()) {
      return std::nullopt;
    }
  }
  insertMore(tree.value(), collected.values, more);
  return fileOf(tree.value());
}

// The entries as the parallel insertion reads them, which notes how far they were discarded and
// whether one was read after that.
class CheckedEntries final : public mmdb::NetworkSequence {
 public:
  explicit CheckedEntries(mmdb_writer::InsertedEntries& entries) : entries_(entries) {}
  size_t size() const override { return entries_.size(); }
  bool item(size_t index, mmdb::NetworkKey& key, mmdb::DatabaseValue& value) const override {
    if (index < discarded_.load()) readAfterDiscard_ = true;
    return entries_.item(index, key, value);
  }
  void itemsRead() override { entries_.itemsRead(); }
  void discardBefore(size_t index) override {
    size_t discarded = discarded_.load();
    while (discarded < index && !discarded_.compare_exchange_weak(discarded, index)) {
    }
    entries_.discardBefore(index);
  }
  size_t discarded() const { return discarded_.load(); }
  bool readAfterDiscard() const { return readAfterDiscard_.load(); }

 private:
  mmdb_writer::InsertedEntries& entries_;
  std::atomic<size_t> discarded_{0};
  mutable std::atomic<bool> readAfterDiscard_{false};
};

// The file of inserting the entries in parallel, then `more`; nothing when the parallel insertion
// gives nothing. `discarded`, when given, tells how far the entries were discarded.
std::optional<std::vector<uint8_t>> inParallel(const std::string& document, unsigned threads,
                                               const std::vector<mmdb::NetworkKey>& more,
                                               mmdb::Holding holding = mmdb::Holding::kAllowed,
                                               size_t* discarded = nullptr) {
  Collected collected(document);
  mmdb_writer::InsertedEntries entries(collected.collector, collected.collector.firstFailed(),
                                       true);
  CheckedEntries checked(entries);
  mmdb::Result<std::optional<mmdb::NetworkTree>> built =
      mmdb::insertInParallel(settings(), collected.values, checked, threads, holding);
  EXPECT_TRUE(built.ok()) << built.message();
  EXPECT_FALSE(checked.readAfterDiscard());
  if (discarded != nullptr) *discarded = checked.discarded();
  if (!built.ok() || !built.value()) {
    EXPECT_EQ(checked.discarded(), 0u) << "nothing given, but the entries are not all there";
    return std::nullopt;
  }
  std::optional<mmdb::NetworkTree>& tree = built.value();
  insertMore(*tree, collected.values, more);
  return fileOf(*tree);
}

std::string generated(const std::string& workload, int networks) {
  const std::string command =
      std::string(INPUT_GENERATOR) + " " + workload + " " + std::to_string(networks);
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return out;
  char buffer[1 << 16];
  for (size_t read; (read = fread(buffer, 1, sizeof buffer, pipe)) != 0;) out.append(buffer, read);
  EXPECT_EQ(pclose(pipe), 0);
  return out;
}

mmdb::NetworkKey ipv4(uint8_t a, uint8_t b, uint8_t prefix) {
  mmdb::NetworkKey key;
  key.length = 4;
  key.address = {a, b, 0, 0};
  key.prefix = prefix;
  return key;
}

// Small networks spread over IPv4 and IPv6, so that every slice has some.
std::string spread(int count, const std::string& record) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    char name[64];
    if (i % 3 == 0) {
      std::snprintf(name, sizeof name, "%x:%x::/48", 0x1000 + (i * 7919) % 0xE000, i & 0xFFFF);
    } else {
      std::snprintf(name, sizeof name, "%d.%d.%d.0/24", (i * 37) % 224, i % 256, (i / 7) % 256);
    }
    out.append("\"").append(name).append("\":").append(record).append(",");
  }
  return out;
}

// The texts one after another (GCC 12 warns wrongly about a literal + a string in front).
std::string joined(std::initializer_list<std::string> slices) {
  std::string out;
  for (const std::string& slice : slices) out += slice;
  return out;
}

// Every case gives the same file at each thread count, also after further insertions into the
// trees, which must hold their values' references as if they had been inserted in order.
TEST(ParallelInsertion, GivesTheTreeOfInsertingInOrder) {
  const std::string asn = "{\"asn\":1,\"org\":\"x\"}";
  struct Case {
    std::string label;
    std::string document;
  };
  std::vector<Case> cases;
  for (const char* workload : {"asn", "merge", "layered", "city", "wide", "prefixes", "hosts"}) {
    cases.push_back({workload, generated(workload, 3000)});
  }
  cases.push_back(
      {"wide networks over several slices",
       joined({"{", spread(2000, asn),
               "\"0.0.0.0/1\":{\"half\":1},\"::/1\":{\"half\":2},\"8000::/1\":{\"half\":3},"
               "\"0.0.0.0/0\":{\"all4\":true},",
               spread(500, "{\"late\":1}"), "\"::/0\":{\"all\":true},",
               spread(300, "{\"later\":2}"), "\"1.0.0.0/8\":{}}"})});
  cases.push_back(
      {"::/0 first", joined({"{\"::/0\":{\"all\":1},", spread(2000, asn), "\"::/0\":{}}"})});
  cases.push_back(
      {"IPv4-mapped and IPv4 space",
       joined({"{", spread(1500, asn),
               "\"::ffff:0:0/96\":{\"mapped\":1},\"::ffff:1.2.3.0/120\":{\"m\":2},"
               "\"::/96\":{\"v4\":1},\"::1.2.3.4/128\":{\"v4\":2},\"1.2.3.4/32\":{\"x\":3},"
               "\"::/80\":{\"low\":1},",
               spread(500, "{\"late\":1}"), "\"::2/127\":{}}"})});
  cases.push_back({"zero doubles merged",
                   joined({"{", spread(1000, "{\"d\":0.0}"), "\"::/0\":{\"d\":-0.0},",
                           spread(1000, "{\"d\":-0.0,\"e\":1}"), "\"0.0.0.0/0\":{\"d\":0.0}}"})});
  cases.push_back(
      {"repeated names", joined({"{", spread(2000, asn), spread(2000, "{\"asn\":2}"),
                                 spread(100, "{}"), "\"::/0\":{\"c\":1},",
                                 spread(1000, "{\"asn\":3,\"cc\":\"de\"}"), "\"9.9.9.9\":{}}"})});
  // Slices of more nodes than their copies give back at a time, the chains of hosts spread apart.
  cases.push_back({"hosts spread apart", generated("shuffled", 20000)});
  // Adjacent networks of one value collapse into a few records: slices whose tiles hold values
  // only, with no node to copy.
  std::string adjacent = "{";
  for (int i = 0; i < 3000; ++i) {
    adjacent +=
        "\"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\":{\"a\":1},";
  }
  adjacent.back() = '}';
  cases.push_back({"adjacent networks of one value", adjacent});
  cases.push_back({"one network", "{\"10.0.0.0/8\":{\"a\":1}}"});

  const std::vector<mmdb::NetworkKey> more = {ipv4(10, 1, 16), ipv4(100, 0, 8), ipv4(0, 0, 1)};
  for (const Case& c : cases) {
    const std::optional<std::vector<uint8_t>> expected = inOrder(c.document, more);
    ASSERT_TRUE(expected.has_value()) << c.label;
    for (const unsigned threads : {2u, 3u, 8u, 16u}) {
      const std::optional<std::vector<uint8_t>> got = inParallel(c.document, threads, more);
      // One network is too few to share: nothing.
      if (c.label == "one network") {
        EXPECT_FALSE(got.has_value()) << c.label;
        continue;
      }
      ASSERT_TRUE(got.has_value()) << c.label << " at " << threads << " threads";
      EXPECT_TRUE(*got == *expected) << c.label << " at " << threads << " threads";
    }
  }
}

// Where inserting in order fails, the parallel insertion gives nothing, so that the caller
// inserts in order and reports that failure.
TEST(ParallelInsertion, GivesNothingWhereAnInsertionFails) {
  const std::string asn = "{\"asn\":1}";
  const struct {
    const char* label;
    std::string document;
  } cases[] = {
      {"a value that is not a map",
       joined({"{", spread(2000, asn), "\"1.2.3.0/24\":5,", spread(100, asn), "\"9.9.9.9\":{}}"})},
      {"merges failing in several slices",
       joined({"{", spread(2000, asn), "\"::/0\":[1],\"1.0.0.0/8\":\"x\",", spread(100, asn),
               "\"f000::/4\":2}"})},
      // Past the first stretch of networks the threads take: the failing slice ends the others'
      // turns while they hold slices of their own.
      {"a failure after the first stretch", joined({"{", spread(70000, asn), "\"1.2.3.0/24\":5,",
                                                    spread(3000, asn), "\"9.9.9.9\":{}}"})},
      {"a value too large to encode over the others",
       joined({"{", spread(2000, asn), "\"::/0\":{\"a\":\"", std::string(16843037, 'x'), "\"}}"})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(inOrder(c.document, {}).has_value()) << c.label;
    for (const unsigned threads : {2u, 3u, 8u, 16u}) {
      for (const mmdb::Holding holding : {mmdb::Holding::kAllowed, mmdb::Holding::kNotAllowed}) {
        EXPECT_FALSE(inParallel(c.document, threads, {}, holding).has_value())
            << c.label << " " << threads;
      }
    }
  }
}

// Where no insertion can fail, the networks go as the threads pass them, never to be read again,
// and the tree is that of inserting them in order, also without leave to hold them; the references
// that they held go as well (the further insertions would find a value kept or lost).
TEST(ParallelInsertion, GivesTheNetworksBackAsItReadsThemWhereNoneCanFail) {
  const std::string asn = "{\"asn\":1,\"org\":\"x\"}";
  const struct {
    const char* label;
    std::string document;
  } cases[] = {
      // Past several points where the threads give back what they all passed.
      {"many networks", generated("asn", 70000)},
      // Counted values from the repeated names on, many records repeated.
      {"repeated names",
       joined({"{", spread(30000, asn), spread(30000, "{\"asn\":2}"),
               spread(20000, "{\"asn\":3,\"cc\":\"de\"}"), "\"::/0\":{\"c\":1}}"})},
  };
  const std::vector<mmdb::NetworkKey> more = {ipv4(10, 1, 16), ipv4(100, 0, 8), ipv4(0, 0, 1)};
  for (const auto& c : cases) {
    const std::optional<std::vector<uint8_t>> expected = inOrder(c.document, more);
    ASSERT_TRUE(expected.has_value()) << c.label;
    for (const unsigned threads : {2u, 3u, 8u, 16u}) {
      for (const mmdb::Holding holding : {mmdb::Holding::kAllowed, mmdb::Holding::kNotAllowed}) {
        size_t discarded = 0;
        const std::optional<std::vector<uint8_t>> got =
            inParallel(c.document, threads, more, holding, &discarded);
        ASSERT_TRUE(got.has_value()) << c.label << " at " << threads << " threads";
        EXPECT_TRUE(*got == *expected) << c.label << " at " << threads << " threads";
        EXPECT_EQ(discarded, Collected(c.document).collector.firstFailed()) << c.label;
      }
    }
  }
}

}  // namespace
