// Internal: UTF-8 encoding and strict decoding (no overlong forms, surrogates or code points past
// U+10FFFF), as Go's unicode/utf8 does them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace common::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

inline bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// A decoded code point and its byte count; a length of 0 marks a byte that does not start a valid
// sequence.
struct Decoded {
  char32_t rune;
  size_t length;
};

// Decodes the sequence starting at p (which holds a byte >= 0x80) within [p, end). The second
// byte's range is where UTF-8 excludes overlong forms (E0, F0), surrogates (ED) and code points
// past U+10FFFF (F4). Callers that want only the length pay for nothing else once this is inlined.
inline Decoded decode(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  const auto available = static_cast<size_t>(end - p);
  if (lead < 0xC2 || lead > 0xF4) return {0, 0};
  if (lead < 0xE0) {
    if (available < 2 || !isContinuation(p[1])) return {0, 0};
    return {static_cast<char32_t>(lead & 0x1F) << 6 | (p[1] & 0x3F), 2};
  }
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0xF0) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (available < 3 || p[1] < low || p[1] > high || !isContinuation(p[2])) return {0, 0};
    return {static_cast<char32_t>(lead & 0x0F) << 12 | static_cast<char32_t>(p[1] & 0x3F) << 6 |
                (p[2] & 0x3F),
            3};
  }
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (available < 4 || p[1] < low || p[1] > high || !isContinuation(p[2]) ||
      !isContinuation(p[3])) {
    return {0, 0};
  }
  return {static_cast<char32_t>(lead & 0x07) << 18 | static_cast<char32_t>(p[1] & 0x3F) << 12 |
              static_cast<char32_t>(p[2] & 0x3F) << 6 | (p[3] & 0x3F),
          4};
}

// The length of the valid sequence starting at p (a byte >= 0x80) within [p, end), or 0.
inline size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
  return decode(p, end).length;
}

// Writes the encoding of `rune` (at most kMaxCodePoint) to `out`, which has room for 4 bytes, and
// returns its length.
inline size_t encode(char32_t rune, char* out) {
  if (rune < 0x80) {
    out[0] = static_cast<char>(rune);
    return 1;
  }
  if (rune < 0x800) {
    out[0] = static_cast<char>(0xC0 | (rune >> 6));
    out[1] = static_cast<char>(0x80 | (rune & 0x3F));
    return 2;
  }
  if (rune < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (rune >> 12));
    out[1] = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (rune & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (rune >> 18));
  out[1] = static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (rune & 0x3F));
  return 4;
}

inline void append(std::string& out, char32_t rune) {
  char bytes[4];
  out.append(bytes, encode(rune, bytes));
}

}  // namespace common::utf8
