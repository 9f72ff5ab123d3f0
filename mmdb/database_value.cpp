// ValueStore: hash-consed storage of immutable values in contiguous arrays and growing arenas.
#include "mmdb/database_value.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/hash_table.h"
#include "common/mapped_array.h"
#include "mmdb/value_store_internal.h"

namespace mmdb {
namespace {

enum ValueFlags : uint8_t {
  kHoldsZeroDouble = 1,  // some double at any depth is +0.0 or -0.0
  kUnencodable = 2,      // some size field at any depth exceeds kMaxSizeField
  kPermanent = 4,        // never reclaimed, so not counted; a container does not inherit it
  kCountedMembers = 8,   // some member is counted (not inherited): reclaiming releases members
};
constexpr uint8_t kInheritedFlags = kHoldsZeroDouble | kUnencodable;

// The flags a scalar of these bits starts with: only +0.0 and -0.0 are zero doubles.
constexpr uint8_t scalarFlags(ValueKind kind, uint64_t bits) {
  return kind == ValueKind::Double && (bits << 1) == 0 ? kHoldsZeroDouble : 0;
}

// A value's tag byte: its kind in the low bits, its flags above.
constexpr unsigned kFlagShift = 4;
constexpr uint8_t kKindMask = (1u << kFlagShift) - 1;
constexpr uint8_t kPermanentTag = kPermanent << kFlagShift;

// The 32-bit size in front of a string's bytes; this marker instead says that the true size is in
// the 8 bytes before it.
constexpr uint32_t kLongStringSize = UINT32_MAX;

// The element count in front of the (absent) elements of an array made by makeOversizedArray; the
// true count is in the 8 bytes before it.
constexpr uint32_t kOversizedCount = UINT32_MAX;

// Bump allocator over blocks that grow from small to large, so that stored bytes never move, a
// small store stays small, and no value costs a heap allocation of its own.
class Arena {
 public:
  void* allocate(size_t size, size_t alignment) {
    size_t padding =
        (alignment - (reinterpret_cast<uintptr_t>(cursor_) & (alignment - 1))) & (alignment - 1);
    if (size + padding > remaining_) {
      if (size > nextBlockSize_ / 4) {
        common::MappedArray<unsigned char>& block = blocks_.emplace_back();
        block.reserveExactly(size + alignment);
        block.resize(block.capacity());  // the arena hands out the block's bytes itself
        void* start = block.data();
        size_t space = size + alignment;
        return std::align(alignment, size, start, space);
      }
      common::MappedArray<unsigned char>& block = blocks_.emplace_back();
      block.reserveExactly(nextBlockSize_);
      block.resize(block.capacity());
      cursor_ = block.data();
      remaining_ = nextBlockSize_;
      nextBlockSize_ = std::min(nextBlockSize_ * 2, kLargestBlockSize);
      padding = 0;
    }
    unsigned char* result = cursor_ + padding;
    cursor_ = result + size;
    remaining_ -= size + padding;
    return result;
  }

 private:
  static constexpr size_t kLargestBlockSize = size_t{64} << 20;
  std::vector<common::MappedArray<unsigned char>> blocks_;
  size_t nextBlockSize_ = size_t{64} << 10;
  unsigned char* cursor_ = nullptr;
  size_t remaining_ = 0;
};

// Size classes of the storage of counted maps, in 8-byte units: every size up to 64 units, then
// eight sizes per doubling, so that a freed block fits many later maps and wastes at most an
// eighth.
struct SizeClass {
  size_t index;
  size_t bytes;
};
inline SizeClass sizeClassOf(size_t bytes) {
  const size_t units = (bytes + 7) / 8;
  if (units <= 64) return {units, units * 8};
  const auto log = static_cast<unsigned>(std::bit_width(units - 1) - 1);  // at least 6
  const unsigned shift = log - 3;
  const size_t step = (units - 1) >> shift;  // 8 to 15
  return {64 + (log - 6) * 8 + (step - 7), ((step + 1) << shift) * 8};
}

std::string sizeError(uint64_t size) {
  return "cannot store " + std::to_string(size) + " bytes; max size is " +
         std::to_string(kMaxSizeField);
}

// The size of the string whose bytes start at `bytes`.
inline size_t stringSize(const unsigned char* bytes) {
  const uint32_t size = common::load32(bytes - sizeof(uint32_t));
  if (size != kLongStringSize) return size;
  return static_cast<size_t>(common::load64(bytes - sizeof(uint32_t) - sizeof(uint64_t)));
}

// The first 8 bytes of a text, zero-padded, as a big-endian number: two texts whose prefixes
// differ compare as their prefixes do.
inline uint64_t orderPrefix(std::string_view text) {
  uint64_t word = 0;
  if (text.size() >= 8) {
    std::memcpy(&word, text.data(), 8);
  } else if (!text.empty()) {
    std::memcpy(&word, text.data(), text.size());
  }
  return common::bigEndian64(word);
}

// One slot of a table of strings or containers: the value's hash and id, and where its bytes or
// children are, so that a lookup reads them without touching the value's other storage. An id of
// 0 marks a free slot (id 0 is the empty value and never stored).
struct ReferenceSlot {
  uint32_t hash;
  uint32_t id;
  const unsigned char* data;
  bool isFree() const { return id == 0; }
};
static_assert(sizeof(ReferenceSlot) == 16);

// One slot of the table of scalars, the value's bits inline.
struct ScalarSlot {
  uint64_t bits;
  uint32_t id;
  uint32_t kind;
  bool isFree() const { return id == 0; }
};
static_assert(sizeof(ScalarSlot) == 16);

// The lookup tables: at most 70% full, since four slots share a cache line, so the few extra
// probes of a fuller table cost little next to the memory of an emptier one.
template <class Slot>
using SlotTable = common::HashTable<Slot>;
constexpr size_t kInitialSlots = 1024;
constexpr unsigned kMaxLoadPercent = 70;

}  // namespace

struct ValueStore::Impl {
  Impl() {
    payloads.pushBack(0);  // id 0 is the empty value
    tags.pushBack(static_cast<uint8_t>(ValueKind::Empty) | kPermanentTag);
  }

  // By id: the scalar bits, or the address of the string bytes or children in an arena, whose
  // 32-bit size or count stands right before them. A free id holds the next free id.
  common::MappedArray<uint64_t> payloads;
  // By id: kind and flags, one byte each, so that kind and flag checks stay in cache.
  common::MappedArray<uint8_t> tags;
  // By id, the references to a counted value; sized only once counted values exist.
  common::MappedArray<uint32_t> references;
  uint32_t freeIds = 0;  // head of the list of reclaimed ids, 0 for none
  size_t freeIdCount = 0;
  // By size class, the first free block of reclaimed map storage; each free block holds the next.
  std::vector<unsigned char*> freeBlocks;
  std::vector<uint32_t> reclaiming;  // ids whose last reference has gone, not yet taken apart
  SlotTable<ReferenceSlot> strings{kInitialSlots, kMaxLoadPercent};
  SlotTable<ReferenceSlot> maps{kInitialSlots, kMaxLoadPercent};
  SlotTable<ReferenceSlot> arrays{kInitialSlots, kMaxLoadPercent};
  SlotTable<ScalarSlot> scalars{kInitialSlots, kMaxLoadPercent};
  // The tables above that were given back, as kStringTable and the like, each empty until
  // rebuildTables() builds it again.
  uint8_t clearedTables = 0;
  bool counting = false;            // see ValueStore::setCounting
  std::vector<uint32_t> uint16Ids;  // id of each uint16 value made so far, 0 for none yet
  Arena stringBytes;
  Arena children;

  ValueKind kindOf(uint32_t id) const { return static_cast<ValueKind>(tags[id] & kKindMask); }
  uint8_t flagsOf(uint32_t id) const { return static_cast<uint8_t>(tags[id] >> kFlagShift); }
  const unsigned char* dataOf(uint32_t id) const {
    // One array holds scalar bits and addresses alike, so that a value costs one 8-byte payload.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<const unsigned char*>(payloads[id]);
  }
  std::string_view textOf(uint32_t id) const {
    const unsigned char* bytes = dataOf(id);
    return {reinterpret_cast<const char*>(bytes), stringSize(bytes)};
  }
  // Entries of a map or elements of an array.
  uint32_t countOf(uint32_t id) const { return common::load32(dataOf(id) - sizeof(uint32_t)); }
  bool isOversizedArray(uint32_t id) const {
    return kindOf(id) == ValueKind::Array && countOf(id) == kOversizedCount;
  }
  uint64_t oversizedCountOf(uint32_t id) const {
    return common::load64(dataOf(id) - sizeof(uint32_t) - sizeof(uint64_t));
  }
  const MapEntry* entriesOf(uint32_t id) const {
    return reinterpret_cast<const MapEntry*>(dataOf(id));
  }
  const DatabaseValue* elementsOf(uint32_t id) const {
    return reinterpret_cast<const DatabaseValue*>(dataOf(id));
  }

  bool isPermanent(uint32_t id) const { return (flagsOf(id) & kPermanent) != 0; }

  uint32_t add(uint64_t payload, ValueKind kind, uint8_t flags) {
    const auto tag = static_cast<uint8_t>(static_cast<uint8_t>(kind) | flags << kFlagShift);
    if (freeIds != 0) {
      const uint32_t id = freeIds;
      freeIds = static_cast<uint32_t>(payloads[id]);
      --freeIdCount;
      payloads[id] = payload;
      tags[id] = tag;
      return id;
    }
    auto id = static_cast<uint32_t>(payloads.size());
    payloads.pushBack(payload);
    tags.pushBack(tag);
    return id;
  }

  void retain(uint32_t id) {
    if (!isPermanent(id)) ++references[id];
  }
  void release(uint32_t id) {
    if (isPermanent(id) || --references[id] != 0) return;
    // Members whose last reference this was follow through the list, not through recursion.
    reclaiming.push_back(id);
    while (!reclaiming.empty()) {
      const uint32_t map = reclaiming.back();
      reclaiming.pop_back();
      reclaim(map);
    }
  }

  // Takes apart a counted value without references: out of its table, the members of a container
  // released, its storage and id kept for later values.
  void reclaim(uint32_t id) {
    const ValueKind kind = kindOf(id);
    const auto sameId = [id](const auto& candidate) { return candidate.id == id; };
    // A table given back holds no value; when it is built again, the value is gone.
    const bool tabled = (clearedTables & tableOf(kind)) == 0;
    if (kind != ValueKind::Map && kind != ValueKind::Array && kind != ValueKind::String) {
      const auto kindNumber = static_cast<uint32_t>(kind);
      if (tabled) {
        scalars.erase(scalars.find(scalarHash(payloads[id], kindNumber), sameId), scalarHashOf);
      }
    } else {
      const unsigned char* data = dataOf(id);
      size_t bytes;
      SlotTable<ReferenceSlot>& table =
          kind == ValueKind::Map ? maps : (kind == ValueKind::Array ? arrays : strings);
      if (tabled)
        table.erase(table.find(common::load32(data - kCountedHeader), sameId), storedHash);
      if (kind == ValueKind::String) {
        bytes = stringSize(data);
      } else {
        const size_t itemCount = size_t{countOf(id)} * (kind == ValueKind::Map ? 2 : 1);
        if (flagsOf(id) & kCountedMembers) {
          const auto* items = reinterpret_cast<const uint32_t*>(data);
          for (size_t i = 0; i < itemCount; ++i) {
            const uint32_t member = items[i];
            if (!isPermanent(member) && --references[member] == 0) reclaiming.push_back(member);
          }
        }
        bytes = itemCount * sizeof(uint32_t);
      }
      const SizeClass size = sizeClassOf(kCountedHeader + bytes);
      unsigned char* block = const_cast<unsigned char*>(data) - kCountedHeader;
      if (size.index >= freeBlocks.size()) freeBlocks.resize(size.index + 1, nullptr);
      std::memcpy(block, &freeBlocks[size.index], sizeof(unsigned char*));
      freeBlocks[size.index] = block;
    }
    // A stray release of a reclaimed handle finds a permanent empty value and does nothing.
    tags[id] = static_cast<uint8_t>(ValueKind::Empty) | kPermanentTag;
    payloads[id] = freeIds;
    freeIds = id;
    ++freeIdCount;
  }

  // The first reference to a counted value, its caller's.
  void startCount(uint32_t id) {
    if (id >= references.size()) references.resize(payloads.size());
    references[id] = 1;
  }

  // A value found again: the caller of a counted make gets a reference, any other caller keeps the
  // handle without one, which makes the value permanent.
  // A value found this often while counting is in wide use, and likely to stay: it becomes
  // permanent, which spares the counting of every later use. What this keeps beyond its time is
  // bounded by a share of the memory that once referred to it.
  void found(uint32_t id, bool counted) {
    if (counted && !isPermanent(id) && ++references[id] < kWidelyUsed) return;
    tags[id] |= kPermanentTag;
  }
  static constexpr uint32_t kWidelyUsed = 1024;

  static uint64_t scalarHashOf(const ScalarSlot& stored) {
    return scalarHash(stored.bits, stored.kind);
  }

  // The storage of a counted string or container starts with the table hash, which its reclaiming
  // needs, and then the size or count; it is rounded to whole size-class units.
  static constexpr size_t kCountedHeader = 2 * sizeof(uint32_t);

  // Storage for a counted map: a reclaimed block of its size class, or a new one.
  unsigned char* allocateCounted(size_t bytes) {
    const SizeClass size = sizeClassOf(bytes);
    if (size.index < freeBlocks.size() && freeBlocks[size.index] != nullptr) {
      unsigned char* block = freeBlocks[size.index];
      std::memcpy(&freeBlocks[size.index], block, sizeof(unsigned char*));
      return block;
    }
    return static_cast<unsigned char*>(children.allocate(size.bytes, alignof(uint64_t)));
  }

  static uint64_t scalarHash(uint64_t bits, uint32_t kind) { return common::hashWord(bits, kind); }

  static uint32_t stringHash(std::string_view text) {
    return static_cast<uint32_t>(
        common::hashBytes(text.data(), text.size(), static_cast<uint64_t>(0x5157)));
  }
  static uint32_t containerHash(ValueKind kind, const void* items, size_t byteCount) {
    return static_cast<uint32_t>(common::hashBytes(items, byteCount, static_cast<uint64_t>(kind)));
  }

  static constexpr uint8_t kStringTable = 1;
  static constexpr uint8_t kMapTable = 2;
  static constexpr uint8_t kArrayTable = 4;
  static constexpr uint8_t kScalarTable = 8;
  static constexpr uint8_t kEveryTable = kStringTable | kMapTable | kArrayTable | kScalarTable;
  // The table that finds values of the kind (none for the empty value and uint16s).
  static uint8_t tableOf(ValueKind kind) {
    switch (kind) {
      case ValueKind::Empty:
      case ValueKind::Uint16:
        return 0;
      case ValueKind::String:
        return kStringTable;
      case ValueKind::Map:
        return kMapTable;
      case ValueKind::Array:
        return kArrayTable;
      case ValueKind::Double:
      case ValueKind::Uint32:
      case ValueKind::Uint64:
      case ValueKind::Int32:
      case ValueKind::Boolean:
        return kScalarTable;
    }
    return 0;
  }

  // Puts every live value back into those of the `wanted` tables that were given back.
  void rebuildTables(uint8_t wanted) {
    const uint8_t rebuilt = clearedTables & wanted;
    if (rebuilt == 0) return;
    clearedTables = static_cast<uint8_t>(clearedTables & ~rebuilt);
    const auto never = [](const auto&) { return false; };
    for (uint32_t id = 1; id < payloads.size(); ++id) {
      const ValueKind kind = kindOf(id);
      if ((rebuilt & tableOf(kind)) == 0) continue;
      switch (kind) {
        case ValueKind::Empty:  // a reclaimed id
          break;
        case ValueKind::String: {
          const uint32_t hash = stringHash(textOf(id));
          strings.fill(strings.find(hash, never), ReferenceSlot{hash, id, dataOf(id)}, storedHash);
          break;
        }
        case ValueKind::Map:
        case ValueKind::Array: {
          if (isOversizedArray(id)) break;  // identical to nothing, so never looked up
          const size_t itemCount = size_t{countOf(id)} * (kind == ValueKind::Map ? 2 : 1);
          const uint32_t hash = containerHash(kind, dataOf(id), itemCount * sizeof(uint32_t));
          SlotTable<ReferenceSlot>& table = kind == ValueKind::Map ? maps : arrays;
          table.fill(table.find(hash, never), ReferenceSlot{hash, id, dataOf(id)}, storedHash);
          break;
        }
        case ValueKind::Uint16:  // found by the direct table, which stays
          break;
        case ValueKind::Double:
        case ValueKind::Uint32:
        case ValueKind::Uint64:
        case ValueKind::Int32:
        case ValueKind::Boolean: {
          const auto kindNumber = static_cast<uint32_t>(kind);
          const uint64_t bits = payloads[id];
          scalars.fill(
              scalars.find(scalarHash(bits, kindNumber), never), ScalarSlot{bits, id, kindNumber},
              [](const ScalarSlot& stored) { return scalarHash(stored.bits, stored.kind); });
          break;
        }
      }
    }
  }

  DatabaseValue scalar(ValueKind kind, uint64_t bits, uint8_t flags, bool counted) {
    return scalar(kind, bits, flags, counted, scalarHash(bits, static_cast<uint32_t>(kind)));
  }
  DatabaseValue scalar(ValueKind kind, uint64_t bits, uint8_t flags, bool counted, uint64_t hash) {
    rebuildTables(kScalarTable);
    const auto kindNumber = static_cast<uint32_t>(kind);
    ScalarSlot* slot = scalars.find(hash, [&](const ScalarSlot& candidate) {
      return candidate.bits == bits && candidate.kind == kindNumber;
    });
    if (slot->id != 0) {
      found(slot->id, counted);
      return DatabaseValue{slot->id};
    }
    const uint32_t id = add(bits, kind, static_cast<uint8_t>(counted ? flags : flags | kPermanent));
    if (counted) startCount(id);
    scalars.fill(slot, ScalarSlot{bits, id, kindNumber},
                 [](const ScalarSlot& stored) { return scalarHash(stored.bits, stored.kind); });
    return DatabaseValue{id};
  }

  static uint64_t storedHash(const ReferenceSlot& stored) { return stored.hash; }

  DatabaseValue string(std::string_view text, bool counted) {
    return string(text, counted, stringHash(text));
  }
  DatabaseValue string(std::string_view text, bool counted, uint32_t hash) {
    rebuildTables(kStringTable);
    ReferenceSlot* slot = strings.find(hash, [&](const ReferenceSlot& candidate) {
      return candidate.hash == hash && stringSize(candidate.data) == text.size() &&
             (text.empty() || std::memcmp(candidate.data, text.data(), text.size()) == 0);
    });
    if (slot->id != 0) {
      found(slot->id, counted);
      return DatabaseValue{slot->id};
    }
    unsigned char* bytes;
    counted = counted && text.size() < kLongStringSize;  // those stay, as the size field needs
    if (counted) {
      bytes = allocateCounted(kCountedHeader + text.size()) + kCountedHeader;
      const auto length = static_cast<uint32_t>(text.size());
      std::memcpy(bytes - kCountedHeader, &hash, sizeof hash);
      std::memcpy(bytes - sizeof length, &length, sizeof length);
    } else if (text.size() >= kLongStringSize) {
      const uint64_t length = text.size();
      constexpr size_t kHeader = sizeof length + sizeof kLongStringSize;
      bytes = static_cast<unsigned char*>(stringBytes.allocate(kHeader + text.size(), 1)) + kHeader;
      std::memcpy(bytes - kHeader, &length, sizeof length);
      std::memcpy(bytes - sizeof kLongStringSize, &kLongStringSize, sizeof kLongStringSize);
    } else {
      const auto length = static_cast<uint32_t>(text.size());
      bytes = static_cast<unsigned char*>(stringBytes.allocate(sizeof length + text.size(), 1)) +
              sizeof length;
      std::memcpy(bytes - sizeof length, &length, sizeof length);
    }
    if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
    const auto flags = static_cast<uint8_t>((text.size() > kMaxSizeField ? kUnencodable : 0) |
                                            (counted ? 0 : kPermanent));
    const uint32_t id = add(reinterpret_cast<uint64_t>(bytes), ValueKind::String, flags);
    if (counted) startCount(id);
    strings.fill(slot, ReferenceSlot{hash, id, bytes}, storedHash);
    return DatabaseValue{id};
  }

  // Maps and arrays: `items` are the children as 32-bit ids, `count` entries or elements. A counted
  // container comes with one reference for the caller; any other is made permanent. One that
  // `adopts` takes over the caller's references to its children (given back when it exists
  // already); any other adds references of its own.
  DatabaseValue container(ValueKind kind, const uint32_t* items, size_t itemCount, size_t count,
                          bool counted = false, bool adopts = false) {
    return container(kind, items, itemCount, count, counted, adopts,
                     containerHash(kind, items, itemCount * sizeof(uint32_t)));
  }
  // As above, with the containerHash of the items computed by the caller.
  DatabaseValue container(ValueKind kind, const uint32_t* items, size_t itemCount, size_t count,
                          bool counted, bool adopts, uint32_t hash) {
    rebuildTables(kind == ValueKind::Map ? kMapTable : kArrayTable);
    const size_t byteCount = itemCount * sizeof(uint32_t);
    SlotTable<ReferenceSlot>& table = kind == ValueKind::Map ? maps : arrays;
    ReferenceSlot* slot = table.find(hash, [&](const ReferenceSlot& candidate) {
      return candidate.hash == hash && common::load32(candidate.data - sizeof(uint32_t)) == count &&
             (byteCount == 0 || std::memcmp(candidate.data, items, byteCount) == 0);
    });
    if (slot->id != 0) {
      found(slot->id, counted);
      if (adopts) {
        for (size_t i = 0; i < itemCount; ++i) release(items[i]);
      }
      return DatabaseValue{slot->id};
    }
    uint8_t anyChild = 0;
    uint8_t everyChild = kPermanent;
    for (size_t i = 0; i < itemCount; ++i) {
      const uint8_t childFlags = flagsOf(items[i]);
      anyChild |= childFlags;
      everyChild &= childFlags;
    }
    const bool countedMembers = (everyChild & kPermanent) == 0;
    if (countedMembers && !adopts) {
      for (size_t i = 0; i < itemCount; ++i) retain(items[i]);
    }
    const auto flags =
        static_cast<uint8_t>((count > kMaxSizeField ? kUnencodable : 0) |
                             (anyChild & kInheritedFlags) | (countedMembers ? kCountedMembers : 0));
    const auto stored = static_cast<uint32_t>(count);
    unsigned char* copy;
    if (counted) {
      copy = allocateCounted(kCountedHeader + byteCount) + kCountedHeader;
      static_assert(sizeof hash == sizeof(uint32_t), "the header holds the hash the table keeps");
      std::memcpy(copy - kCountedHeader, &hash, sizeof hash);
    } else {
      copy = static_cast<unsigned char*>(
                 children.allocate(sizeof stored + byteCount, alignof(uint32_t))) +
             sizeof stored;
    }
    std::memcpy(copy - sizeof stored, &stored, sizeof stored);
    if (byteCount != 0) std::memcpy(copy, items, byteCount);
    const uint32_t id = add(reinterpret_cast<uint64_t>(copy), kind,
                            counted ? flags : static_cast<uint8_t>(flags | kPermanent));
    if (counted) startCount(id);
    table.fill(slot, ReferenceSlot{hash, id, copy}, storedHash);
    return DatabaseValue{id};
  }

  bool keyLess(DatabaseValue left, DatabaseValue right) const {
    std::string_view a = textOf(left.id);
    std::string_view b = textOf(right.id);
    size_t common = std::min(a.size(), b.size());
    int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    return order != 0 ? order < 0 : a.size() < b.size();
  }
};

ValueStore::ValueStore() : impl_(std::make_unique<Impl>()) {}
ValueStore::~ValueStore() = default;
ValueStore::ValueStore(ValueStore&&) noexcept = default;
ValueStore& ValueStore::operator=(ValueStore&&) noexcept = default;

DatabaseValue ValueStore::makeString(std::string_view text) {
  return impl_->string(text, impl_->counting);
}

DatabaseValue ValueStore::makeDouble(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  return impl_->scalar(ValueKind::Double, bits, scalarFlags(ValueKind::Double, bits),
                       impl_->counting);
}
DatabaseValue ValueStore::makeUint16(uint16_t value) {
  // Small integers are the commonest numbers in records; a direct table skips the hashing.
  if (impl_->uint16Ids.empty()) impl_->uint16Ids.assign(size_t{1} << 16, 0);
  // The direct table is the only index of uint16 values, so they stay out of the scalar table.
  uint32_t& id = impl_->uint16Ids[value];
  if (id == 0) id = impl_->add(value, ValueKind::Uint16, kPermanent);
  return DatabaseValue{id};
}
DatabaseValue ValueStore::makeUint32(uint32_t value) {
  return impl_->scalar(ValueKind::Uint32, value, 0, impl_->counting);
}
DatabaseValue ValueStore::makeUint64(uint64_t value) {
  return impl_->scalar(ValueKind::Uint64, value, 0, impl_->counting);
}
DatabaseValue ValueStore::makeInt32(int32_t value) {
  return impl_->scalar(ValueKind::Int32, static_cast<uint32_t>(value), 0, impl_->counting);
}
DatabaseValue ValueStore::makeBoolean(bool value) {
  return impl_->scalar(ValueKind::Boolean, value ? 1 : 0, 0, false);
}

// The internal header's functions reach the store's insides through this friend.
struct ValueStoreInternals {
  static ValueStore::Impl& impl(const ValueStore& values) { return *values.impl_; }
  static DatabaseValue makeMap(ValueStore& values, std::span<MapEntry> entries, bool counted);
  static size_t sortMapEntries(ValueStore::Impl& impl, std::span<MapEntry> entries);
  static uint32_t stringHash(std::string_view text) { return ValueStore::Impl::stringHash(text); }
  static uint64_t scalarHash(ValueKind kind, uint64_t bits) {
    return ValueStore::Impl::scalarHash(bits, static_cast<uint32_t>(kind));
  }
  static uint32_t mapHash(std::span<const MapEntry> entries) {
    return ValueStore::Impl::containerHash(ValueKind::Map, entries.data(), entries.size_bytes());
  }
};

DatabaseValue ValueStore::makeMap(std::span<MapEntry> entries) {
  return ValueStoreInternals::makeMap(*this, entries, impl_->counting);
}

DatabaseValue ValueStoreInternals::makeMap(ValueStore& values, std::span<MapEntry> entries,
                                           bool counted) {
  ValueStore::Impl& impl = *values.impl_;
  const size_t count = sortMapEntries(impl, entries);
  static_assert(sizeof(MapEntry) == 2 * sizeof(uint32_t));
  // While counting, maps take over the references the caller holds to their members.
  return impl.container(ValueKind::Map, reinterpret_cast<const uint32_t*>(entries.data()),
                        count * 2, count, counted, impl.counting);
}

// Sorts the entries by key and drops those that a later entry of the same key replaces (releasing
// their values while counting, as the map would have taken them over); returns how many are left.
size_t ValueStoreInternals::sortMapEntries(ValueStore::Impl& impl, std::span<MapEntry> entries) {
  const bool adopts = impl.counting;
  size_t count = entries.size();
  if (entries.size() <= 32) {
    // Most keys differ in their first 8 bytes, so comparing prefixes decides most orders without
    // a call or a look at the texts.
    struct Keyed {
      uint64_t prefix;
      MapEntry entry;
    };
    Keyed keyed[32];
    for (size_t i = 0; i < entries.size(); ++i) {
      keyed[i] = {orderPrefix(impl.textOf(entries[i].key.id)), entries[i]};
    }
    auto less = [&impl](const Keyed& a, const Keyed& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return a.entry.key != b.entry.key && impl.keyLess(a.entry.key, b.entry.key);
    };
    bool strictlySorted = true;
    for (size_t i = 1; i < entries.size() && strictlySorted; ++i) {
      strictlySorted = less(keyed[i - 1], keyed[i]);
    }
    if (!strictlySorted) {
      // Stable, so that among repeated keys the last one given stays last and wins below.
      for (size_t i = 1; i < entries.size(); ++i) {
        const Keyed moving = keyed[i];
        size_t j = i;
        for (; j > 0 && less(moving, keyed[j - 1]); --j) keyed[j] = keyed[j - 1];
        keyed[j] = moving;
      }
      count = 0;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && keyed[i + 1].entry.key == keyed[i].entry.key) {
          if (adopts) impl.release(keyed[i].entry.value.id);
          continue;
        }
        entries[count++] = keyed[i].entry;
      }
    }
  } else {
    auto less = [&impl](const MapEntry& a, const MapEntry& b) {
      return impl.keyLess(a.key, b.key);
    };
    bool strictlySorted = true;
    for (size_t i = 1; i < entries.size() && strictlySorted; ++i) {
      strictlySorted = less(entries[i - 1], entries[i]);
    }
    if (!strictlySorted) {
      std::stable_sort(entries.begin(), entries.end(), less);
      count = 0;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) {
          if (adopts) impl.release(entries[i].value.id);
          continue;
        }
        entries[count++] = entries[i];
      }
    }
  }
  return count;
}

DatabaseValue ValueStore::makeArray(std::span<const DatabaseValue> elements) {
  static_assert(sizeof(DatabaseValue) == sizeof(uint32_t));
  const bool counting = impl_->counting;
  return impl_->container(ValueKind::Array, reinterpret_cast<const uint32_t*>(elements.data()),
                          elements.size(), elements.size(), counting, counting);
}

DatabaseValue ValueStore::makeOversizedArray(uint64_t elementCount) {
  Impl& impl = *impl_;
  constexpr size_t kHeader = sizeof elementCount + sizeof kOversizedCount;
  auto* elements =
      static_cast<unsigned char*>(impl.children.allocate(kHeader, alignof(uint64_t))) + kHeader;
  std::memcpy(elements - kHeader, &elementCount, sizeof elementCount);
  std::memcpy(elements - sizeof kOversizedCount, &kOversizedCount, sizeof kOversizedCount);
  return DatabaseValue{impl.add(reinterpret_cast<uint64_t>(elements), ValueKind::Array,
                                static_cast<uint8_t>(kUnencodable | kPermanent))};
}

ValueKind ValueStore::kind(DatabaseValue value) const {
  return impl_->kindOf(value.id);
}

std::string_view ValueStore::stringText(DatabaseValue value) const {
  return impl_->textOf(value.id);
}
double ValueStore::doubleValue(DatabaseValue value) const {
  return std::bit_cast<double>(impl_->payloads[value.id]);
}
uint64_t ValueStore::unsignedValue(DatabaseValue value) const {
  return impl_->payloads[value.id];
}
int32_t ValueStore::int32Value(DatabaseValue value) const {
  return static_cast<int32_t>(static_cast<uint32_t>(impl_->payloads[value.id]));
}
bool ValueStore::booleanValue(DatabaseValue value) const {
  return impl_->payloads[value.id] != 0;
}

std::span<const MapEntry> ValueStore::mapEntries(DatabaseValue value) const {
  if (impl_->kindOf(value.id) != ValueKind::Map) return {};
  return {impl_->entriesOf(value.id), impl_->countOf(value.id)};
}
std::span<const DatabaseValue> ValueStore::arrayElements(DatabaseValue value) const {
  if (impl_->kindOf(value.id) != ValueKind::Array || impl_->isOversizedArray(value.id)) return {};
  return {impl_->elementsOf(value.id), impl_->countOf(value.id)};
}

bool ValueStore::keyLess(DatabaseValue left, DatabaseValue right) const {
  return impl_->keyLess(left, right);
}

bool ValueStore::holdsZeroDouble(DatabaseValue value) const {
  return (impl_->flagsOf(value.id) & kHoldsZeroDouble) != 0;
}

bool ValueStore::equal(DatabaseValue left, DatabaseValue right) const {
  if (left == right) return true;
  const Impl& impl = *impl_;
  // Without a zero double on both sides, equal values have the same encoding and so the same id.
  if (!(impl.flagsOf(left.id) & impl.flagsOf(right.id) & kHoldsZeroDouble)) return false;
  std::vector<std::pair<DatabaseValue, DatabaseValue>> pending{{left, right}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a == b) continue;
    const ValueKind kind = impl.kindOf(a.id);
    if (kind != impl.kindOf(b.id) ||
        !(impl.flagsOf(a.id) & impl.flagsOf(b.id) & kHoldsZeroDouble)) {
      return false;
    }
    switch (kind) {
      case ValueKind::Double:
        if (std::bit_cast<double>(impl.payloads[a.id]) !=
            std::bit_cast<double>(impl.payloads[b.id]))
          return false;
        break;
      case ValueKind::Map: {
        const uint32_t size = impl.countOf(a.id);
        if (size != impl.countOf(b.id)) return false;
        for (uint32_t i = 0; i < size; ++i) {
          const MapEntry& p = impl.entriesOf(a.id)[i];
          const MapEntry& q = impl.entriesOf(b.id)[i];
          if (p.key != q.key) return false;
          pending.emplace_back(p.value, q.value);
        }
        break;
      }
      case ValueKind::Array: {
        const uint32_t size = impl.countOf(a.id);
        if (size != impl.countOf(b.id)) return false;
        for (uint32_t i = 0; i < size; ++i) {
          pending.emplace_back(impl.elementsOf(a.id)[i], impl.elementsOf(b.id)[i]);
        }
        break;
      }
      default:
        return false;  // other kinds are equal only when identical
    }
  }
  return true;
}

Status ValueStore::checkEncodable(DatabaseValue value) const {
  const Impl& impl = *impl_;
  if (!(impl.flagsOf(value.id) & kUnencodable)) return Status();
  // Follow the first offending child in encoding order down to the size field that overflows.
  DatabaseValue current = value;
  for (;;) {
    const ValueKind kind = impl.kindOf(current.id);
    if (kind == ValueKind::String)
      return Status::failure(ErrorCode::kValueTooLarge, sizeError(impl.textOf(current.id).size()));
    if (impl.isOversizedArray(current.id)) {
      return Status::failure(ErrorCode::kValueTooLarge,
                             sizeError(impl.oversizedCountOf(current.id)));
    }
    const uint32_t size = impl.countOf(current.id);
    if (size > kMaxSizeField) return Status::failure(ErrorCode::kValueTooLarge, sizeError(size));
    DatabaseValue next = kEmptyValue;
    if (kind == ValueKind::Map) {
      for (const MapEntry& entry : mapEntries(current)) {
        if (impl.flagsOf(entry.key.id) & kUnencodable) {
          next = entry.key;
          break;
        }
        if (impl.flagsOf(entry.value.id) & kUnencodable) {
          next = entry.value;
          break;
        }
      }
    } else {
      for (DatabaseValue element : arrayElements(current)) {
        if (impl.flagsOf(element.id) & kUnencodable) {
          next = element;
          break;
        }
      }
    }
    if (next == kEmptyValue) return Status::failure(ErrorCode::kValueTooLarge, sizeError(size));
    current = next;
  }
}

void ValueStore::clearLookupTables() {
  clearLookupTablesButMaps();
  Impl& impl = *impl_;
  impl.maps.clear();
  impl.clearedTables |= Impl::kMapTable;
}

void ValueStore::clearLookupTablesButMaps() {
  Impl& impl = *impl_;
  impl.strings.clear();
  impl.arrays.clear();
  impl.scalars.clear();
  impl.clearedTables |= Impl::kStringTable | Impl::kArrayTable | Impl::kScalarTable;
}

void setCounting(ValueStore& values, bool counting) {
  ValueStoreInternals::impl(values).counting = counting;
}

DatabaseValue makeKey(ValueStore& values, std::string_view text) {
  return ValueStoreInternals::impl(values).string(text, false);
}

DatabaseValue makeCountedMap(ValueStore& values, std::span<MapEntry> entries) {
  return ValueStoreInternals::makeMap(values, entries, true);
}

DatabaseValue makeCountedMap(ValueStore& values, std::span<const MapEntry> sortedEntries,
                             uint32_t hash) {
  auto& impl = ValueStoreInternals::impl(values);
  static_assert(sizeof(MapEntry) == 2 * sizeof(uint32_t));
  // Sorted with each key once, the entries are what makeMap would hand on unchanged.
  return impl.container(ValueKind::Map, reinterpret_cast<const uint32_t*>(sortedEntries.data()),
                        sortedEntries.size() * 2, sortedEntries.size(), true, impl.counting, hash);
}

bool retain(ValueStore& values, DatabaseValue value) {
  auto& impl = ValueStoreInternals::impl(values);
  if (impl.isPermanent(value.id)) return false;
  impl.retain(value.id);
  return true;
}

bool release(ValueStore& values, DatabaseValue value) {
  auto& impl = ValueStoreInternals::impl(values);
  if (impl.isPermanent(value.id)) return false;
  impl.release(value.id);
  return true;
}

bool releaseUnlessLast(ValueStore& values, DatabaseValue value) {
  auto& impl = ValueStoreInternals::impl(values);
  if (impl.isPermanent(value.id)) return true;
  uint32_t& references = impl.references[value.id];
  if (references <= 1) return false;
  --references;
  return true;
}

void retainTimes(ValueStore& values, DatabaseValue value, uint32_t count) {
  auto& impl = ValueStoreInternals::impl(values);
  if (!impl.isPermanent(value.id)) impl.references[value.id] += count;
}

bool isCounted(const ValueStore& values, DatabaseValue value) {
  return !ValueStoreInternals::impl(values).isPermanent(value.id);
}

void replaceReference(ValueStore& values, DatabaseValue from, DatabaseValue to) {
  auto& impl = ValueStoreInternals::impl(values);
  impl.retain(to.id);
  impl.release(from.id);
}

void prefetchValue(const ValueStore& values, DatabaseValue value) {
  const auto& impl = ValueStoreInternals::impl(values);
  if (value.id >= impl.tags.size()) return;
  __builtin_prefetch(&impl.tags[value.id]);
  __builtin_prefetch(&impl.payloads[value.id]);
}

void prefetchMembers(const ValueStore& values, DatabaseValue value) {
  const auto& impl = ValueStoreInternals::impl(values);
  if (value.id >= impl.tags.size()) return;
  const ValueKind kind = impl.kindOf(value.id);
  // The count stands right before the members, in the same line as the first of them or the one
  // before.
  if (kind == ValueKind::Map || kind == ValueKind::Array) {
    __builtin_prefetch(impl.dataOf(value.id) - sizeof(uint32_t));
  }
}

void prefetchText(const ValueStore& values, DatabaseValue value) {
  const auto& impl = ValueStoreInternals::impl(values);
  if (value.id < impl.tags.size() && impl.kindOf(value.id) == ValueKind::String) {
    __builtin_prefetch(impl.dataOf(value.id) - sizeof(uint32_t));
  }
}

void prefetchReferences(const ValueStore& values, DatabaseValue value) {
  const auto& impl = ValueStoreInternals::impl(values);
  if (value.id >= impl.tags.size()) return;
  __builtin_prefetch(&impl.tags[value.id]);
  if (value.id < impl.references.size()) __builtin_prefetch(&impl.references[value.id], 1);
}

DatabaseValue makeCountedMapAdopting(ValueStore& values, std::span<const MapEntry> sortedEntries,
                                     uint32_t hash) {
  auto& impl = ValueStoreInternals::impl(values);
  return impl.container(ValueKind::Map, reinterpret_cast<const uint32_t*>(sortedEntries.data()),
                        sortedEntries.size() * 2, sortedEntries.size(), true, true, hash);
}

uint32_t mapHash(std::span<const MapEntry> sortedEntries) {
  return ValueStoreInternals::mapHash(sortedEntries);
}

void prefetchMapSlot(const ValueStore& values, uint32_t hash) {
  const auto& impl = ValueStoreInternals::impl(values);
  if ((impl.clearedTables & impl.kMapTable) == 0) __builtin_prefetch(impl.maps.home(hash));
}

void prefetchMapCandidate(const ValueStore& values, uint32_t hash) {
  const auto& impl = ValueStoreInternals::impl(values);
  if ((impl.clearedTables & impl.kMapTable) != 0) return;
  const ReferenceSlot& home = *impl.maps.home(hash);
  // The count in front of the entries, and the entries, which a lookup compares.
  if (home.hash == hash && home.id != 0) __builtin_prefetch(home.data - sizeof(uint32_t));
}

size_t sortMapEntries(ValueStore& values, std::span<MapEntry> entries) {
  return ValueStoreInternals::sortMapEntries(ValueStoreInternals::impl(values), entries);
}

DatabaseValue makeSortedMap(ValueStore& values, std::span<const MapEntry> sortedEntries,
                            uint32_t hash) {
  auto& impl = ValueStoreInternals::impl(values);
  return impl.container(ValueKind::Map, reinterpret_cast<const uint32_t*>(sortedEntries.data()),
                        sortedEntries.size() * 2, sortedEntries.size(), impl.counting,
                        impl.counting, hash);
}

DatabaseValue findMap(const ValueStore& values, std::span<const MapEntry> sortedEntries,
                      uint32_t hash) {
  const auto& impl = ValueStoreInternals::impl(values);
  const auto* items = reinterpret_cast<const uint32_t*>(sortedEntries.data());
  const size_t byteCount = sortedEntries.size_bytes();
  const ReferenceSlot* slot = impl.maps.find(hash, [&](const ReferenceSlot& candidate) {
    return candidate.hash == hash &&
           common::load32(candidate.data - sizeof(uint32_t)) == sortedEntries.size() &&
           (byteCount == 0 || std::memcmp(candidate.data, items, byteCount) == 0);
  });
  return DatabaseValue{slot->id};
}

void prepareForSharedReads(ValueStore& values) {
  auto& impl = ValueStoreInternals::impl(values);
  impl.rebuildTables(impl.kMapTable);
}

uint32_t stringHash(std::string_view text) {
  return ValueStoreInternals::stringHash(text);
}

uint64_t scalarHash(ValueKind kind, uint64_t bits) {
  return ValueStoreInternals::scalarHash(kind, bits);
}

DatabaseValue makeStringOfHash(ValueStore& values, std::string_view text, uint32_t hash) {
  auto& impl = ValueStoreInternals::impl(values);
  return impl.string(text, impl.counting, hash);
}

// As the make function of the kind. The low half of the hash places a scalar in a table of up to
// 2^32 slots; a larger one needs the whole hash.
DatabaseValue makeScalarOfHash(ValueStore& values, ValueKind kind, uint64_t bits,
                               uint32_t hashLow) {
  auto& impl = ValueStoreInternals::impl(values);
  impl.rebuildTables(impl.kScalarTable);
  const uint64_t hash = impl.scalars.slotCount() > (uint64_t{1} << 32)
                            ? ValueStoreInternals::scalarHash(kind, bits)
                            : hashLow;
  return impl.scalar(kind, bits, scalarFlags(kind, bits), impl.counting, hash);
}

void prefetchString(const ValueStore& values, uint32_t hash) {
  __builtin_prefetch(ValueStoreInternals::impl(values).strings.home(hash));
}

void prefetchScalar(const ValueStore& values, uint64_t hash) {
  __builtin_prefetch(ValueStoreInternals::impl(values).scalars.home(hash));
}

size_t valueCount(const ValueStore& values) {
  return ValueStoreInternals::impl(values).payloads.size();
}

size_t liveValueCount(const ValueStore& values) {
  const auto& impl = ValueStoreInternals::impl(values);
  return impl.payloads.size() - impl.freeIdCount;
}

ProbeStatistics probeStatistics(const ValueStore& values) {
  auto& impl = ValueStoreInternals::impl(values);
  using Impl = std::remove_reference_t<decltype(impl)>;
  impl.rebuildTables(Impl::kEveryTable);
  ProbeStatistics statistics;
  impl.strings.addProbes(Impl::storedHash, statistics);
  impl.maps.addProbes(Impl::storedHash, statistics);
  impl.arrays.addProbes(Impl::storedHash, statistics);
  impl.scalars.addProbes(
      [](const ScalarSlot& stored) { return Impl::scalarHash(stored.bits, stored.kind); },
      statistics);
  return statistics;
}

}  // namespace mmdb
