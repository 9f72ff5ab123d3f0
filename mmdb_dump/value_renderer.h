// The JSON text of one MMDB data value, pointers followed, with limits that hostile files meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mmdb/database_reader.h"
#include "mmdb/status.h"
#include "mmdb_dump/rendered_value_cache.h"
#include "mmdb_dump/text_output.h"

namespace mmdb_dump {

// The most items, and the most bytes of strings and bytes, that one value may expand to through
// its pointers. Pointers let a small file describe a value exponentially larger than itself; no
// value that mmdb_writer writes comes near these.
inline constexpr uint64_t kMaxExpandedItems = uint64_t{1} << 26;
inline constexpr uint64_t kMaxExpandedBytes = uint64_t{1} << 32;

// Renders values of one section. Maps keep their stored member order; numbers are written so that
// mmdb_writer chooses the same type again where it can (see json_text.h); bytes become an array
// of numbers and uint128 a decimal integer.
class ValueRenderer {
 public:
  // With a `cache`, the texts of the value a render starts at and of every map or array reached
  // through a pointer are kept there and reused, as often as limits allow.
  explicit ValueRenderer(const mmdb::DataSection& section, RenderedValueCache* cache = nullptr,
                         uint64_t maxExpandedItems = kMaxExpandedItems,
                         uint64_t maxExpandedBytes = kMaxExpandedBytes)
      : section_(section),
        cache_(cache),
        maxExpandedItems_(maxExpandedItems),
        maxExpandedBytes_(maxExpandedBytes) {}

  // Appends the JSON text of the value at `offset` to `out`, which hands it on as it grows. Fails,
  // with what and where, on a malformed item, invalid UTF-8, a map key that is not a string,
  // nesting past the readers' limit, an expansion past `maxExpandedItems` or `maxExpandedBytes`,
  // or a failure of the output; part of the text may then have been written.
  mmdb::Status render(size_t offset, TextOutput& out);

 private:
  // Renders the value at `offset` at nesting level `level`; `after` becomes the offset after it.
  mmdb::Status renderValue(size_t offset, uint32_t level, TextOutput& out, size_t& after);
  mmdb::Status failure(size_t offset, const std::string& what) const;
  // Takes `bytes` of strings, read at `offset`, from what the value may still expand to.
  mmdb::Status countBytes(size_t offset, size_t bytes);

  // Renders the contents of `item`, found at `offset`, and sets `after`.
  mmdb::Status renderItem(const mmdb::DataItem& item, uint32_t level, TextOutput& out,
                          size_t& after);

  const mmdb::DataSection& section_;
  RenderedValueCache* cache_;
  uint64_t maxExpandedItems_;
  uint64_t maxExpandedBytes_;
  uint64_t itemsLeft_ = 0;
  uint64_t bytesLeft_ = 0;
  uint32_t deepest_ = 0;  // the deepest level rendered so far
};

}  // namespace mmdb_dump
