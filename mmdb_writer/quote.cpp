// Double-quoted, escaped rendering of texts, with strict UTF-8 decoding and a Unicode print table.
#include "mmdb_writer/quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "common/ascii.h"
#include "common/utf8.h"

namespace mmdb_writer {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kPrintableRanges[] = {
#include "mmdb_writer/printable_ranges.inc"
};

using common::utf8::kMaxCodePoint;
using common::utf8::kReplacementCharacter;

void appendHex(std::string& out, char prefix, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(common::kLowerHexDigits[(value >> shift) & 0xF]);
  }
}

// The control characters \a (7) to \r (13) have one-letter escapes, in this order.
constexpr std::string_view kShortEscapeLetters = "abtnvfr";

// The letter of a one-character escape, or 0.
char shortEscapeLetter(char32_t rune) {
  return rune >= '\a' && rune <= '\r' ? kShortEscapeLetters[rune - '\a'] : '\0';
}

}  // namespace

bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  const auto* after = std::upper_bound(
      std::begin(kPrintableRanges), std::end(kPrintableRanges), rune,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != std::begin(kPrintableRanges) && rune <= std::prev(after)->last;
}

void appendQuotedRune(std::string& out, char32_t rune) {
  if (rune == '"' || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
  } else if (isPrintable(rune)) {
    common::utf8::append(out, rune);
  } else if (const char letter = shortEscapeLetter(rune)) {
    out.push_back('\\');
    out.push_back(letter);
  } else if (rune < 0x20 || rune == 0x7F) {
    appendHex(out, 'x', rune, 2);
  } else if (rune > kMaxCodePoint) {
    appendHex(out, 'u', kReplacementCharacter, 4);
  } else if (rune < 0x10000) {
    appendHex(out, 'u', rune, 4);
  } else {
    appendHex(out, 'U', rune, 8);
  }
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t position = 0;
  while (position < text.size()) {
    const auto byte = static_cast<uint8_t>(text[position]);
    if (byte < 0x80) {
      appendQuotedRune(out, byte);
      ++position;
      continue;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const common::utf8::Decoded decoded =
        common::utf8::decode(bytes + position, bytes + text.size());
    if (decoded.length == 0) {
      appendHex(out, 'x', byte, 2);
      ++position;
    } else {
      appendQuotedRune(out, decoded.rune);
      position += decoded.length;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace mmdb_writer
