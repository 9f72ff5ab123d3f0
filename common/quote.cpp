// Go's escaping of characters inside quoted texts, with a Unicode table of printable code points.
#include "common/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "common/ascii.h"
#include "common/utf8.h"

namespace common {
namespace {

// Appends one code point or raw byte to a string in escaped form. A code point takes the first
// form that fits: a backslash pair, itself in UTF-8, a one-letter escape, then hexadecimal.
// Printability beyond ASCII comes from a binary search in a constant table.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Both ends are inclusive, and isPrintable's binary search needs the ranges in ascending order.
constexpr CodePointRange kPrintableRanges[] = {
#include "common/printable_ranges.inc"
};

void appendHex(std::string& out, char prefix, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  // Highest digit first: 0x1B in 2 digits shifts by 4, then 0, giving 1b.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kLowerHexDigits[(value >> shift) & 0xF]);
  }
}

// The control characters \a (7) to \r (13) have one-letter escapes, in this order.
constexpr std::string_view kShortEscapeLetters = "abtnvfr";

// The letter of a one-character escape, or 0.
char shortEscapeLetter(char32_t rune) {
  // '\n' is 10, so index 3 gives 'n'.
  return rune >= '\a' && rune <= '\r' ? kShortEscapeLetters[rune - '\a'] : '\0';
}

}  // namespace

bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  // Finds the first range starting after rune; only the one before it can hold rune.
  const auto* after = std::upper_bound(
      std::begin(kPrintableRanges), std::end(kPrintableRanges), rune,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != std::begin(kPrintableRanges) && rune <= std::prev(after)->last;
}

void appendQuotedRune(std::string& out, char32_t rune, char quoteMark) {
  // Tested before isPrintable, which accepts quote marks and the backslash and would leave them
  // unescaped.
  if (rune == static_cast<char32_t>(quoteMark) || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
  } else if (isPrintable(rune)) {
    utf8::append(out, rune);
  } else if (const char letter = shortEscapeLetter(rune)) {
    out.push_back('\\');
    out.push_back(letter);
  } else if (rune < 0x20 || rune == 0x7F) {
    appendHex(out, 'x', rune, 2);
  } else if (rune > utf8::kMaxCodePoint) {
    appendHex(out, 'u', utf8::kReplacementCharacter, 4);
  } else if (rune < 0x10000) {
    appendHex(out, 'u', rune, 4);
  } else {
    appendHex(out, 'U', rune, 8);
  }
}

void appendQuotedByte(std::string& out, unsigned char byte) {
  appendHex(out, 'x', byte, 2);
}

}  // namespace common
