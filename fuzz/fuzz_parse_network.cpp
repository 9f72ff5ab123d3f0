// Fuzz target: network key texts; accepted keys are well formed, print back to the same key, and
// agree with the system's address parser; the parser tells the usual text of a key exactly.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "mmdb_writer/parse_network.h"

namespace {

using fuzz_support::fail;

// IPv4 as dotted decimal, IPv6 as all eight groups, always with the prefix.
std::string formatKey(const mmdb::NetworkKey& key) {
  // The longest text is 43 characters, eight groups of four digits, seven colons, a slash and
  // three prefix digits, so it fits with its terminator.
  char text[64];
  if (key.length == 4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u/%u", key.address[0], key.address[1],
                  key.address[2], key.address[3], key.prefix);
  } else {
    unsigned groups[8];
    // Each group joins two bytes, the higher first: 0x20 and 0x01 give 0x2001.
    for (size_t i = 0; i < 8; ++i) groups[i] = key.address[2 * i] << 8 | key.address[2 * i + 1];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x/%u", groups[0], groups[1], groups[2],
                  groups[3], groups[4], groups[5], groups[6], groups[7], key.prefix);
  }
  return text;
}

// formatKey prints every length other than 4 as IPv6, so the byte count is added to show the real
// length.
std::string describe(const mmdb::NetworkKey& key) {
  return formatKey(key) + " (" + std::to_string(key.length) + " bytes)";
}

// The order matters: fail() does not return, so once length and prefix have passed, the loops
// below index only inside the 16 address bytes.
void checkWellFormed(const mmdb::NetworkKey& key, std::string_view text) {
  if (key.length != 4 && key.length != 16) fail("a key of neither 4 nor 16 bytes", text);
  if (key.prefix > 8 * key.length) fail("a prefix longer than the address", text);
  for (size_t bit = key.prefix; bit < 8u * key.length; ++bit) {
    // Bit 0 is the top bit of byte 0: with prefix 20 the first host bit is in byte 2 under mask
    // 0x08.
    if (key.address[bit / 8] & (0x80 >> (bit % 8))) fail("a host bit is set", text);
  }
  // Key equality compares all 16 bytes, so leftovers here would make equal IPv4 networks differ.
  for (size_t i = key.length; i < key.address.size(); ++i) {
    if (key.address[i] != 0) fail("a byte beyond the key's length is set", text);
  }
}

// The key the rules give for `text`, with the system's inet_pton judging the address parts.
std::optional<mmdb::NetworkKey> expectedKey(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto parseAddress = [](std::string_view address, mmdb::NetworkKey& key) {
    // A string_view need not end in a NUL, which inet_pton requires, hence the copy.
    std::string terminated(address);
    if (inet_pton(AF_INET, terminated.c_str(), key.address.data()) == 1) {
      key.length = 4;
      return true;
    }
    if (inet_pton(AF_INET6, terminated.c_str(), key.address.data()) == 1) {
      key.length = 16;
      return true;
    }
    return false;
  };
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    mmdb::NetworkKey key;
    std::string_view prefix = text.substr(slash + 1);
    bool prefixDigits =
        !prefix.empty() && prefix.find_first_not_of("0123456789") == std::string_view::npos;
    if (prefixDigits && parseAddress(text.substr(0, slash), key)) {
      size_t value = 0;
      // Capping at 1000 keeps a long run of digits from overflowing while staying above 128, so it
      // is still refused. Leading zeros count for nothing: "008" gives 8.
      for (char digit : prefix) value = std::min<size_t>(value * 10 + (digit - '0'), 1000);
      if (value <= 8u * key.length) {
        key.prefix = static_cast<uint8_t>(value);
        for (size_t bit = key.prefix; bit < 8u * key.length; ++bit) {
          key.address[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
        }
        return key;
      }
    }
  }
  mmdb::NetworkKey key;
  if (!parseAddress(text, key)) return std::nullopt;
  if (key.length == 4) {
    key.prefix = 32;
    return key;
  }
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMappedPrefix, kMappedPrefix + 12, key.address.begin())) {
    // A new key starts with zeroed bytes, so the twelve after the IPv4 address compare equal to
    // those of a parsed IPv4 key.
    mmdb::NetworkKey mapped;
    mapped.length = 4;
    mapped.prefix = 32;
    std::copy(key.address.begin() + 12, key.address.end(), mapped.address.begin());
    return mapped;
  }
  key.prefix = 128;
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mmdb_writer::Result<mmdb::NetworkKey> parsed = mmdb_writer::parseNetwork(text);
  std::optional<mmdb::NetworkKey> expected = expectedKey(text);
  if (!parsed.ok()) {
    if (mmdb_writer::parseNetworkName(text))
      fail("parseNetworkName accepts what parseNetwork refuses", text);
    if (parsed.message() != "not a valid IP address or CIDR")
      fail("another failure message", parsed.message());
    if (expected) fail("a network the system's parser accepts was refused", describe(*expected));
    return 0;
  }
  const mmdb::NetworkKey& key = parsed.value();
  checkWellFormed(key, text);
  // This has to precede the comparison below, which dereferences the expected key.
  if (!expected) fail("a text the system's parser refuses was accepted", describe(key));
  if (!(*expected == key))
    fail("not the key the system's parser gives", describe(key) + " versus " + describe(*expected));
  const std::optional<mmdb_writer::NetworkName> name = mmdb_writer::parseNetworkName(text);
  if (!name || !(name->key == key)) fail("parseNetworkName disagrees with parseNetwork", text);
  char usual[mmdb_writer::kMaxNetworkText];
  // networkText fills the buffer and its result is the text's length; the flag must be true
  // exactly when those bytes equal the input.
  if (name->isUsualText != (std::string_view(usual, mmdb_writer::networkText(key, usual)) == text))
    fail("the name is said to be the usual text or not wrongly", text);
  // The printed form includes the prefix, so an IPv4-mapped IPv6 key is read back by the slash
  // rule and keeps its 16 bytes.
  const std::string again = formatKey(key);
  mmdb_writer::Result<mmdb::NetworkKey> reparsed = mmdb_writer::parseNetwork(again);
  if (!reparsed.ok()) fail("the printed key is refused", again);
  if (!(reparsed.value() == key))
    fail("the printed key parses to another key", again + " gives " + describe(reparsed.value()));
  return 0;
}
