// ValueStore: hash-consed storage of immutable values in contiguous arrays and chunked arenas.
#include "mmdb/database_value.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace mmdb {
namespace {

enum ValueFlags : uint8_t {
  kHoldsZeroDouble = 1,  // some double at any depth is +0.0 or -0.0
  kUnencodable = 2,      // some size field at any depth exceeds kMaxSizeField
};

// Strings of this length or longer keep their true length in front of their bytes.
constexpr uint32_t kLongStringSize = UINT32_MAX;

// Bump allocator over large blocks, so that stored bytes never move and no value costs a heap
// allocation of its own.
class Arena {
 public:
  void* allocate(size_t size, size_t alignment) {
    size_t padding =
        (alignment - (reinterpret_cast<uintptr_t>(cursor_) & (alignment - 1))) & (alignment - 1);
    if (size + padding > remaining_) {
      if (size > kBlockSize / 4) {
        blocks_.push_back(std::make_unique<unsigned char[]>(size + alignment));
        void* start = blocks_.back().get();
        size_t space = size + alignment;
        return std::align(alignment, size, start, space);
      }
      blocks_.push_back(std::make_unique<unsigned char[]>(kBlockSize));
      cursor_ = blocks_.back().get();
      remaining_ = kBlockSize;
      padding = 0;
    }
    unsigned char* result = cursor_ + padding;
    cursor_ = result + size;
    remaining_ -= size + padding;
    return result;
  }

 private:
  static constexpr size_t kBlockSize = size_t{1} << 20;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  unsigned char* cursor_ = nullptr;
  size_t remaining_ = 0;
};

inline uint64_t load64(const unsigned char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

inline uint64_t mix(uint64_t word) {
  word ^= word >> 32;
  word *= 0xd6e8feb86659fd93ULL;
  word ^= word >> 32;
  return word;
}

uint64_t hashBytes(const void* data, size_t size, uint64_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint64_t hash = seed ^ (size * 0x9e3779b97f4a7c15ULL);
  while (size >= 8) {
    hash = mix(hash ^ load64(bytes)) + 0x9e3779b97f4a7c15ULL;
    bytes += 8;
    size -= 8;
  }
  if (size > 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, bytes, size);
    hash = mix(hash ^ tail ^ (uint64_t{size} << 56));
  }
  return mix(hash);
}

std::string sizeError(uint64_t size) {
  return "cannot store " + std::to_string(size) + " bytes; max size is " +
         std::to_string(kMaxSizeField);
}

}  // namespace

struct ValueStore::Impl {
  struct Node {
    uint64_t payload = 0;  // scalar bits, or the address of string bytes / children in an arena
    uint32_t size = 0;     // string bytes, map entries or array elements
    ValueKind kind = ValueKind::Empty;
    uint8_t flags = 0;
  };

  std::vector<Node> nodes{Node{}};  // id 0 is the empty value
  // Open addressing; a slot holds a value's 32-bit hash above its id, so that probing past other
  // values never touches their nodes. 0 marks a free slot (id 0 is never stored).
  std::vector<uint64_t> slots = std::vector<uint64_t>(1024, 0);
  size_t used = 0;
  std::vector<uint32_t> uint16Ids;  // id of each uint16 value made so far, 0 for none yet
  Arena strings;
  Arena children;

  const unsigned char* bytesOf(const Node& node) const {
    return reinterpret_cast<const unsigned char*>(node.payload);
  }
  std::string_view textOf(const Node& node) const {
    const unsigned char* bytes = bytesOf(node);
    if (node.size != kLongStringSize) return {reinterpret_cast<const char*>(bytes), node.size};
    uint64_t length;
    std::memcpy(&length, bytes, sizeof length);
    return {reinterpret_cast<const char*>(bytes + sizeof length), length};
  }
  const MapEntry* entriesOf(const Node& node) const {
    return reinterpret_cast<const MapEntry*>(node.payload);
  }
  const DatabaseValue* elementsOf(const Node& node) const {
    return reinterpret_cast<const DatabaseValue*>(node.payload);
  }

  // Finds the slot of a value that `same` accepts, or the free slot where it belongs.
  template <class Same>
  uint64_t* find(uint32_t hash, Same&& same) {
    size_t mask = slots.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask) {
      uint64_t slot = slots[index];
      if (slot == 0 || (slot >> 32 == hash && same(nodes[static_cast<uint32_t>(slot)]))) {
        return &slots[index];
      }
    }
  }
  static DatabaseValue idOf(const uint64_t* slot) {
    return DatabaseValue{static_cast<uint32_t>(*slot)};
  }

  DatabaseValue add(uint64_t* slot, uint32_t hash, Node node) {
    auto id = static_cast<uint32_t>(nodes.size());
    nodes.push_back(node);
    *slot = uint64_t{hash} << 32 | id;
    if (++used * 2 > slots.size()) grow();
    return DatabaseValue{id};
  }

  void grow() {
    std::vector<uint64_t> bigger(slots.size() * 2, 0);
    size_t mask = bigger.size() - 1;
    for (uint64_t slot : slots) {
      if (slot == 0) continue;
      size_t index = (slot >> 32) & mask;
      while (bigger[index] != 0) index = (index + 1) & mask;
      bigger[index] = slot;
    }
    slots = std::move(bigger);
  }

  DatabaseValue scalar(ValueKind kind, uint64_t bits, uint8_t flags) {
    auto hash = static_cast<uint32_t>(mix(bits * 31 + static_cast<uint64_t>(kind) + 1));
    uint64_t* slot =
        find(hash, [&](const Node& node) { return node.kind == kind && node.payload == bits; });
    if (*slot != 0) return idOf(slot);
    return add(slot, hash, Node{bits, 0, kind, flags});
  }

  DatabaseValue string(std::string_view text) {
    auto hash =
        static_cast<uint32_t>(hashBytes(text.data(), text.size(), static_cast<uint64_t>(0x5157)));
    uint64_t* slot = find(hash, [&](const Node& node) {
      return node.kind == ValueKind::String && textOf(node) == text;
    });
    if (*slot != 0) return idOf(slot);
    Node node;
    node.kind = ValueKind::String;
    node.flags = text.size() > kMaxSizeField ? kUnencodable : 0;
    unsigned char* bytes;
    if (text.size() >= kLongStringSize) {
      uint64_t length = text.size();
      bytes = static_cast<unsigned char*>(strings.allocate(sizeof length + text.size(), 1));
      std::memcpy(bytes, &length, sizeof length);
      std::memcpy(bytes + sizeof length, text.data(), text.size());
      node.size = kLongStringSize;
    } else {
      bytes = static_cast<unsigned char*>(strings.allocate(text.size(), 1));
      if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
      node.size = static_cast<uint32_t>(text.size());
    }
    node.payload = reinterpret_cast<uint64_t>(bytes);
    return add(slot, hash, node);
  }

  // Maps and arrays: `items` are the children as 32-bit ids, `count` entries or elements.
  DatabaseValue container(ValueKind kind, const uint32_t* items, size_t itemCount, size_t count) {
    size_t byteCount = itemCount * sizeof(uint32_t);
    auto hash = static_cast<uint32_t>(hashBytes(items, byteCount, static_cast<uint64_t>(kind)));
    uint64_t* slot = find(hash, [&](const Node& node) {
      return node.kind == kind && node.size == count &&
             (byteCount == 0 ||
              std::memcmp(reinterpret_cast<const void*>(node.payload), items, byteCount) == 0);
    });
    if (*slot != 0) return idOf(slot);
    uint8_t flags = count > kMaxSizeField ? kUnencodable : 0;
    for (size_t i = 0; i < itemCount; ++i) flags |= nodes[items[i]].flags;
    auto* copy = static_cast<uint32_t*>(children.allocate(byteCount, alignof(uint32_t)));
    if (byteCount != 0) std::memcpy(copy, items, byteCount);
    return add(slot, hash,
               Node{reinterpret_cast<uint64_t>(copy), static_cast<uint32_t>(count), kind, flags});
  }

  bool keyLess(DatabaseValue left, DatabaseValue right) const {
    std::string_view a = textOf(nodes[left.id]);
    std::string_view b = textOf(nodes[right.id]);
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
  return impl_->string(text);
}

DatabaseValue ValueStore::makeDouble(double value) {
  return impl_->scalar(ValueKind::Double, std::bit_cast<uint64_t>(value),
                       value == 0.0 ? kHoldsZeroDouble : 0);
}
DatabaseValue ValueStore::makeUint16(uint16_t value) {
  // Small integers are the commonest numbers in records; a direct table skips the hashing.
  if (impl_->uint16Ids.empty()) impl_->uint16Ids.assign(size_t{1} << 16, 0);
  uint32_t& id = impl_->uint16Ids[value];
  if (id == 0) id = impl_->scalar(ValueKind::Uint16, value, 0).id;
  return DatabaseValue{id};
}
DatabaseValue ValueStore::makeUint32(uint32_t value) {
  return impl_->scalar(ValueKind::Uint32, value, 0);
}
DatabaseValue ValueStore::makeUint64(uint64_t value) {
  return impl_->scalar(ValueKind::Uint64, value, 0);
}
DatabaseValue ValueStore::makeInt32(int32_t value) {
  return impl_->scalar(ValueKind::Int32, static_cast<uint32_t>(value), 0);
}
DatabaseValue ValueStore::makeBoolean(bool value) {
  return impl_->scalar(ValueKind::Boolean, value ? 1 : 0, 0);
}

DatabaseValue ValueStore::makeMap(std::span<MapEntry> entries) {
  auto less = [this](const MapEntry& a, const MapEntry& b) { return impl_->keyLess(a.key, b.key); };
  bool strictlySorted = true;
  for (size_t i = 1; i < entries.size() && strictlySorted; ++i) {
    strictlySorted = less(entries[i - 1], entries[i]);
  }
  size_t count = entries.size();
  if (!strictlySorted) {
    // Stable, so that among repeated keys the last one given stays last and wins below.
    if (entries.size() <= 32) {
      for (size_t i = 1; i < entries.size(); ++i) {
        MapEntry moving = entries[i];
        size_t j = i;
        for (; j > 0 && less(moving, entries[j - 1]); --j) entries[j] = entries[j - 1];
        entries[j] = moving;
      }
    } else {
      std::stable_sort(entries.begin(), entries.end(), less);
    }
    count = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
      entries[count++] = entries[i];
    }
  }
  static_assert(sizeof(MapEntry) == 2 * sizeof(uint32_t));
  return impl_->container(ValueKind::Map, reinterpret_cast<const uint32_t*>(entries.data()),
                          count * 2, count);
}

DatabaseValue ValueStore::makeArray(std::span<const DatabaseValue> elements) {
  static_assert(sizeof(DatabaseValue) == sizeof(uint32_t));
  return impl_->container(ValueKind::Array, reinterpret_cast<const uint32_t*>(elements.data()),
                          elements.size(), elements.size());
}

ValueKind ValueStore::kind(DatabaseValue value) const {
  return impl_->nodes[value.id].kind;
}

std::string_view ValueStore::stringText(DatabaseValue value) const {
  return impl_->textOf(impl_->nodes[value.id]);
}
double ValueStore::doubleValue(DatabaseValue value) const {
  return std::bit_cast<double>(impl_->nodes[value.id].payload);
}
uint64_t ValueStore::unsignedValue(DatabaseValue value) const {
  return impl_->nodes[value.id].payload;
}
int32_t ValueStore::int32Value(DatabaseValue value) const {
  return static_cast<int32_t>(static_cast<uint32_t>(impl_->nodes[value.id].payload));
}
bool ValueStore::booleanValue(DatabaseValue value) const {
  return impl_->nodes[value.id].payload != 0;
}

std::span<const MapEntry> ValueStore::mapEntries(DatabaseValue value) const {
  const Impl::Node& node = impl_->nodes[value.id];
  if (node.kind != ValueKind::Map) return {};
  return {impl_->entriesOf(node), node.size};
}
std::span<const DatabaseValue> ValueStore::arrayElements(DatabaseValue value) const {
  const Impl::Node& node = impl_->nodes[value.id];
  if (node.kind != ValueKind::Array) return {};
  return {impl_->elementsOf(node), node.size};
}

bool ValueStore::keyLess(DatabaseValue left, DatabaseValue right) const {
  return impl_->keyLess(left, right);
}

bool ValueStore::equal(DatabaseValue left, DatabaseValue right) const {
  if (left == right) return true;
  const auto& nodes = impl_->nodes;
  // Without a zero double on both sides, equal values have the same encoding and so the same id.
  if (!(nodes[left.id].flags & nodes[right.id].flags & kHoldsZeroDouble)) return false;
  std::vector<std::pair<DatabaseValue, DatabaseValue>> pending{{left, right}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a == b) continue;
    const Impl::Node& x = nodes[a.id];
    const Impl::Node& y = nodes[b.id];
    if (x.kind != y.kind || x.size != y.size || !(x.flags & y.flags & kHoldsZeroDouble)) {
      return false;
    }
    switch (x.kind) {
      case ValueKind::Double:
        if (std::bit_cast<double>(x.payload) != std::bit_cast<double>(y.payload)) return false;
        break;
      case ValueKind::Map:
        for (uint32_t i = 0; i < x.size; ++i) {
          const MapEntry& p = impl_->entriesOf(x)[i];
          const MapEntry& q = impl_->entriesOf(y)[i];
          if (p.key != q.key) return false;
          pending.emplace_back(p.value, q.value);
        }
        break;
      case ValueKind::Array:
        for (uint32_t i = 0; i < x.size; ++i) {
          pending.emplace_back(impl_->elementsOf(x)[i], impl_->elementsOf(y)[i]);
        }
        break;
      default:
        return false;  // other kinds are equal only when identical
    }
  }
  return true;
}

Status ValueStore::checkEncodable(DatabaseValue value) const {
  const auto& nodes = impl_->nodes;
  if (!(nodes[value.id].flags & kUnencodable)) return Status();
  // Follow the first offending child in encoding order down to the size field that overflows.
  DatabaseValue current = value;
  for (;;) {
    const Impl::Node& node = nodes[current.id];
    if (node.kind == ValueKind::String)
      return Status::failure(sizeError(impl_->textOf(node).size()));
    if (node.size > kMaxSizeField) return Status::failure(sizeError(node.size));
    DatabaseValue next = kEmptyValue;
    if (node.kind == ValueKind::Map) {
      for (const MapEntry& entry : mapEntries(current)) {
        if (nodes[entry.key.id].flags & kUnencodable) {
          next = entry.key;
          break;
        }
        if (nodes[entry.value.id].flags & kUnencodable) {
          next = entry.value;
          break;
        }
      }
    } else {
      for (DatabaseValue element : arrayElements(current)) {
        if (nodes[element.id].flags & kUnencodable) {
          next = element;
          break;
        }
      }
    }
    if (next == kEmptyValue) return Status::failure(sizeError(node.size));
    current = next;
  }
}

size_t ValueStore::valueCount() const {
  return impl_->nodes.size();
}

}  // namespace mmdb
