// The values of records converted earlier, found again by the records' exact texts.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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
//
// Other threads may look records up too, while the owning thread finds and remembers them: those
// that come before their turn take that work off the owning thread, which is then told what they
// found. The owning thread writes each slot's text offset last, and readers load it first, so a
// slot is read whole or not at all. Texts never move (their room is mapped whole at the start),
// and a table outgrown or given up stays mapped until every reader has finished the lookups it
// had begun, as counted by an epoch per reader that is odd while it looks up.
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
  // `known`, when not empty, holds for each member what findShared gave for its record.
  void upcoming(std::span<const json::Member> members, std::span<const uint64_t> hashes = {},
                std::span<const std::optional<mmdb::DatabaseValue>> known = {});
  // Forgets the upcoming records, before their bytes are reused.
  void forgetUpcoming();

  // The value remembered for a record of exactly these bytes, if any.
  std::optional<mmdb::DatabaseValue> find(const json::Value& record);
  // Remembers the value of the record that find() last missed.
  void remember(const json::Value& record, mmdb::DatabaseValue value);
  // The same later, after finds of other records that did not reach the table (see knownAhead),
  // with lookedHash() as it was just after the miss.
  void remember(const json::Value& record, mmdb::DatabaseValue value, uint64_t hash);
  uint64_t lookedHash() const { return lookedHash_; }
  // Whether find() of this record, the next upcoming one looked up, gives what a preparing thread
  // found for it, without a look at the table.
  bool knownAhead(const json::Value& record) const;

  // The hash by which a record's text is looked up.
  static uint64_t textHash(const json::Value& record);

  // Lets `readers` other threads, numbered from 0, call findShared from now on, until
  // endSharing(); before anything is remembered. False when the room for the texts cannot be had.
  bool shareLookups(unsigned readers);
  // On the thread of reader `reader`: for each record of `members`, whose textHash is in
  // `hashes`, the value remembered for its text so far, if any, into `found`. A record that is
  // not found may be one remembered a moment later.
  void findShared(unsigned reader, std::span<const json::Member> members,
                  std::span<const uint64_t> hashes,
                  std::span<std::optional<mmdb::DatabaseValue>> found);
  // Once no reader looks up any more: the memory kept for them goes.
  void endSharing();

  bool enabled() const { return enabled_; }
  size_t hits() const { return hits_; }
  size_t held() const { return used_; }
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
  // What readers look up in: the slots and the texts, both of which stay where they are while
  // the table is current.
  struct Table {
    const Slot* slots = nullptr;  // none once the cache is off
    size_t mask = 0;
    const char* texts = nullptr;
  };
  // Memory that readers may still be reading, and their epochs when it was replaced.
  struct Retired {
    common::MappedArray<Slot> slots;
    common::MappedArray<char> texts;
    std::vector<uint64_t> epochs;
  };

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
  // The slot of `table` that holds this text (of at most kMaxSize bytes), or the free one where
  // it would go; `holds` tells which, as the slot was when loaded. Each offset is loaded before
  // the rest of its slot, as readers must.
  struct Probed {
    const Slot* slot;
    bool holds;
  };
  static Probed probe(const Table& table, std::string_view text, uint64_t hash);
  // The first upcoming record from next_ on that is `record`, or the count of them if none is.
  size_t upcomingIndex(const json::Value& record) const;
  // probe() in the owning thread's current table.
  const Slot* slotOf(std::string_view text, uint64_t hash) const {
    return probe({slots_.data(), slots_.size() - 1, texts_.data()}, text, hash).slot;
  }
  static std::optional<mmdb::DatabaseValue> findIn(const Table& table, std::string_view text,
                                                   uint64_t hash);
  void grow();
  void turnOff();
  void announce(size_t index);
  void prefetchText(size_t index) const;
  void releaseHeld();
  void publish(Table table);
  void retire(common::MappedArray<Slot> slots, common::MappedArray<char> texts);
  void reclaim();
  void faultInTextsAhead(const Table& table);

  mmdb::ValueStore* values_;
  common::MappedArray<Slot> slots_;  // a power of two of them, at most kMaxLoadPercent used
  size_t used_ = 0;
  size_t mostUsed_ = 0;
  common::MappedArray<char> texts_;
  size_t hits_ = 0;
  bool enabled_ = true;

  // Shared lookups. The first table, its growth from kInitialSlots while the texts (of a byte at
  // least) fit kMaxTextBytes, at most half the slots used, and turning off publish fewer tables
  // than this.
  static constexpr size_t kMostTables = 40;
  static_assert(kMostTables > 2 + std::bit_width(2 * kMaxTextBytes / kInitialSlots));
  bool shared_ = false;
  std::array<Table, kMostTables> tables_{};
  size_t published_ = 0;  // tables_ used; written by the owning thread only
  std::atomic<size_t> current_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> epochs_;
  unsigned readers_ = 0;
  // The readers fault in the texts' pages a little ahead of the owning thread, which would clear
  // each fresh page itself while every other thread waits for it: the end of the texts, as the
  // owning thread last wrote it, and how far their pages are faulted in.
  static constexpr size_t kTextsFaultedAhead = size_t{4} << 20;
  static constexpr size_t kTextsFaultStep = size_t{2} << 20;
  std::atomic<size_t> textsEnd_{0};
  std::atomic<size_t> textsFaultedIn_{0};
  std::vector<Retired> retired_;

  // The upcoming records; those from next_ up to announced_ have their hashes in ring_.
  std::span<const json::Member> upcoming_;
  std::span<const uint64_t> upcomingHashes_;  // empty when they are found here
  size_t next_ = 0;
  size_t announced_ = 0;
  std::array<uint64_t, kRing> ring_{};
  std::span<const std::optional<mmdb::DatabaseValue>> upcomingKnown_;
  // The record of the last lookup and its hash, for remember().
  std::optional<json::Value> looked_;
  uint64_t lookedHash_ = 0;
};

}  // namespace mmdb_writer
