// The run: read the document member by member, convert each entry as it arrives, insert the
// entries that survive repeated names in their order, write the database.
#include "mmdb_writer/run.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cpu_count.h"
#include "common/hash.h"
#include "common/mapped_array.h"
#include "mmdb/network_tree.h"
#include "mmdb_writer/parse_network.h"
#include "mmdb_writer/quote.h"
#include "mmdb_writer/record_conversion.h"

namespace mmdb_writer {
namespace {

mmdb::WriterSettings writerSettings() {
  mmdb::WriterSettings settings;
  settings.build_epoch = 0;
  settings.database_type = "IP Classification";
  settings.description = {{"en", "Tessalune"}};
  settings.ipv4_aliases = false;
  settings.reserved_networks_blocked = false;
  settings.ip_version = 6;
  settings.languages = {};
  settings.record_size = 28;
  settings.metadata_pointers = true;
  return settings;
}

// A JSON kind as Go's encoding/json names it in its type errors.
std::string_view kindName(json::Kind kind) {
  switch (kind) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Boolean:
      return "bool";
    case json::Kind::Number:
      return "number";
    case json::Kind::String:
      return "string";
    case json::Kind::Array:
      return "array";
    case json::Kind::Object:
      return "object";
  }
  return "value";
}

mmdb::Status failForKey(std::string_view format, std::string_view key, mmdb::Status inner) {
  std::string context(format);
  context.append(quote(key));
  return std::move(inner).wrap(context);
}

__extension__ typedef unsigned __int128 UInt128;

// What is left of a top-level member once it is converted, 16 bytes: the network, the record's
// value or the reason it failed, and the name only when the network's usual text does not give it
// back. Failures wait here for the end of the document, since a later member of the same name
// replaces them without a trace.
struct Entry {
  uint32_t address;  // an IPv4 address; the index of an IPv6 one in `addresses`
  uint32_t value;    // the record's value id; with kRecordFailed, where its failure is kept
  uint32_t name;     // 0 when networkText() gives the name; else 1 + its index in `nameOffsets`
  uint8_t length;    // 4 or 16
  uint8_t prefix;
  uint8_t flags;
  mmdb::ErrorCode failure = mmdb::ErrorCode::kOk;  // with kRecordFailed, its code
};
static_assert(sizeof(Entry) == 16);

constexpr uint8_t kKeyFailed = 1;     // the name is not a network
constexpr uint8_t kRecordFailed = 2;  // the record does not convert
constexpr uint8_t kReplaced = 4;      // a later member has the same name

// Collects the entries as the reader hands over members, converting each record while its bytes
// are still in cache.
class EntryCollector final : public json::MemberSink {
 public:
  explicit EntryCollector(mmdb::ValueStore& values) : values_(values) {
    converter_.emplace(values);
  }

  void members(std::span<const json::Member> batch) override {
    converter_->upcoming(batch);
    for (const json::Member& member : batch) add(member);
    converter_->forgetUpcoming();
  }

  // The repeat cache and the working memory of conversion go once the input has been read.
  void finishReading() { converter_.reset(); }

  const common::MappedArray<Entry>& entries() const { return entries_; }

  // Gives back the memory of the entries before `index` and of the first `addresses` IPv6
  // addresses, which are in the tree.
  void releaseBefore(size_t index, size_t addresses) {
    entries_.discardBefore(index);
    addresses_.discardBefore(addresses);
  }

  mmdb::NetworkKey key(const Entry& entry) const {
    mmdb::NetworkKey key;
    key.length = entry.length;
    key.prefix = entry.prefix;
    if (entry.length == 4) {
      std::memcpy(key.address.data(), &entry.address, 4);
    } else {
      key.address = addresses_[entry.address];
    }
    return key;
  }

  // The member's name; `scratch` holds it when it is the network's usual text.
  std::string_view name(const Entry& entry, std::array<char, kMaxNetworkText>& scratch) const {
    if (entry.name == 0) return {scratch.data(), networkText(key(entry), scratch.data())};
    const uint64_t offset = nameOffsets_[entry.name - 1];
    uint32_t size;
    std::memcpy(&size, names_.data() + offset, sizeof size);
    return {names_.data() + offset + sizeof size, size};
  }

  mmdb::Status failure(const Entry& entry) const {
    const uint32_t header = failureWords_[entry.value];
    std::vector<mmdb::DatabaseValue> path(header >> 1);
    uint64_t at = entry.value + 1;
    for (mmdb::DatabaseValue& name : path) name.id = failureWords_[at++];
    std::string inner;
    if ((header & 1) != 0) {
      const uint64_t bits = failureWords_[at] | uint64_t{failureWords_[at + 1]} << 32;
      inner = integerBelowRangeMessage(std::to_string(static_cast<int64_t>(bits)));
    } else {
      inner = failureTexts_.stringText(mmdb::DatabaseValue{failureWords_[at]});
    }
    return mmdb::Status::failure(entry.failure, failureMessage(values_, path, inner));
  }

  // Marks every entry that a later one of the same name replaces. Names that are the usual text of
  // their network are equal exactly when the networks are, and never equal a name kept as text.
  // Equal names are equal networks, so when each family's networks came in increasing order (as
  // inputs made from a sorted source do) no name repeats and the table is not needed.
  // The reference an entry holds to its record's value, given back once the entry is in the tree or
  // replaced.
  void releaseValue(const Entry& entry) {
    if ((entry.flags & (kKeyFailed | kRecordFailed)) == 0) {
      mmdb::release(values_, mmdb::DatabaseValue{entry.value});
    }
  }

  void markReplaced() {
    const uint64_t count = entries_.size();
    if (count < 2 || increasing_) return;
    // Slots hold the tag (the hash's high 32 bits) above 1 + the entry index; zero is free.
    const uint64_t capacity = count + count / 2 + 1;
    common::MappedArray<uint64_t> slots;  // fresh pages are zero
    slots.resizeForRandomAccess(capacity);
    auto slotOf = [&](uint64_t hash) {
      return static_cast<uint64_t>((static_cast<UInt128>(hash << 32) * capacity) >> 64);
    };
    // Hashes are computed a few entries ahead and their slots prefetched, which hides the latency
    // of the random accesses.
    constexpr uint64_t kAhead = 16;
    uint64_t ahead[kAhead];
    for (uint64_t i = 0; i < count && i < kAhead; ++i) {
      ahead[i] = hashOf(entries_[i]);
      __builtin_prefetch(&slots[slotOf(ahead[i])], 1);
    }
    std::array<char, kMaxNetworkText> scratch;
    std::array<char, kMaxNetworkText> otherScratch;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t hash = ahead[i % kAhead];
      if (i + kAhead < count) {
        ahead[i % kAhead] = hashOf(entries_[i + kAhead]);
        __builtin_prefetch(&slots[slotOf(ahead[i % kAhead])], 1);
      }
      const uint64_t tag = hash >> 32;
      Entry& entry = entries_[i];
      for (uint64_t slot = slotOf(hash);; slot = slot + 1 == capacity ? 0 : slot + 1) {
        const uint64_t held = slots[slot];
        if (held == 0) {
          slots[slot] = tag << 32 | (i + 1);
          break;
        }
        if ((held >> 32) == tag) {
          Entry& other = entries_[(held & 0xFFFFFFFFu) - 1];
          if (sameName(other, entry, scratch, otherScratch)) {
            markReplaced(other);
            slots[slot] = tag << 32 | (i + 1);
            break;
          }
        }
      }
    }
  }

 private:
  void markReplaced(Entry& entry) {
    if ((entry.flags & kReplaced) != 0) return;
    entry.flags |= kReplaced;
    releaseValue(entry);
  }

  // A name that repeats soon after, as when one network is given again and again, replaces the
  // earlier entry at once, so that its record's values go while the input is still being read.
  // The table keeps the last entry of each slot; what it misses the pass at the end finds.
  void replaceRecent(Entry& entry, size_t index) {
    constexpr size_t kRecentSlots = size_t{1} << 16;
    if (recent_.empty()) recent_.assign(kRecentSlots, 0);
    uint32_t& slot = recent_[hashOf(entry) & (kRecentSlots - 1)];
    if (slot != 0) {
      Entry& other = entries_[slot - 1];
      std::array<char, kMaxNetworkText> scratch;
      std::array<char, kMaxNetworkText> otherScratch;
      if (sameName(other, entry, scratch, otherScratch)) {
        markReplaced(other);
        // Counting costs every record a little; inputs that repeat names pay it, so that the
        // values of the records they replace go.
        converter_->countValues(true);
      }
    }
    slot = static_cast<uint32_t>(index + 1);
  }

  void add(const json::Member& member) {
    // Entry indices, 1 + index included, stay within 32 bits.
    if (entries_.size() >= UINT32_MAX - 1) throw std::bad_alloc();
    Entry entry{};
    mmdb::Result<mmdb::NetworkKey> key = parseNetwork(member.name);
    if (!key.ok()) {
      // The record of a member whose name fails is never looked at.
      entry.flags = kKeyFailed;
      entry.name = keepName(member.name);
      notIncreasing();  // such names can repeat too
      replaceRecent(entry, entries_.size());
      entries_.pushBack(entry);
      return;
    }
    const mmdb::NetworkKey& network = key.value();
    if (increasing_) noteOrder(network);
    entry.length = network.length;
    entry.prefix = network.prefix;
    if (network.length == 4) {
      std::memcpy(&entry.address, network.address.data(), 4);
    } else {
      entry.address = static_cast<uint32_t>(addresses_.size());
      addresses_.pushBack(network.address);
    }
    std::array<char, kMaxNetworkText> text;
    if (std::string_view(text.data(), networkText(network, text.data())) != member.name) {
      entry.name = keepName(member.name);
    }
    mmdb::Result<mmdb::DatabaseValue> record = converter_->toMMDBValue(member.value);
    if (record.ok()) {
      entry.value = record.value().id;
    } else {
      entry.flags = kRecordFailed;
      entry.failure = record.code();
      entry.value = keepFailure(converter_->lastFailure());
    }
    if (!increasing_) replaceRecent(entry, entries_.size());
    entries_.pushBack(entry);
  }

  // Clears increasing_ unless the network comes after the last one of its family, by address
  // and then by prefix.
  void noteOrder(const mmdb::NetworkKey& network) {
    mmdb::NetworkKey& last = network.length == 4 ? lastIPv4_ : lastIPv6_;
    const int order = std::memcmp(network.address.data(), last.address.data(), network.length);
    if (order < 0 || (order == 0 && network.prefix <= last.prefix)) notIncreasing();
    last = network;
  }

  void notIncreasing() { increasing_ = false; }

  // A failure waiting for the end of the document is kept in a few words from which its message is
  // made again, so that a failing document needs no more memory than a valid one: a header (the
  // path's length above a bit for an integer), the ids of the member names on its path, innermost
  // first, then the integer whose range it is about or the id of its innermost message in
  // failureTexts_, which keeps each distinct text once.
  uint32_t keepFailure(const RecordConverter::FailureParts& parts) {
    const uint64_t at = failureWords_.size();
    if (at + parts.path.size() + 3 > UINT32_MAX) throw std::bad_alloc();
    const bool integer = parts.integerBelowRange.has_value();
    failureWords_.pushBack(static_cast<uint32_t>(parts.path.size() << 1) | (integer ? 1u : 0u));
    for (const mmdb::DatabaseValue name : parts.path) failureWords_.pushBack(name.id);
    if (integer) {
      const auto bits = static_cast<uint64_t>(*parts.integerBelowRange);
      failureWords_.pushBack(static_cast<uint32_t>(bits));
      failureWords_.pushBack(static_cast<uint32_t>(bits >> 32));
    } else {
      failureWords_.pushBack(failureTexts_.makeString(parts.message).id);
    }
    return static_cast<uint32_t>(at);
  }

  uint32_t keepName(std::string_view name) {
    nameOffsets_.pushBack(names_.size());
    const uint32_t size = static_cast<uint32_t>(name.size());
    names_.append(reinterpret_cast<const char*>(&size), sizeof size);
    names_.append(name.data(), name.size());
    return static_cast<uint32_t>(nameOffsets_.size());
  }

  uint64_t hashOf(const Entry& entry) const {
    if (entry.name != 0) {
      std::array<char, kMaxNetworkText> unused;
      const std::string_view text = name(entry, unused);
      return common::hashBytes(text.data(), text.size());
    }
    const mmdb::NetworkKey network = key(entry);
    uint8_t bytes[18];
    bytes[0] = network.length;
    bytes[1] = network.prefix;
    std::memcpy(bytes + 2, network.address.data(), network.length);
    return common::hashBytes(bytes, 2 + size_t{network.length});
  }

  bool sameName(const Entry& left, const Entry& right, std::array<char, kMaxNetworkText>& scratch,
                std::array<char, kMaxNetworkText>& otherScratch) const {
    if ((left.name == 0) != (right.name == 0)) return false;
    if (left.name != 0) return name(left, scratch) == name(right, otherScratch);
    if (left.length != right.length || left.prefix != right.prefix) return false;
    return key(left).address == key(right).address;
  }

  std::optional<RecordConverter> converter_;
  std::vector<uint32_t> recent_;  // by hash, 1 + the index of the last entry; see replaceRecent
  // Whether every network so far came after the one before it of its family. The first of each
  // family is compared with the zero network, so that only ::/0 or 0.0.0.0/0 first counts as out
  // of order, which costs nothing but the table.
  bool increasing_ = true;
  mmdb::NetworkKey lastIPv4_{{}, 4, 0};
  mmdb::NetworkKey lastIPv6_{{}, 16, 0};
  mmdb::ValueStore& values_;                    // holds the member names of the failures' paths
  common::MappedArray<uint32_t> failureWords_;  // the failures of records, see keepFailure
  mmdb::ValueStore failureTexts_;               // their innermost messages
  common::MappedArray<Entry> entries_;
  common::MappedArray<std::array<uint8_t, 16>> addresses_;
  common::MappedArray<uint64_t> nameOffsets_;
  common::MappedArray<char> names_;  // each kept name as a 4-byte size and its bytes
};

}  // namespace

mmdb::Status run(json::ByteSource& input, mmdb::OutputStream& output) {
  mmdb::ValueStore values;
  std::optional<mmdb::NetworkTree> tree;
  {
    // The entries are released once they are in the tree, before the data section grows.
    EntryCollector collector(values);
    mmdb::Result<json::Kind> read = json::readMembers(input, collector);
    if (!read.ok()) return std::move(read).status().wrap("invalid JSON");
    // null stands for an empty object; any other kind cannot hold the networks.
    if (read.value() != json::Kind::Object && read.value() != json::Kind::Null) {
      return mmdb::Status::failure(mmdb::ErrorCode::kInvalidJSON,
                                   "invalid JSON: cannot store JSON " +
                                       std::string(kindName(read.value())) +
                                       " as the expected object of records");
    }
    collector.finishReading();
    collector.markReplaced();

    mmdb::Result<mmdb::NetworkTree> created = mmdb::NetworkTree::create(writerSettings(), values);
    if (!created.ok()) return std::move(created).status().wrap("creating MMDB");
    tree.emplace(std::move(created).value());

    std::array<char, kMaxNetworkText> scratch;
    // Entries are given back as they go into the tree, a few megabytes at a time, so that the
    // tree grows into their memory.
    constexpr size_t kReleaseEvery = size_t{1} << 17;
    const common::MappedArray<Entry>& entries = collector.entries();
    size_t addresses = 0;  // IPv6 addresses of the entries before this one
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i % kReleaseEvery == 0 && i != 0) collector.releaseBefore(i, addresses);
      const Entry& entry = entries[i];
      if (entry.length == 16) ++addresses;
      if ((entry.flags & kReplaced) != 0) continue;
      if ((entry.flags & kKeyFailed) != 0) {
        const std::string_view name = collector.name(entry, scratch);
        return failForKey("invalid IP/CIDR ", name, std::move(parseNetwork(name)).status());
      }
      if ((entry.flags & kRecordFailed) != 0) {
        return failForKey("invalid record for ", collector.name(entry, scratch),
                          collector.failure(entry));
      }
      mmdb::Status inserted =
          tree->insertNetwork(collector.key(entry), mmdb::DatabaseValue{entry.value});
      collector.releaseValue(entry);
      if (!inserted.ok()) {
        return failForKey("inserting ", collector.name(entry, scratch), std::move(inserted));
      }
    }
  }
  // Merges left waiting in the tree make their values now, while the store can still find them.
  if (mmdb::Status applied = tree->applyPendingMerges(); !applied.ok()) {
    return std::move(applied).wrap("writing MMDB");
  }
  // No value is made from here on: the write only reads them, beside its own data section.
  values.clearLookupTables();
  return mmdb::writeDatabase(*tree, output, common::cpuCount()).wrap("writing MMDB");
}

}  // namespace mmdb_writer
