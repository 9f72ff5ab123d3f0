// The values of records converted earlier, found again by the records' exact texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/hash_table.h"
#include "common/mapped_array.h"
#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "mmdb/value_store_internal.h"

namespace mmdb_writer {

// Records that repeat byte for byte convert to the same value; inputs with few distinct records (an
// ASN or a country per network) skip most conversions this way. The cache keeps its own copies of
// the texts, since the input is released as it is read; once they fill kMaxTextBytes no more are
// added, and the records already held go on being found. When records hardly repeat, the cache
// turns itself off after a trial: its table would cost more than it saves.
//
// A lookup waits for memory twice, for its slot and then for the earlier text. Told which records
// come next, the cache starts both loads a few lookups ahead, which hides most of that wait.
class RepeatCache {
 public:
  // With a store, the cache holds a reference to each value it keeps (they may be counted values of
  // that store) and gives them back when it turns itself off or goes.
  explicit RepeatCache(mmdb::ValueStore* values = nullptr);
  ~RepeatCache();
  RepeatCache(const RepeatCache&) = delete;
  RepeatCache& operator=(const RepeatCache&) = delete;

  // The records that the next lookups will be of, in order; some may be skipped. Their bytes must
  // last until the next call of upcoming() or forgetUpcoming(). The results of lookups are the same
  // with or without it. `hashes`, when not empty, are the textHash of each member's record (or
  // anything for records that will be skipped), found beforehand, perhaps on another thread.
  void upcoming(std::span<const json::Member> members, std::span<const uint64_t> hashes = {});
  // Forgets the upcoming records, before their bytes are reused.
  void forgetUpcoming();

  // The value remembered for a record of exactly these bytes, if any.
  std::optional<mmdb::DatabaseValue> find(const json::Value& record);
  // Remembers the value of the record that find() last missed.
  void remember(const json::Value& record, mmdb::DatabaseValue value);

  // The hash by which a record's text is looked up.
  static uint64_t textHash(const json::Value& record);

  bool enabled() const { return enabled_; }
  size_t hits() const { return hits_; }
  size_t held() const { return slots_.size(); }
  // How far the held records lie from the slots where their lookups begin (for tests).
  mmdb::ProbeStatistics probes() const;

  static constexpr size_t kTrialEntries = size_t{1} << 20;
  static constexpr size_t kMaxTextBytes = size_t{256} << 20;
  static_assert(kMaxTextBytes < UINT32_MAX);

 private:
  // The hash's low 32 bits give the slot in every table up to 2^32 slots, so that growing does not
  // hash the texts again.
  struct Slot {
    uint32_t text;  // 1 + the offset of the text in texts_; 0 marks a free slot
    uint32_t sizeAndTag;
    uint32_t hash;
    mmdb::DatabaseValue value;
    bool isFree() const { return text == 0; }
  };
  static_assert(sizeof(Slot) == 16);
  static uint64_t hashOf(const Slot& slot) { return slot.hash; }

  static constexpr size_t kInitialSlots = 1024;
  static constexpr unsigned kMaxLoadPercent = 50;
  // Sizes take the low 24 bits of a slot's size field, 8 bits of the hash the rest, so that a probe
  // seldom reads a text that cannot match.
  static constexpr size_t kMaxSize = (size_t{1} << 24) - 1;
  // Slots are loaded this many records ahead of their lookup, texts (which need the slot) this
  // many.
  static constexpr size_t kSlotDistance = 8;
  static constexpr size_t kTextDistance = 3;
  static constexpr size_t kRing = 16;  // a power of two above kSlotDistance
  static_assert((kRing & (kRing - 1)) == 0 && kRing > kSlotDistance);

  static uint32_t sizeAndTagOf(size_t size, uint64_t hash) {
    return static_cast<uint32_t>(size) | static_cast<uint32_t>(hash >> 56) << 24;
  }
  std::string_view textOf(const Slot& slot) const {
    return {texts_.data() + (slot.text - 1), slot.sizeAndTag & kMaxSize};
  }
  void announce(size_t index);
  void prefetchText(size_t index) const;
  void releaseHeld();

  mmdb::ValueStore* values_;
  common::HashTable<Slot> slots_{kInitialSlots, kMaxLoadPercent};
  common::MappedArray<char> texts_;
  size_t hits_ = 0;
  bool enabled_ = true;

  // The upcoming records; those from next_ up to announced_ have their hashes in ring_.
  std::span<const json::Member> upcoming_;
  std::span<const uint64_t> upcomingHashes_;  // empty when they are found here
  size_t next_ = 0;
  size_t announced_ = 0;
  std::array<uint64_t, kRing> ring_{};
  // The record of the last lookup and its hash, for remember().
  std::optional<json::Value> looked_;
  uint64_t lookedHash_ = 0;
};

}  // namespace mmdb_writer
