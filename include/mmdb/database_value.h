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
  // The empty value, kEmptyValue: no data. An empty record of a tree holds it; it has no encoding,
  // so inserting it fails, and so does writing a map or array that holds it.
  Empty,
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

// Owns every value of a run. Values are never changed; making a value that is identical to a live
// one returns the existing handle, so "identical" is a comparison of ids and each value is hashed
// and stored once, when it is first made. Nested values are referenced by id, never copied. Every
// value made here stays, with its id, as long as the store, so a caller may keep any handle it was
// given and use it again at any time. Not thread-safe.
class ValueStore {
 public:
  ValueStore();
  ~ValueStore();
  ValueStore(ValueStore&&) noexcept;
  ValueStore& operator=(ValueStore&&) noexcept;
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;

  DatabaseValue makeString(std::string_view text);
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

  // Gives back the memory of the tables that find existing values, for a store that from now on is
  // only read, as while a database is written from it. Values stay as they are; the next call that
  // makes a value first builds the table of its kind again from every live value.
  void clearLookupTables();
  // The same but for the table of maps, for a store that from now on only makes maps, as a tree's
  // insertions do when they merge.
  void clearLookupTablesButMaps();

 private:
  // The reference counting of the values a tree makes, and the store's diagnostics
  // (mmdb/value_store_internal.h).
  friend struct ValueStoreInternals;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mmdb
