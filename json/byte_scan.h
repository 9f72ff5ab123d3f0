// Internal: the byte-scanning kernels of the JSON reader, which find the end of a run of string
// bytes, blanks or digits a vector (SSE2, AVX2 for long strings) or a word at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define JSON_BYTE_SCAN_SSE2 1
#endif

namespace json::detail {

// Every buffer that holds input keeps at least this many zero bytes after its last byte, so that
// vector loads that start at or before the end stay inside the allocation, and scanning loops stop
// at a zero byte without a bound check.
inline constexpr size_t kPadding = 32;

// The portable kernels: eight bytes at a time in a 64-bit word. The scanner uses them where no
// vector unit is known; tests compare them with the vector kernels.
namespace swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// High bit set in each byte of `word` that is zero (exact for the lowest such byte; bytes above a
// match may be flagged too, which is harmless because only the lowest flagged byte is used).
inline uint64_t zeroBytes(uint64_t word) {
  return (word - kOnes) & ~word & kHighBits;
}

// High bit set in each byte below `limit` (at most 0x80; lowest flagged byte exact).
inline uint64_t bytesBelow(uint64_t word, uint8_t limit) {
  return (word - kOnes * limit) & ~word & kHighBits;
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

template <bool kStopAtNonASCII>
[[gnu::always_inline]] inline const char* findStringStop(const char* p, uint32_t& nonASCII) {
  uint64_t high = 0;
  for (;;) {
    const uint64_t word = common::load64(p);
    uint64_t stops =
        zeroBytes(word ^ (kOnes * '"')) | zeroBytes(word ^ (kOnes * '\\')) | bytesBelow(word, 0x20);
    if (kStopAtNonASCII) stops |= word & kHighBits;
    if (stops != 0) {
      const unsigned index = firstFlaggedByte(stops);
      high |= lowBytes(word, index);
      nonASCII |= static_cast<uint32_t>((high & kHighBits) != 0);
      return p + index;
    }
    high |= word;
    p += 8;
  }
}

[[gnu::always_inline]] inline const char* skipDigits(const char* p) {
  for (;;) {
    const uint64_t word = common::load64(p);
    // A byte is a digit when its high nibble is 3 and adding 6 leaves it so. A carry out of a
    // byte of 0xFA or more only disturbs the bytes above it, which come after a non-digit.
    const uint64_t notDigits = ((word & (kOnes * 0xF0)) ^ (kOnes * 0x30)) |
                               (((word + kOnes * 0x06) & (kOnes * 0xF0)) ^ (kOnes * 0x30));
    if (notDigits != 0) return p + (static_cast<unsigned>(__builtin_ctzll(notDigits)) >> 3);
    p += 8;
  }
}

[[gnu::always_inline]] inline bool isBlank(unsigned char c) {
  // One bit test in place of a table load: a bit for each of the four blanks.
  constexpr uint64_t kBlanks =
      uint64_t{1} << ' ' | uint64_t{1} << '\t' | uint64_t{1} << '\n' | uint64_t{1} << '\r';
  return c <= ' ' && ((kBlanks >> c) & 1) != 0;
}

[[gnu::always_inline]] inline const char* skipBlanks(const char* p) {
  while (isBlank(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace swar

#if JSON_BYTE_SCAN_SSE2
namespace sse2 {

[[gnu::always_inline]] inline __m128i load(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

[[gnu::always_inline]] inline uint32_t maskOf(__m128i bytes) {
  return static_cast<uint32_t>(_mm_movemask_epi8(bytes));
}

// One bit per byte that ends a run of string bytes: '"', '\\' or a byte below 0x20.
[[gnu::always_inline]] inline uint32_t stringStops(__m128i bytes) {
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  const __m128i control =
      _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  return maskOf(_mm_or_si128(_mm_or_si128(quote, backslash), control));
}

// The SSE2 loop for the rest of a string that had no stop in its first 16 bytes.
const char* findLongStringStop(const char* p, uint32_t& nonASCII);

// Whether the 16 bytes at `p` hold a stop; if so `p` moves to it.
template <bool kStopAtNonASCII>
[[gnu::always_inline]] inline bool stopInBlock(const char*& p, uint32_t& nonASCII) {
  const __m128i bytes = load(p);
  const uint32_t high = maskOf(bytes);
  const uint32_t stops = stringStops(bytes) | (kStopAtNonASCII ? high : 0);
  if (stops == 0) {
    nonASCII |= high;
    return false;
  }
  const unsigned index = static_cast<unsigned>(__builtin_ctz(stops));
  nonASCII |= high & ((uint32_t{1} << index) - 1);
  p += index;
  return true;
}

// Most strings (names, codes, words) end within 32 bytes, so two blocks are looked at here;
// longer ones continue in a loop out of line, with AVX2 where the processor has it.
template <bool kStopAtNonASCII>
[[gnu::always_inline]] inline const char* findStringStop(const char* p, uint32_t& nonASCII) {
  if (stopInBlock<kStopAtNonASCII>(p, nonASCII)) return p;
  p += 16;
  if (stopInBlock<kStopAtNonASCII>(p, nonASCII)) return p;
  p += 16;
  if (!kStopAtNonASCII) return findLongStringStop(p, nonASCII);
  while (!stopInBlock<kStopAtNonASCII>(p, nonASCII)) p += 16;
  return p;
}

[[gnu::always_inline]] inline const char* skipDigits(const char* p) {
  for (;;) {
    const __m128i bytes = load(p);
    // Bytes of 0x80 and above compare as negative, so they are no digits either.
    const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                         _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
    const uint32_t notDigits = ~maskOf(digits) & 0xFFFF;
    if (notDigits != 0) return p + __builtin_ctz(notDigits);
    p += 16;
  }
}

// The rest of a run of blanks, out of line: most runs are a single line feed or space.
const char* skipBlankRun(const char* p);

[[gnu::always_inline]] inline const char* skipBlanks(const char* p) {
  if (!swar::isBlank(static_cast<unsigned char>(*p))) return p;
  if (!swar::isBlank(static_cast<unsigned char>(p[1]))) return p + 1;
  return skipBlankRun(p + 2);
}

}  // namespace sse2
#endif

#if defined(__x86_64__)
namespace avx2 {
// Whether the processor has AVX2 (asked once).
bool available();
// The AVX2 loop for the rest of a long string; call only where available().
const char* findLongStringStop(const char* p, uint32_t& nonASCII);
}  // namespace avx2
#endif

// The kernels the reader uses.

// The first byte at or after `p` that is '"', '\\' or below 0x20, and with kStopAtNonASCII also
// one of 0x80 or above. `nonASCII` becomes nonzero when a byte of 0x80 or above comes before it.
// The bytes must contain such a stop (the zero bytes of the padding are one).
template <bool kStopAtNonASCII = false>
[[gnu::always_inline]] inline const char* findStringStop(const char* p, uint32_t& nonASCII) {
#if JSON_BYTE_SCAN_SSE2
  return sse2::findStringStop<kStopAtNonASCII>(p, nonASCII);
#else
  return swar::findStringStop<kStopAtNonASCII>(p, nonASCII);
#endif
}

// The first byte at or after `p` that is no digit 0-9.
[[gnu::always_inline]] inline const char* skipDigits(const char* p) {
#if JSON_BYTE_SCAN_SSE2
  return sse2::skipDigits(p);
#else
  return swar::skipDigits(p);
#endif
}

// Whitespace as JSON knows it: space, tab, line feed, carriage return.
[[gnu::always_inline]] inline bool isBlank(char c) {
  return swar::isBlank(static_cast<unsigned char>(c));
}

// The first byte at or after `p` that is no blank.
[[gnu::always_inline]] inline const char* skipBlanks(const char* p) {
#if JSON_BYTE_SCAN_SSE2
  return sse2::skipBlanks(p);
#else
  return swar::skipBlanks(p);
#endif
}

}  // namespace json::detail
