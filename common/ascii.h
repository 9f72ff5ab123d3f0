// Internal: classification of ASCII characters as the text formats here define them.
#pragma once

namespace common {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

constexpr bool isDigit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

constexpr bool isHexDigit(char c) {
  return isDigit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6;
}

constexpr bool isUpperHexLetter(char c) {
  return static_cast<unsigned char>(c - 'A') < 6;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexDigitValue(char c) {
  if (isDigit(c)) return c - '0';
  const auto letter = static_cast<unsigned char>((c | 0x20) - 'a');
  return letter < 6 ? letter + 10 : -1;
}

}  // namespace common
