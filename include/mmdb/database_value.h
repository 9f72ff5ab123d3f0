// Immutable MMDB data-model values, interned in a ValueStore so that identical values share one id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "mmdb/status.h"

namespace mmdb {

enum class ValueKind : uint8_t {
  Empty,  // stands for a JSON null; has no encoding
  Map,
  Array,
  String,
  Double,
  Uint16,
  Uint32,
  Uint64,
  Int32,
  Boolean,
};

// Handle of a value in a ValueStore. Two handles from one store are equal exactly when the values
// are identical, that is when their full (pointer-free) encodings are byte-for-byte the same.
struct DatabaseValue {
  uint32_t id = 0;  // 0 is the empty value
  friend bool operator==(DatabaseValue, DatabaseValue) = default;
};

inline constexpr DatabaseValue kEmptyValue{};

// One map member. The key is a String value of the same store.
struct MapEntry {
  DatabaseValue key;
  DatabaseValue value;
};

// The largest size field an MMDB control byte can express: bytes of a string, entries of a map,
// elements of an array.
inline constexpr uint64_t kMaxSizeField = 16843036;

// The most levels of nesting that MMDB readers decode: the value a search-tree record points at is
// level 1, each map member or array element one level below its container. libmaxminddb refuses
// deeper data, and it counts every pointer to a map or an array as one more level.
inline constexpr uint32_t kMaxNestingLevels = 512;

// How many slots a lookup of each stored entry visits in a hash table, over all its entries: the
// most and the total. Inputs chosen to make many hashes collide would show as long lookups here.
struct ProbeStatistics {
  size_t entries = 0;
  size_t longest = 0;
  size_t total = 0;

  double mean() const {
    return entries == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(entries);
  }
  void add(size_t probes) {
    ++entries;
    total += probes;
    if (probes > longest) longest = probes;
  }
};

// Owns every value of a run. Values are never changed; making a value that is identical to a live
// one returns the existing handle, so "identical" is a comparison of ids and each value is hashed
// and stored once, when it is first made. Nested values are referenced by id, never copied.
//
// Lifetime: values made by the make functions (makeMap included) are permanent. They stay, with
// their ids, as long as the store, so a caller may keep any handle it was given and use it again at
// any time. Owners that replace values again and again, as the search tree's merges do, make
// counted maps with makeCountedMap instead: such a map lives while references to it remain (each
// from retain or its making, each from a map or array that holds it as a member), and the last
// release reclaims it, drops its references to its members and gives its id and storage to later
// values. The handle of a reclaimed value must not be used again; a counted value that a caller
// makes again without counting becomes permanent. A store that is counting (setCounting) makes
// every value counted but uint16 and boolean values, which are few.
class ValueStore {
 public:
  ValueStore();
  ~ValueStore();
  ValueStore(ValueStore&&) noexcept;
  ValueStore& operator=(ValueStore&&) noexcept;
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;

  // While on, the make functions make counted values (uint16 and boolean values and makeKey
  // excepted), each with one reference for the caller, and makeMap and makeArray take over the
  // caller's references to the members they are given (members that a later one of the same key
  // replaces are released). Off, as at first, they make permanent values.
  void setCounting(bool counting);

  DatabaseValue makeString(std::string_view text);
  // A permanent string whatever the mode, for handles kept without references (map keys).
  DatabaseValue makeKey(std::string_view text);
  DatabaseValue makeDouble(double value);
  DatabaseValue makeUint16(uint16_t value);
  DatabaseValue makeUint32(uint32_t value);
  DatabaseValue makeUint64(uint64_t value);
  DatabaseValue makeInt32(int32_t value);
  DatabaseValue makeBoolean(bool value);
  // `entries` may come in any order and may repeat a key; the later of two entries with the same
  // key wins. Keys must be String values of this store, values must not be empty. The span is
  // reordered.
  DatabaseValue makeMap(std::span<MapEntry> entries);
  // Elements must not be empty values.
  DatabaseValue makeArray(std::span<const DatabaseValue> elements);
  // Stands for an array of `elementCount` elements, more than kMaxSizeField, that is not kept:
  // checkEncodable refuses it with its size, as it would the array, and arrayElements gives none.
  // Each call makes a new permanent value, identical to no other.
  DatabaseValue makeOversizedArray(uint64_t elementCount);

  // As makeMap, but the map is counted (unless it already exists as a permanent value) and comes
  // with one reference that the caller owns and must release.
  DatabaseValue makeCountedMap(std::span<MapEntry> entries);
  // Adds a reference to a live value or drops one; dropping the last reclaims the value. Both do
  // nothing to permanent values, and return whether the value is counted.
  bool retain(DatabaseValue value);
  bool release(DatabaseValue value);
  // retain(`to`), then release(`from`), in one call.
  void replaceReference(DatabaseValue from, DatabaseValue to);

  ValueKind kind(DatabaseValue value) const;
  std::string_view stringText(DatabaseValue value) const;
  double doubleValue(DatabaseValue value) const;
  uint64_t unsignedValue(DatabaseValue value) const;  // Uint16, Uint32 and Uint64
  int32_t int32Value(DatabaseValue value) const;
  bool booleanValue(DatabaseValue value) const;
  // Map entries sorted ascending by the unsigned bytes of their keys, each key once.
  std::span<const MapEntry> mapEntries(DatabaseValue value) const;
  std::span<const DatabaseValue> arrayElements(DatabaseValue value) const;

  // Orders keys (String values) by their unsigned bytes, as the encoding sorts map members.
  bool keyLess(DatabaseValue left, DatabaseValue right) const;

  // Whether a double +0.0 or -0.0 stands anywhere in the value: only such values can be equal
  // without being identical.
  bool holdsZeroDouble(DatabaseValue value) const;

  // Equal values have the same kinds and contents at every level, doubles compared by numeric value
  // (so +0.0 equals -0.0). Identical values are always equal.
  bool equal(DatabaseValue left, DatabaseValue right) const;

  // Success, or "cannot store %d bytes; max size is %d" for the first string, map or array in
  // encoding order whose size field would exceed kMaxSizeField.
  Status checkEncodable(DatabaseValue value) const;

  // One more than the largest id given so far, the empty value's included; ids are below this.
  size_t valueCount() const;
  // Number of values alive now, the empty value included: made and not reclaimed.
  size_t liveValueCount() const;

  // Over the tables of strings, maps, arrays and other scalars (not the direct table of uint16s).
  ProbeStatistics probeStatistics() const;

  // Gives back the memory of the tables that find existing values, for a store that from now on is
  // only read, as while a database is written from it. Values stay as they are; the next call that
  // makes or releases a value first builds the tables again from every live value.
  void clearLookupTables();

 private:
  struct Impl;
  DatabaseValue makeMapOf(std::span<MapEntry> entries, bool counted);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mmdb
