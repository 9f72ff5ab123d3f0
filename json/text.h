// Internal helpers of the JSON reader: word-at-a-time scanning, UTF-8 checks, string decoding and
// the quoting of characters in error messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/hash.h"

namespace json {
enum class Kind : uint8_t;
}  // namespace json

namespace json::detail {

// The kind of the verified value whose first byte is `firstByte`.
Kind kindStartingWith(char firstByte);

// Every buffer that holds input keeps at least this many zero bytes after its last byte, so that
// word loads near the end stay inside the allocation and scanning loops stop at a zero byte.
inline constexpr size_t kPadding = 16;

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// High bit set in each byte of `word` that is zero (exact for the lowest such byte; bytes above a
// match may be flagged too, which is harmless because only the lowest flagged byte is used).
inline uint64_t zeroBytes(uint64_t word) {
  return (word - kOnes) & ~word & kHighBits;
}

// High bit set in each byte that is '"', '\\' or below 0x20 (lowest flagged byte exact).
inline uint64_t stringStopBytes(uint64_t word) {
  return zeroBytes(word ^ (kOnes * '"')) | zeroBytes(word ^ (kOnes * '\\')) |
         ((word - kOnes * 0x20) & ~word & kHighBits);
}

// High bit set in each byte that is '"' or '\\' (for verified input, where no control bytes occur).
inline uint64_t quoteOrBackslashBytes(uint64_t word) {
  return zeroBytes(word ^ (kOnes * '"')) | zeroBytes(word ^ (kOnes * '\\'));
}

// Index of the lowest flagged byte of a nonzero mask (little-endian byte order).
inline unsigned firstFlaggedByte(uint64_t mask) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word scanning assumes little endian");
  return static_cast<unsigned>(__builtin_ctzll(mask)) >> 3;
}

// Bytes of `word` below byte index `count` (count 0..7).
inline uint64_t lowBytes(uint64_t word, unsigned count) {
  return word & ((uint64_t{1} << (8 * count)) - 1);
}

// Whether [p, end) is valid UTF-8.
bool isValidUTF8(const char* p, const char* end);

// Appends the decoded text of a verified string body starting at `p` (just after the opening
// quote): escapes resolved, invalid UTF-8 bytes and unpaired surrogate escapes replaced by U+FFFD.
// Returns the position of the closing quote.
const char* decodeStringBody(const char* p, std::string& out);

// Finds the end of a verified string body starting at `p` and returns it as a view into the input
// when it needs no decoding, else decodes it into `scratch` and returns a view of that. `p` ends
// just after the closing quote.
std::string_view readString(const char*& p, std::string& scratch);

// The position just after the closing quote of a verified string body starting at `p`.
inline const char* skipStringBody(const char* p) {
  for (;;) {
    const uint64_t stops = quoteOrBackslashBytes(common::load64(p));
    if (stops == 0) {
      p += 8;
      continue;
    }
    p += firstFlaggedByte(stops);
    if (*p == '"') return p + 1;
    p += 2;  // a backslash and the character it escapes; \uXXXX digits are plain bytes
  }
}

// The character `c` as Go's encoding/json shows it in "invalid character" messages, quotes
// included.
std::string quoteChar(unsigned char c);

// The keyed hash of a byte string (for the table of member names).
inline uint64_t hashBytes(std::string_view bytes) {
  return common::hashBytes(bytes.data(), bytes.size());
}

}  // namespace json::detail
