// Double-quoted, escaped rendering of texts, with strict UTF-8 decoding and a Unicode print table.
#include "mmdb_writer/quote.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace mmdb_writer {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kPrintableRanges[] = {
#include "mmdb_writer/printable_ranges.inc"
};

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr char kHexDigits[] = "0123456789abcdef";

// What a lead byte allows: the sequence length and the range of the second byte, which is where
// UTF-8 excludes overlong forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
struct LeadByteRule {
  uint8_t length;  // 0: the byte cannot start a sequence
  uint8_t secondMin;
  uint8_t secondMax;
};

constexpr std::array<LeadByteRule, 256> makeLeadByteRules() {
  std::array<LeadByteRule, 256> rules{};  // ASCII, continuation bytes, C0, C1, F5-FF: none
  for (unsigned byte = 0xC2; byte <= 0xDF; ++byte) rules[byte] = {2, 0x80, 0xBF};
  for (unsigned byte = 0xE0; byte <= 0xEF; ++byte) rules[byte] = {3, 0x80, 0xBF};
  rules[0xE0] = {3, 0xA0, 0xBF};
  rules[0xED] = {3, 0x80, 0x9F};
  for (unsigned byte = 0xF0; byte <= 0xF4; ++byte) rules[byte] = {4, 0x80, 0xBF};
  rules[0xF0] = {4, 0x90, 0xBF};
  rules[0xF4] = {4, 0x80, 0x8F};
  return rules;
}

constexpr std::array<LeadByteRule, 256> kLeadByteRules = makeLeadByteRules();

// A decoded code point and its byte count; a length of 0 marks a byte that is not valid UTF-8.
struct DecodedRune {
  char32_t rune;
  size_t length;
};

DecodedRune decodeNonASCII(std::string_view text, size_t position) {
  const auto byteAt = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const LeadByteRule rule = kLeadByteRules[byteAt(position)];
  if (rule.length == 0 || text.size() - position < rule.length) return {0, 0};
  const uint8_t second = byteAt(position + 1);
  if (second < rule.secondMin || second > rule.secondMax) return {0, 0};
  const uint8_t leadPayloadMask = static_cast<uint8_t>(0x7F >> rule.length);
  char32_t rune = byteAt(position) & leadPayloadMask;
  rune = rune << 6 | (second & 0x3F);
  for (size_t i = 2; i < rule.length; ++i) {
    const uint8_t continuation = byteAt(position + i);
    if ((continuation & 0xC0) != 0x80) return {0, 0};
    rune = rune << 6 | (continuation & 0x3F);
  }
  return {rune, rule.length};
}

void appendHex(std::string& out, char prefix, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

void appendUTF8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | rune >> 6));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | rune >> 12));
    out.push_back(static_cast<char>(0x80 | (rune >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | rune >> 18));
    out.push_back(static_cast<char>(0x80 | (rune >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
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
    appendUTF8(out, rune);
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
    const DecodedRune decoded = decodeNonASCII(text, position);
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
