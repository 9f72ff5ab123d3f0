// Rendered JSON texts of data values by their offset, in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mmdb_dump {

// What rendering a value took, beside its text: the items it expanded to, itself included, the
// levels below it and its bytes of strings, so that a reuse keeps to the limits that rendering it
// again would meet.
struct CachedValue {
  std::string_view text;
  uint32_t items = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;  // of strings and bytes
};

// One text arena under an open-addressing index. When either is full, everything is dropped at
// once: memory stays bounded, and the values that follow, which networks mostly share, fill it
// again.
class RenderedValueCache {
 public:
  // About `arenaBudget` bytes of text; the index holds about one entry per 64 bytes of a data
  // section of `dataSize` bytes, within fixed bounds.
  RenderedValueCache(size_t arenaBudget, size_t dataSize);

  // The entry for the value at `offset`, if there is one; valid until the next insert.
  const CachedValue* find(uint32_t offset) const;
  // Keeps `value` (its text is copied) unless its text is too large to be worth the room.
  void insert(uint32_t offset, const CachedValue& value);

 private:
  struct Slot {
    uint32_t offset = 0;
    CachedValue value;  // an empty text marks a free slot; no rendered value is empty
  };
  uint32_t home(uint32_t offset) const { return (offset * 0x9E3779B1u) >> shift_; }
  void clear();

  std::vector<Slot> slots_;
  uint32_t mask_;
  unsigned shift_;
  std::string arena_;
  size_t arenaBudget_;
  size_t used_ = 0;
};

}  // namespace mmdb_dump
