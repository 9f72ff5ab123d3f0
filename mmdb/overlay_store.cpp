// OverlayStore: the own maps of one slice of a parallel insertion above a base store it only reads.
#include "mmdb/overlay_store.h"

#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "mmdb/value_store_internal.h"

namespace mmdb {
namespace {

// Keeps the maps that one slice's merges make, numbered above the base's ids, and passes questions
// about base values on to the base. A new map goes through make, which looks for the content in
// the base, then in the overlay's own table, and stores it only when both lack it, so that one
// content has one id. Entries lie in blocks of one shared array, found by offset. When release
// drops the last reference, reclaim puts the id and the block on free lists from which later maps
// are served.
enum OwnFlags : uint8_t {
  kHoldsZeroDouble = 1,
  kUnencodable = 2,
};

// Blocks of entries come in sizes of every count up to 64, then of powers of two.
struct BlockClass {
  size_t index;
  uint32_t capacity;
};
// Up to 64 the index and the capacity are the count itself. A count of 65 gives log 7, index 65
// and capacity 128; 129 gives log 8, index 66 and capacity 256. The class is not stored: reclaim
// works it out again from the map's count, so both calls must agree.
BlockClass blockClassOf(uint32_t count) {
  if (count <= 64) return {count, count};
  const auto log = static_cast<unsigned>(std::bit_width(count - 1));  // 7 and up
  return {64 + log - 6, uint32_t{1} << log};
}

}  // namespace

// The border between base and own ids is fixed here. A value added to the base later would get an
// id that isOwn takes for an own map.
OverlayStore::OverlayStore(const ValueStore& base)
    : base_(base), firstOwnId_(static_cast<uint32_t>(valueCount(base))) {}

std::span<const MapEntry> OverlayStore::mapEntries(DatabaseValue value) const {
  if (!isOwn(value)) return base_.mapEntries(value);
  const OwnMap& map = own(value);
  // The span points into entries_, so it must not be held across the making or reclaiming of a
  // map: the first may resize the array, the second writes a link over the block's first key.
  return {entries_.data() + map.offset, map.count};
}

bool OverlayStore::holdsZeroDouble(DatabaseValue value) const {
  if (!isOwn(value)) return base_.holdsZeroDouble(value);
  return (flags_[value.id - firstOwnId_] & kHoldsZeroDouble) != 0;
}

bool OverlayStore::equal(DatabaseValue left, DatabaseValue right) const {
  if (left == right) return true;
  if (!isOwn(left) && !isOwn(right)) return base_.equal(left, right);
  // An own map is equal to another map only through zero doubles among its members, all of which
  // are base values.
  if (!holdsZeroDouble(left) || !holdsZeroDouble(right)) return false;
  if (kind(left) != ValueKind::Map || kind(right) != ValueKind::Map) return false;
  const std::span<const MapEntry> a = mapEntries(left);
  const std::span<const MapEntry> b = mapEntries(right);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Both lists are sorted by key, so equal maps have the same key at the same position. Keys are
    // compared by id, but values with different ids can still be equal.
    if (a[i].key != b[i].key || !base_.equal(a[i].value, b[i].value)) return false;
  }
  return true;
}

Status OverlayStore::checkEncodable(DatabaseValue value) const {
  if (!isOwn(value)) return base_.checkEncodable(value);
  const OwnMap& map = own(value);
  if ((flags_[value.id - firstOwnId_] & kUnencodable) == 0) return {};
  // Tested before the members, because a map with too many entries is flagged even when each
  // member can be encoded.
  if (map.count > kMaxSizeField) {
    return Status::failure(ErrorCode::kValueTooLarge, "cannot store " + std::to_string(map.count) +
                                                          " bytes; max size is " +
                                                          std::to_string(kMaxSizeField));
  }
  // The first member in encoding order that cannot be encoded says why.
  for (const MapEntry& entry : mapEntries(value)) {
    if (Status key = base_.checkEncodable(entry.key); !key.ok()) return key;
    if (Status member = base_.checkEncodable(entry.value); !member.ok()) return member;
  }
  return {};
}

DatabaseValue OverlayStore::makeCountedMap(std::span<const MapEntry> entries) {
  return make(entries, mapHash(entries), true);
}

DatabaseValue OverlayStore::makeMap(std::span<const MapEntry> entries) {
  return make(entries, mapHash(entries), false);
}

void OverlayStore::prefetchValue(DatabaseValue value) const {
  if (!isOwn(value)) {
    // The qualified name is needed, as the member function hides the free function of the same
    // name.
    mmdb::prefetchValue(base_, value);
  } else if (value.id - firstOwnId_ < own_.size()) {
    __builtin_prefetch(&own_[value.id - firstOwnId_]);
  }
}

void OverlayStore::prefetchMembers(DatabaseValue value) const {
  if (!isOwn(value)) {
    mmdb::prefetchMembers(base_, value);
  } else if (value.id - firstOwnId_ < own_.size()) {
    // A reclaimed id's offset names the next free id instead.
    const uint32_t offset = own_[value.id - firstOwnId_].offset;
    if (offset < entries_.size()) __builtin_prefetch(entries_.data() + offset);
  }
}

void OverlayStore::prefetchMapSlot(uint32_t hash) const {
  mmdb::prefetchMapSlot(base_, hash);
  __builtin_prefetch(table_.home(hash));
}

// The base's hash serves the overlay's table too: one hash of the entries finds both.
DatabaseValue OverlayStore::make(std::span<const MapEntry> entries, uint32_t hash, bool counted) {
  // A base hit takes no reference even for a counted request, since retain and release leave base
  // values alone.
  if (const DatabaseValue inBase = findMap(base_, entries, hash); inBase != kEmptyValue) {
    return inBase;
  }
  // The search ends at the matching slot or at the free one where the map belongs. That slot is
  // filled further down, so nothing in between may change table_.
  Slot* slot = table_.find(hash, [&](const Slot& candidate) {
    if (candidate.hash != hash) return false;
    const OwnMap& map = own_[candidate.id - firstOwnId_];
    return map.count == entries.size() &&
           std::memcmp(entries_.data() + map.offset, entries.data(), entries.size_bytes()) == 0;
  });
  if (!slot->isFree()) {
    OwnMap& map = own_[slot->id - firstOwnId_];
    // A counted request adds a reference, while an uncounted one makes the map permanent for good,
    // whatever its count was.
    if (map.references != kPermanentReferences) {
      map.references = counted ? map.references + 1 : kPermanentReferences;
    }
    return DatabaseValue{slot->id};
  }
  OwnMap map;
  map.count = static_cast<uint32_t>(entries.size());
  map.references = counted ? 1 : kPermanentReferences;
  map.hash = hash;
  uint8_t flags = entries.size() > kMaxSizeField ? kUnencodable : 0;
  // The flags are settled once, at creation, so holdsZeroDouble is a single bit test and
  // checkEncodable scans members only for a flagged map.
  for (const MapEntry& entry : entries) {
    if (base_.holdsZeroDouble(entry.value)) flags |= kHoldsZeroDouble;
    if (!base_.checkEncodable(entry.key).ok() || !base_.checkEncodable(entry.value).ok()) {
      flags |= kUnencodable;
    }
  }
  map.offset = allocateEntries(map.count);
  if (!entries.empty()) {
    std::memcpy(entries_.data() + map.offset, entries.data(), entries.size_bytes());
  }
  uint32_t id;
  if (freeIds_ != 0) {
    id = freeIds_;
    // A free id's offset holds the next free id, so the head must move on before the record is
    // overwritten.
    freeIds_ = own_[id - firstOwnId_].offset;
    own_[id - firstOwnId_] = map;
    flags_[id - firstOwnId_] = flags;
  } else {
    id = firstOwnId_ + static_cast<uint32_t>(own_.size());
    own_.pushBack(map);
    flags_.pushBack(flags);
  }
  ++liveOwnMaps_;
  // Reclaimed ids are used before own_ grows, so this peak is also the size of own_. planJoin
  // relies on that when it sizes its counts by own id.
  if (liveOwnMaps_ > mostOwnMaps_) mostOwnMaps_ = liveOwnMaps_;
  table_.fill(slot, Slot{hash, id}, [](const Slot& stored) { return uint64_t{stored.hash}; });
  return DatabaseValue{id};
}

bool OverlayStore::retain(DatabaseValue value) {
  if (!isOwn(value)) return false;
  OwnMap& map = own_[value.id - firstOwnId_];
  if (map.references == kPermanentReferences) return false;
  ++map.references;
  return true;
}

bool OverlayStore::release(DatabaseValue value) {
  if (!isOwn(value)) return false;
  OwnMap& map = own_[value.id - firstOwnId_];
  if (map.references == kPermanentReferences) return false;
  if (--map.references == 0) reclaim(value.id);
  return true;
}

uint32_t OverlayStore::allocateEntries(uint32_t count) {
  const BlockClass block = blockClassOf(count);
  if (block.index < freeBlocks_.size() && freeBlocks_[block.index] != 0) {
    // List heads are kept as offset + 1, so that 0 means an empty list and a block at offset 0 can
    // still be listed. The link in the block has the same form and is copied unchanged.
    const uint32_t offset = freeBlocks_[block.index] - 1;
    freeBlocks_[block.index] = entries_[offset].key.id;
    return offset;
  }
  const size_t offset = entries_.size();
  // Offsets of 32 bits reach 32 GiB of entries, more than a slice can hold in memory.
  if (offset + block.capacity >= UINT32_MAX) throw std::bad_alloc();
  entries_.resize(offset + block.capacity);
  return static_cast<uint32_t>(offset);
}

void OverlayStore::reclaim(uint32_t id) {
  OwnMap& map = own_[id - firstOwnId_];
  const auto sameId = [id](const Slot& candidate) { return candidate.id == id; };
  // The slot is found through the map's hash, so this has to come before the record is cleared
  // below.
  table_.erase(table_.find(map.hash, sameId),
               [](const Slot& stored) { return uint64_t{stored.hash}; });
  const BlockClass block = blockClassOf(map.count);
  if (block.index >= freeBlocks_.size()) freeBlocks_.resize(block.index + 1, 0);
  // An empty map has a block of capacity 0, with no first entry to hold a link, so it joins no
  // list.
  if (block.capacity != 0) {
    entries_[map.offset].key.id = freeBlocks_[block.index];
    freeBlocks_[block.index] = map.offset + 1;
  }
  map = OwnMap{};
  map.offset = freeIds_;
  freeIds_ = id;
  --liveOwnMaps_;
}

}  // namespace mmdb
