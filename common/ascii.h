// Internal: classification of ASCII characters as the text formats here define them.
#pragma once

#include <cstdint>

namespace common {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

inline bool isDigit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

inline bool isHexDigit(char c) {
  return isDigit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6;
}

// The value of a hexadecimal digit of either case, or -1.
inline int hexDigitValue(char c) {
  if (isDigit(c)) return c - '0';
  const auto letter = static_cast<unsigned char>((c | 0x20) - 'a');
  return letter < 6 ? letter + 10 : -1;
}

// Whitespace as JSON (and Go's encoding/json) knows it: space, tab, line feed, carriage return.
inline bool isBlank(char c) {
  // One bit test in place of a table load: a bit for each of the four blanks.
  constexpr uint64_t kBlanks =
      uint64_t{1} << ' ' | uint64_t{1} << '\t' | uint64_t{1} << '\n' | uint64_t{1} << '\r';
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((kBlanks >> byte) & 1) != 0;
}

// The first byte at or after p that is no blank; the text must end with one (a terminating zero
// byte, say), as nothing else stops the loop.
inline const char* skipBlanks(const char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

}  // namespace common
