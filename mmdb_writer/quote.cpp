// Double-quoted, escaped rendering of texts: strict UTF-8 decoding, each character or invalid byte
// escaped by the shared kernel.
#include "mmdb_writer/quote.h"

#include <cstddef>
#include <cstdint>

#include "common/quote.h"
#include "common/utf8.h"

namespace mmdb_writer {

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t position = 0;
  while (position < text.size()) {
    const uint8_t byte = bytes[position];
    if (byte < 0x80) {
      common::appendQuotedRune(out, byte);
      ++position;
      continue;
    }
    const common::utf8::Decoded decoded =
        common::utf8::decode(bytes + position, bytes + text.size());
    if (decoded.length == 0) {
      common::appendQuotedByte(out, byte);
      ++position;
    } else {
      common::appendQuotedRune(out, decoded.rune);
      position += decoded.length;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace mmdb_writer
