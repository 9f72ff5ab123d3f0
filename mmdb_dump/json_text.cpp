// JSON texts of strings, numbers and networks: escapes by table, numbers by std::to_chars.
#include "mmdb_dump/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "common/utf8.h"

namespace mmdb_dump {
namespace {

// For each ASCII byte, the escape JSON needs for it, or nothing when it stands for itself.
struct EscapeTable {
  std::array<std::string_view, 128> escapes{};
  std::array<std::array<char, 6>, 32> controls{};
  constexpr EscapeTable() {
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned c = 0; c < 32; ++c) {
      controls[c] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      escapes[c] = std::string_view(controls[c].data(), 6);
    }
    escapes['\b'] = "\\b";
    escapes['\f'] = "\\f";
    escapes['\n'] = "\\n";
    escapes['\r'] = "\\r";
    escapes['\t'] = "\\t";
    escapes['"'] = "\\\"";
    escapes['\\'] = "\\\\";
  }
};
constexpr EscapeTable kEscapes;

// Adds ".0" to a shortest text that would otherwise read back as an integer.
void appendShortest(std::string& out, const char* begin, const char* end) {
  out.append(begin, end);
  if (std::string_view(begin, static_cast<size_t>(end - begin)).find_first_of(".e") ==
      std::string_view::npos) {
    out.append(".0");
  }
}

void appendHexGroup(std::string& out, unsigned group) {
  char text[4];
  const auto [end, error] = std::to_chars(text, text + sizeof text, group, 16);
  (void)error;  // four hexadecimal digits always fit
  out.append(text, end);
}

void appendPrefix(std::string& out, unsigned prefix) {
  out.push_back('/');
  appendUnsigned(out, prefix);
}

}  // namespace

bool appendJSONString(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back('"');
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  const uint8_t* run = p;  // the bytes since the last escape, copied as they are
  while (p < end) {
    const uint8_t c = *p;
    if (c >= 0x80) {
      const size_t length = common::utf8::sequenceLength(p, end);
      if (length == 0) return false;
      p += length;
      continue;
    }
    const std::string_view escape = kEscapes.escapes[c];
    if (escape.empty()) {
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    out.append(escape);
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out.push_back('"');
  return true;
}

void appendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  (void)error;  // the shortest form of a double takes at most 24 characters
  appendShortest(out, text, end);
}

void appendFloat(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  (void)error;
  appendShortest(out, text, end);
}

void appendUnsigned(std::string& out, uint64_t value) {
  char text[20];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  (void)error;  // 20 digits hold every uint64
  out.append(text, end);
}

void appendUnsigned128(std::string& out, std::span<const uint8_t> bigEndian) {
  // Long division by ten of the byte string, collecting digits from the lowest.
  std::array<uint8_t, 16> number{};
  std::copy(bigEndian.begin(), bigEndian.end(), number.end() - bigEndian.size());
  char digits[40];
  size_t count = 0;
  bool zero = false;
  while (!zero) {
    unsigned remainder = 0;
    zero = true;
    for (uint8_t& byte : number) {
      const unsigned current = remainder << 8 | byte;
      byte = static_cast<uint8_t>(current / 10);
      remainder = current % 10;
      if (byte != 0) zero = false;
    }
    digits[count++] = static_cast<char>('0' + remainder);
  }
  while (count > 0) out.push_back(digits[--count]);
}

void appendIPv4Network(std::string& out, const uint8_t address[4], unsigned prefix) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    appendUnsigned(out, address[i]);
  }
  appendPrefix(out, prefix);
}

void appendIPv6Network(std::string& out, const uint8_t address[16], unsigned prefix) {
  bool insideIPv4Range = prefix >= 96;
  for (int i = 0; i < 12 && insideIPv4Range; ++i) insideIPv4Range = address[i] == 0;
  if (insideIPv4Range) {
    appendIPv4Network(out, address + 12, prefix - 96);
    return;
  }
  unsigned groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = unsigned{address[2 * i]} << 8 | address[2 * i + 1];
  // The longest run of two or more zero groups becomes "::"; of equal runs, the first.
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out.append("::");
      i += bestLength - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLength) out.push_back(':');
    appendHexGroup(out, groups[i]);
  }
  appendPrefix(out, prefix);
}

}  // namespace mmdb_dump
