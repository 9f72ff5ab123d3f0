// The entries of a document: each top-level member reduced to its network and converted record,
// with the failures kept for the end of the document and the members that later ones replace.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/mapped_array.h"
#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "mmdb/network_tree.h"
#include "mmdb/status.h"
#include "mmdb_writer/parse_network.h"
#include "mmdb_writer/record_conversion.h"

namespace mmdb_writer {

struct RecordTape;
class RecordTapes;

// What a member's name says, found without any shared state (so on any thread).
struct ParsedName {
  mmdb::NetworkKey network{};  // when isNetwork
  bool isNetwork = false;
  bool isUsualText = false;  // the name is networkText(network)
  bool hasNameHash = false;  // whether nameHash is found, or left to the collector
  uint64_t nameHash = 0;     // by which repeated names are found, see nameHashOf
};
// Without `withNameHash` the hash is left for the collector to find, only where it needs it.
ParsedName parseName(std::string_view name, bool withNameHash = true);

// The hash of a member name as repeated names are found by: of the network for a name that is its
// usual text (`network`), else of the text.
uint64_t nameHashOf(const mmdb::NetworkKey* network, std::string_view name);

// The order in which the networks of one family count as increasing: by address, then by prefix;
// negative, zero or positive as `a` comes before, with or after `b`.
// Addresses compare as big-endian numbers, a word at a time: the merge of the runs compares once
// for every entry.
inline int networkOrder(const mmdb::NetworkKey& a, const mmdb::NetworkKey& b) {
  const auto word = [](const mmdb::NetworkKey& key, size_t at) {
    uint64_t bits;
    std::memcpy(&bits, key.address.data() + at, sizeof bits);
    return __builtin_bswap64(bits);
  };
  uint64_t left;
  uint64_t right;
  if (a.length == 4) {
    uint32_t leftBits;
    uint32_t rightBits;
    std::memcpy(&leftBits, a.address.data(), sizeof leftBits);
    std::memcpy(&rightBits, b.address.data(), sizeof rightBits);
    left = __builtin_bswap32(leftBits);
    right = __builtin_bswap32(rightBits);
  } else {
    left = word(a, 0);
    right = word(b, 0);
    if (left == right) {
      left = word(a, 8);
      right = word(b, 8);
    }
  }
  if (left != right) return left < right ? -1 : 1;
  return int{a.prefix} - int{b.prefix};
}

// What is left of a top-level member once it is converted, 16 bytes: the network, the record's
// value or the reason it failed, and the name only when the network's usual text does not give it
// back. Failures wait here for the end of the document, since a later member of the same name
// replaces them without a trace.
struct Entry {
  uint32_t address;  // an IPv4 address; the index of an IPv6 one in the collector's addresses
  uint32_t value;    // the record's value id; with kRecordFailed, where its failure is kept
  uint32_t name;     // 0 when networkText() gives the name; else 1 + the index of the kept name
  uint8_t length;    // 4 or 16
  uint8_t prefix;
  uint8_t flags;
  mmdb::ErrorCode failure = mmdb::ErrorCode::kOk;  // with kRecordFailed, its code
};
static_assert(sizeof(Entry) == 16);

inline constexpr uint8_t kKeyFailed = 1;     // the name is not a network
inline constexpr uint8_t kRecordFailed = 2;  // the record does not convert
inline constexpr uint8_t kReplaced = 4;      // a later member has the same name

// Collects the entries as the reader hands over members, converting each record while its bytes
// are still in cache. As a MemberSink it parses the names itself; addPrepared takes members whose
// names (and the hashes of whose records) were found elsewhere.
class EntryCollector final : public json::MemberSink {
 public:
  explicit EntryCollector(mmdb::ValueStore& values);

  void members(std::span<const json::Member> batch, std::string_view input) override;
  // Members with their parsed names and, when not empty, the repeat cache's hashes of their
  // records (see RepeatCache::textHash), the numbers of their records' tapes in `tapes`
  // (RecordTapes::kNoTape for none) and what RepeatCache::findShared gave for their records.
  void addPrepared(std::span<const json::Member> batch, std::span<const ParsedName> names,
                   std::span<const uint64_t> recordHashes, const RecordTapes* tapes = nullptr,
                   std::span<const uint32_t> tapeOf = {},
                   std::span<const std::optional<mmdb::DatabaseValue>> known = {});
  // Whether the hashes of records are still of use to addPrepared.
  bool wantsRecordHashes() const;
  // The table of records converted before, while the input is being read.
  RepeatCache& repeatCache() { return converter_->repeatCache(); }

  // The repeat cache and the working memory of conversion go once the input has been read.
  void finishReading() { converter_.reset(); }

  // Marks every entry that a later one of the same name replaces, on up to `threads` threads.
  void markReplaced(unsigned threads = 1);
  // Whether the networks came in increasing order within each family, so that no name repeats.
  bool increasing() const { return outOfOrder_ == 0; }
  // How many entries came before the one before them of their family, or have names that are no
  // networks: how far the document is from sorted.
  size_t outOfOrder() const { return outOfOrder_; }

  const common::MappedArray<Entry>& entries() const { return entries_; }
  // The index of the first entry, not replaced, whose name or record failed; the count if none.
  // The entries before it are the ones that go into the tree.
  size_t firstFailed() const;
  // Puts the entries of `order`, indices into entries(), in that order and drops the others, so
  // that they can be inserted and given back front to back in any order.
  void arrange(std::span<const uint32_t> order);
  // Gives back the memory of the entries before `index` and of the first `addresses` IPv6
  // addresses, which are in the tree.
  void releaseBefore(size_t index, size_t addresses);
  // The reference an entry holds to its record's value, given back once the entry is in the tree
  // or replaced.
  void releaseValue(const Entry& entry);
  // The same for a value that such an entry held, once the entry is gone.
  void releaseValue(mmdb::DatabaseValue value);
  // releaseValue, unless the entry holds the last reference to its value (see
  // mmdb::releaseUnlessLast); true when nothing is left for releaseValue to give back.
  bool releaseValueUnlessLast(const Entry& entry);

  mmdb::NetworkKey key(const Entry& entry) const;
  // The member's name; `scratch` holds it when it is the network's usual text.
  std::string_view name(const Entry& entry, std::array<char, kMaxNetworkText>& scratch) const;
  // The failure of an entry with kRecordFailed, made again from what was kept of it.
  mmdb::Status failure(const Entry& entry) const;

 private:
  void add(const json::Member& member, const ParsedName& parsed, const RecordTape* tape);
  void takeMadeMap();
  void markReplaced(Entry& entry);
  static uint64_t nameHash(const json::Member& member, const ParsedName& parsed);
  void replaceRecent(Entry& entry, size_t index, uint64_t nameHash);
  void prefetchRecent(uint64_t nameHash) const;
  void noteOrder(const mmdb::NetworkKey& network);
  void notIncreasing() { ++outOfOrder_; }
  struct EntryRange {
    uint32_t begin;
    uint32_t end;
  };
  void findReplacedAcrossRuns(unsigned length, std::span<const uint32_t> runStarts,
                              unsigned threads, std::vector<uint32_t>& replaced) const;
  void findReplacedInRanges(unsigned length, std::span<const EntryRange> ranges,
                            std::vector<uint32_t>& replaced) const;
  uint32_t nextOfFamily(unsigned length, uint32_t at, uint32_t end) const;
  uint32_t firstFrom(unsigned length, uint32_t begin, uint32_t end,
                     const mmdb::NetworkKey& network) const;
  uint32_t keepFailure(const RecordConverter::FailureParts& parts);
  uint32_t keepName(std::string_view name);
  uint64_t hashOf(const Entry& entry) const;
  bool sameName(const Entry& left, const Entry& right, std::array<char, kMaxNetworkText>& scratch,
                std::array<char, kMaxNetworkText>& otherScratch) const;

  std::optional<RecordConverter> converter_;
  // The entry that holds RecordConverter::kWaitingMap, when one does, until takeMadeMap().
  size_t waitingEntry_ = 0;
  static constexpr size_t kRecentSlots = size_t{1} << 16;
  std::vector<uint64_t> recent_;  // by hash, the last entry and its tag; see replaceRecent
  // The entries so far that did not come after the one before them of their family. The first of
  // each family is compared with the zero network, so that only ::/0 or 0.0.0.0/0 first counts as
  // out of order, which costs nothing but the table.
  size_t outOfOrder_ = 0;
  mmdb::NetworkKey lastIPv4_{{}, 4, 0};
  mmdb::NetworkKey lastIPv6_{{}, 16, 0};
  // Where each family's networks start a new increasing run, IPv4 then IPv6, while they are few
  // and every name is a network; see markReplaced. Runs are few while a family has at most
  // kMostRunStarts of them, or more but of kLeastAverageRun entries on average: a merge reads
  // each run in order, and as a large sorted source that wraps around many times, long runs cost
  // it little more than a few do.
  static constexpr size_t kMostRunStarts = 32;
  static constexpr size_t kLeastAverageRun = 4096;
  std::array<std::vector<uint32_t>, 2> runStarts_;
  bool fewRuns_ = true;
  mmdb::ValueStore& values_;                    // holds the member names of the failures' paths
  common::MappedArray<uint32_t> failureWords_;  // the failures of records, see keepFailure
  mmdb::ValueStore failureTexts_;               // their innermost messages
  // Filled in order, and inserted in order unless arranged, which reads them once at random.
  common::MappedArray<Entry> entries_{common::Access::kInOrder};
  common::MappedArray<std::array<uint8_t, 16>> addresses_{common::Access::kInOrder};
  common::MappedArray<uint64_t> nameOffsets_{common::Access::kInOrder};
  common::MappedArray<char> names_{common::Access::kInOrder};  // each as a 4-byte size and bytes
};

}  // namespace mmdb_writer
