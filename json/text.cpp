// String helpers of the JSON reader: UTF-8 checks, decoding of string bodies and message quoting.
#include "json/text.h"

namespace json::detail {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

inline uint32_t hexValue(char c) {
  if (c <= '9') return static_cast<uint32_t>(c - '0');
  return static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

// The value of four hexadecimal digits (already verified).
inline uint32_t hex4(const char* p) {
  return hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 | hexValue(p[3]);
}

void appendUTF8(std::string& out, uint32_t rune) {
  char bytes[4];
  size_t count;
  if (rune < 0x80) {
    bytes[0] = static_cast<char>(rune);
    count = 1;
  } else if (rune < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (rune >> 6));
    bytes[1] = static_cast<char>(0x80 | (rune & 0x3F));
    count = 2;
  } else if (rune < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (rune >> 12));
    bytes[1] = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (rune & 0x3F));
    count = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (rune >> 18));
    bytes[1] = static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (rune & 0x3F));
    count = 4;
  }
  out.append(bytes, count);
}

}  // namespace

size_t validSequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto available = static_cast<size_t>(end - p);
  if (c < 0xC2 || c > 0xF4) return 0;
  if (c < 0xE0) return available >= 2 && isContinuation(p[1]) ? 2 : 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c < 0xF0) {
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no encoded surrogates
    if (available < 3 || p[1] < low || p[1] > high || !isContinuation(p[2])) return 0;
    return 3;
  }
  if (c == 0xF0) low = 0x90;
  if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  if (available < 4 || p[1] < low || p[1] > high || !isContinuation(p[2]) ||
      !isContinuation(p[3])) {
    return 0;
  }
  return 4;
}

bool isValidUTF8(const char* begin, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* const stop = reinterpret_cast<const unsigned char*>(end);
  while (p < stop) {
    if (stop - p >= 8 && (load64(reinterpret_cast<const char*>(p)) & kHighBits) == 0) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t length = validSequenceLength(p, stop);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

const char* decodeStringBody(const char* p, std::string& out) {
  for (;;) {
    const char* run = p;
    for (;;) {
      const uint64_t word = load64(p);
      const uint64_t stops = quoteOrBackslashBytes(word) | (word & kHighBits);
      if (stops != 0) {
        p += firstFlaggedByte(stops);
        break;
      }
      p += 8;
    }
    out.append(run, static_cast<size_t>(p - run));
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c != '\\') {
      // A byte >= 0x80: copy a valid sequence, replace a byte that does not start one. The string
      // ends with a quote, which is no continuation byte, so the checks stop inside the string.
      const auto* bytes = reinterpret_cast<const unsigned char*>(p);
      const size_t length = validSequenceLength(bytes, bytes + 4);
      if (length == 0) {
        out.append(kReplacement, 3);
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
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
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
            rune = 0xFFFD;
          }
        }
        appendUTF8(out, rune);
        break;
      }
      default: out.push_back(escape); break;  // '"', '\\', '/'
    }
  }
}

std::string_view readString(const char*& p, std::string& scratch) {
  const char* const start = p;
  uint64_t high = 0;
  for (;;) {
    const uint64_t word = load64(p);
    const uint64_t stops = quoteOrBackslashBytes(word);
    if (stops != 0) {
      const unsigned index = firstFlaggedByte(stops);
      high |= lowBytes(word, index);
      p += index;
      break;
    }
    high |= word;
    p += 8;
  }
  if (*p == '"' && ((high & kHighBits) == 0 || isValidUTF8(start, p))) {
    std::string_view text(start, static_cast<size_t>(p - start));
    ++p;
    return text;
  }
  scratch.clear();
  p = decodeStringBody(start, scratch) + 1;
  return scratch;
}

std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "'";
  switch (c) {
    case '\a': text += "\\a"; break;
    case '\b': text += "\\b"; break;
    case '\f': text += "\\f"; break;
    case '\n': text += "\\n"; break;
    case '\r': text += "\\r"; break;
    case '\t': text += "\\t"; break;
    case '\v': text += "\\v"; break;
    case '\\': text += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        text += "\\x";
        text += kHex[c >> 4];
        text += kHex[c & 0xF];
      } else if (c < 0x80) {
        text += static_cast<char>(c);
      } else if (c <= 0xA0 || c == 0xAD) {
        // Not printable as Go's strconv sees it (C1 controls, no-break space, soft hyphen).
        text += "\\u00";
        text += kHex[c >> 4];
        text += kHex[c & 0xF];
      } else {
        // The Latin-1 character with this number, in UTF-8.
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  text += '\'';
  return text;
}

}  // namespace json::detail
