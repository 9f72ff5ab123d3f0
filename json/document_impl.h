// Internal: the storage of a Document.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "common/mapped_array.h"

namespace json {
namespace detail {

// One member of the top-level object, 16 bytes. `name` is either the offset in the input of the
// first byte after the opening quote of a name that needs no decoding (its end is found by stepping
// back from the value over the colon and blanks to the closing quote), or, with kArenaName set, the
// offset in the arena of a decoded name stored as an 8-byte length followed by its bytes.
struct MemberEntry {
  uint64_t name;
  uint64_t value;  // offset in the input of the value's first byte
};
static_assert(sizeof(MemberEntry) == 16);

inline constexpr uint64_t kArenaName = uint64_t{1} << 63;

}  // namespace detail

struct Document::Impl {
  common::MappedArray<char> bytes;  // the input up to the end of the value, then kPadding zeros
  common::MappedArray<detail::MemberEntry> members;
  std::string arena;  // decoded member names
  // Decoded strings that are not plain views of the input, reused by every walk of the document.
  // (A thread_local buffer would register its destructor with an allocation that can fail
  // where nothing can report it.)
  std::string scratch;

  std::string_view name(const detail::MemberEntry& entry) const {
    if ((entry.name & detail::kArenaName) != 0) {
      const uint64_t offset = entry.name & ~detail::kArenaName;
      uint64_t length;
      std::memcpy(&length, arena.data() + offset, sizeof length);
      return {arena.data() + offset + sizeof length, static_cast<size_t>(length)};
    }
    const char* data = bytes.data();
    uint64_t end = entry.value - 1;
    while (data[end] != ':') --end;  // blanks between the colon and the value
    --end;
    while (data[end] != '"') --end;  // blanks between the closing quote and the colon
    return {data + entry.name, static_cast<size_t>(end - entry.name)};
  }
};

}  // namespace json
