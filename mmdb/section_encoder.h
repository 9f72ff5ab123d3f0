// Encoding of values into one MMDB section, reusing earlier encodings through pointers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mmdb/database_value.h"
#include "mmdb/status.h"

namespace mmdb {

// Appends values to one section (the data section or the metadata). It remembers, by value
// identity, where each value was first written in full, so later repeats can point at it.
class SectionEncoder {
 public:
  // With `pointers` false every value is written in full.
  explicit SectionEncoder(const ValueStore& values, bool pointers = true);
  ~SectionEncoder();
  SectionEncoder(SectionEncoder&&) noexcept;
  SectionEncoder& operator=(SectionEncoder&&) noexcept;

  // Offset of an encoding of the value a search-tree record holds: an earlier encoding of an
  // identical value (also one nested in an earlier value), or a new full write at the section's
  // end.
  Result<uint32_t> writeRecord(DatabaseValue value);
  // Writes a nested value in full or as a pointer; returns the number of bytes written.
  Result<uint64_t> writeValue(DatabaseValue value);
  // Writes a value in full, never as a pointer, its nested values through writeValue; returns the
  // number of bytes written.
  Result<uint64_t> writeFull(DatabaseValue value);

  // writeRecord of each value in turn, the offsets in `offsets`; returns how many succeeded, and on
  // a failure puts it into `failure`.
  size_t writeRecords(std::span<const DatabaseValue> values, uint32_t* offsets, Status& failure);
  // The offsets that writeRecord gave for values it has taken before, in a section with pointers.
  // Only reads, so several threads may ask at once while nothing is written.
  void recordOffsets(std::span<const DatabaseValue> values, uint32_t* offsets) const;

  std::span<const uint8_t> bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pointer-free encoding of a value: every nested value written in full, map keys sorted.
Result<std::vector<uint8_t>> fullEncoding(const ValueStore& values, DatabaseValue value);

}  // namespace mmdb
