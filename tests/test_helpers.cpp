// Helpers the tests and the fuzz targets share: hex texts and the text of a recorded JSON walk.
#include "test_helpers.h"

#include "common/ascii.h"

namespace test_support {

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string hex(std::string_view text) {
  return hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<uint8_t> fromHex(std::string_view text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int digit = common::hexDigitValue(c);
    if (digit < 0) break;  // a mistyped expectation shows as bytes missing at the end
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

std::string JsonRecorder::text() const {
  std::string joined;
  for (const JsonEvent& event : events) {
    if (!joined.empty()) joined += '|';
    joined += event.tag;
    joined += event.text;
  }
  return joined;
}

}  // namespace test_support
