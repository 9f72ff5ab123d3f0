// Text helpers of the JSON reader: UTF-8 checks and the decoding of string bodies.
#include "json/text.h"

#include "common/ascii.h"
#include "common/bytes.h"
#include "common/utf8.h"

namespace json::detail {
namespace {

// The value of four hexadecimal digits (already verified).
inline uint32_t hex4(const char* p) {
  return static_cast<uint32_t>(common::hexDigitValue(p[0]) << 12 |
                               common::hexDigitValue(p[1]) << 8 | common::hexDigitValue(p[2]) << 4 |
                               common::hexDigitValue(p[3]));
}

}  // namespace

bool isValidUTF8(const char* begin, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* const stop = reinterpret_cast<const unsigned char*>(end);
  while (p < stop) {
    if (stop - p >= 8 && (common::load64(p) & swar::kHighBits) == 0) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t length = common::utf8::sequenceLength(p, stop);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

const char* decodeStringBody(const char* p, std::string& out) {
  for (;;) {
    const char* run = p;
    uint32_t nonASCII = 0;
    p = findStringStop<true>(p, nonASCII);
    out.append(run, static_cast<size_t>(p - run));
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c != '\\') {
      // A byte >= 0x80: copy a valid sequence, replace a byte that does not start one. The string
      // ends with a quote, which is no continuation byte, so the checks stop inside the string.
      const auto* bytes = reinterpret_cast<const unsigned char*>(p);
      const size_t length = common::utf8::sequenceLength(bytes, bytes + 4);
      if (length == 0) {
        common::utf8::append(out, common::utf8::kReplacementCharacter);
        ++p;
      } else {
        out.append(p, length);
        p += length;
      }
      continue;
    }
    const char escape = p[1];
    p += 2;
    switch (escape) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t rune = hex4(p);
        p += 4;
        if (rune >= 0xD800 && rune < 0xE000) {
          // Go's rule: a high surrogate directly followed by a low surrogate escape is a pair;
          // any other surrogate escape stands alone for U+FFFD.
          uint32_t low = 0;
          if (rune < 0xDC00 && p[0] == '\\' && p[1] == 'u') low = hex4(p + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          } else {
            rune = common::utf8::kReplacementCharacter;
          }
        }
        common::utf8::append(out, rune);
        break;
      }
      default:
        out.push_back(escape);
        break;  // '"', '\\', '/'
    }
  }
}

std::string_view readString(const char*& p, std::string& scratch) {
  const char* const start = p;
  // Verified strings hold no control bytes, so the scan stops at the closing quote or a backslash.
  uint32_t nonASCII = 0;
  p = findStringStop(p, nonASCII);
  if (*p == '"' && (nonASCII == 0 || isValidUTF8(start, p))) {
    std::string_view text(start, static_cast<size_t>(p - start));
    ++p;
    return text;
  }
  scratch.clear();
  p = decodeStringBody(start, scratch) + 1;
  return scratch;
}

}  // namespace json::detail
