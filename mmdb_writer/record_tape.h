// Records read ahead of their conversion, on any thread: each one's events in order, its numbers
// converted and its strings hashed as the value store finds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "mmdb/database_value.h"

namespace mmdb_writer {

enum class TapeOp : uint8_t {
  kObjectStart,
  kObjectEnd,
  kArrayStart,
  kArrayEnd,
  kKey,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

// One event of a record. A key's or string's text is `size` bytes at `offset` into the record's
// text, or into the tapes' own bytes when it had to be decoded; a number is its kind, and its bits
// in `offset` (low half) and `size` (high half). The hash of a number is the low half of its
// mmdb::scalarHash, which is all that places it in a table of up to 2^32 slots.
struct TapeItem {
  TapeOp op;
  mmdb::ValueKind kind;  // of a number
  bool decoded;          // the text is in the tapes' own bytes, not in the record
  uint8_t unused;
  uint32_t hash;  // of a string or a number; 0 for a uint16, which needs none
  uint32_t offset;
  uint32_t size;
};
static_assert(sizeof(TapeItem) == 16);

// The tape of one record: its events, and where their texts are.
struct RecordTape {
  std::span<const TapeItem> items;
  const char* record;   // the record's text
  const char* decoded;  // the tapes' own bytes
  std::string_view textOf(const TapeItem& item) const {
    return {(item.decoded ? decoded : record) + item.offset, item.size};
  }
  static uint64_t numberBits(const TapeItem& item) {
    return uint64_t{item.size} << 32 | item.offset;
  }
  // Starts loading the slots of the store where the strings and numbers of the tape are looked
  // up, so that the misses of a record overlap instead of following one another.
  void prefetch(const mmdb::ValueStore& values) const;
};

// The tapes of the records of a batch, one after another in memory reserved beforehand, so that
// the thread that adds them never allocates. A record gets no tape when it does not fit in what
// is left, and none when its conversion could fail or go deep: its conversion then walks its text,
// as without a tape, so that every failure is found and told as always.
class RecordTapes {
 public:
  static constexpr uint32_t kNoTape = UINT32_MAX;

  // Memory for `items` events and `bytes` bytes of decoded text over all tapes; only grows.
  void reserve(size_t items, size_t bytes);
  // Adds the tape of a verified record and returns its number, or kNoTape.
  uint32_t add(const json::Value& record);
  // Forgets the tapes and keeps the memory.
  void clear();

  // The tape that add() numbered `number`, of `record`.
  RecordTape tape(uint32_t number, const json::Value& record) const;

  // Records longer than this get no tape: offsets and sizes stay far within 32 bits, and one
  // record cannot take the memory of many.
  static constexpr size_t kLongestRecord = size_t{1} << 16;

 private:
  std::vector<TapeItem> items_;
  // Tape i is items_[starts_[i], starts_[i + 1]), the last one to the end.
  std::vector<uint32_t> starts_;
  std::string decoded_;
  std::string scratch_;
};

}  // namespace mmdb_writer
