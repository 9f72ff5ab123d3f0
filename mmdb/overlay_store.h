// The store of values of one slice of a parallel insertion: a base store that it only reads, and
// above the base's ids the counted maps that the slice's merges make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/hash_table.h"
#include "common/mapped_array.h"
#include "mmdb/database_value.h"
#include "mmdb/status.h"

namespace mmdb {

// Serves a search tree as its ValueStore would, for the merges of networks whose values are all in
// the base: a merge makes maps whose members are values of the base only. A map whose content the
// base holds gets the base's id, so that two handles are equal exactly when the values are
// identical, as in one store. Base values are treated as permanent: nothing here writes to the
// base, so several overlays may read one base on several threads while nothing else changes it.
class OverlayStore {
 public:
  // The base must hold its lookup tables (see prepareForSharedReads) and outlive the overlay.
  explicit OverlayStore(const ValueStore& base);
  OverlayStore(const OverlayStore&) = delete;
  OverlayStore& operator=(const OverlayStore&) = delete;

  const ValueStore& base() const { return base_; }
  // Ids from here up are the overlay's own maps.
  uint32_t firstOwnId() const { return firstOwnId_; }
  bool isOwn(DatabaseValue value) const { return value.id >= firstOwnId_; }
  // The most own maps alive at once so far.
  size_t mostOwnMaps() const { return mostOwnMaps_; }

  ValueKind kind(DatabaseValue value) const {
    return isOwn(value) ? ValueKind::Map : base_.kind(value);
  }
  std::span<const MapEntry> mapEntries(DatabaseValue value) const;
  bool keyLess(DatabaseValue left, DatabaseValue right) const {
    return base_.keyLess(left, right);  // keys are strings of the base
  }
  bool holdsZeroDouble(DatabaseValue value) const;
  bool equal(DatabaseValue left, DatabaseValue right) const;
  Status checkEncodable(DatabaseValue value) const;

  // A map of `entries`, which are sorted by key with each key once and whose keys and values are
  // values of the base: the base's map of that content if there is one, else an own map. The
  // counted one comes with a reference for the caller; the other is never reclaimed.
  DatabaseValue makeCountedMap(std::span<const MapEntry> entries);
  DatabaseValue makeMap(std::span<const MapEntry> entries);
  // The mapHash of an own map's entries.
  uint32_t hashOf(DatabaseValue value) const { return own(value).hash; }
  // makeCountedMap with the entries' mapHash computed by the caller.
  DatabaseValue makeCountedMap(std::span<const MapEntry> entries, uint32_t hash) {
    return make(entries, hash, true);
  }

  // Hints as the ValueStore's of the same names (value_store_internal.h): they change nothing.
  void prefetchValue(DatabaseValue value) const;
  void prefetchMembers(DatabaseValue value) const;
  void prefetchMapSlot(uint32_t hash) const;

  // As retain and release of a store's counted values; base values count as permanent.
  bool retain(DatabaseValue value);
  bool release(DatabaseValue value);

 private:
  struct OwnMap {
    uint32_t offset = 0;  // of the first entry in entries_; a free id keeps the next free one
    uint32_t count = 0;
    uint32_t references = 0;  // kPermanentReferences for a map never reclaimed
    uint32_t hash = 0;
  };
  struct Slot {
    uint32_t hash;
    uint32_t id;  // 0 (never an own id) for a free slot
    bool isFree() const { return id == 0; }
  };
  static constexpr uint32_t kPermanentReferences = UINT32_MAX;

  DatabaseValue make(std::span<const MapEntry> entries, uint32_t hash, bool counted);
  const OwnMap& own(DatabaseValue value) const { return own_[value.id - firstOwnId_]; }
  uint32_t allocateEntries(uint32_t count);
  void reclaim(uint32_t id);

  const ValueStore& base_;
  uint32_t firstOwnId_;
  common::MappedArray<OwnMap> own_;     // by id - firstOwnId_
  common::MappedArray<uint8_t> flags_;  // by id - firstOwnId_
  uint32_t freeIds_ = 0;                // head of the reclaimed ids, 0 for none
  size_t liveOwnMaps_ = 0;
  size_t mostOwnMaps_ = 0;
  common::MappedArray<MapEntry> entries_;
  // By size class, the offset + 1 of the first free block of entries, 0 for none; a free block's
  // first entry holds the next.
  std::vector<uint32_t> freeBlocks_;
  common::HashTable<Slot> table_{256, 70};
};

// Free functions of the same names as the ValueStore's, for the tree's merges.
inline DatabaseValue makeCountedMap(OverlayStore& values, std::span<const MapEntry> entries) {
  return values.makeCountedMap(entries);
}
inline DatabaseValue makeCountedMap(OverlayStore& values, std::span<const MapEntry> entries,
                                    uint32_t hash) {
  return values.makeCountedMap(entries, hash);
}
inline void prefetchValue(const OverlayStore& values, DatabaseValue value) {
  values.prefetchValue(value);
}
inline void prefetchMembers(const OverlayStore& values, DatabaseValue value) {
  values.prefetchMembers(value);
}
inline void prefetchMapSlot(const OverlayStore& values, uint32_t hash) {
  values.prefetchMapSlot(hash);
}
inline bool retain(OverlayStore& values, DatabaseValue value) {
  return values.retain(value);
}
inline bool release(OverlayStore& values, DatabaseValue value) {
  return values.release(value);
}
inline void replaceReference(OverlayStore& values, DatabaseValue from, DatabaseValue to) {
  values.retain(to);
  values.release(from);
}

}  // namespace mmdb
