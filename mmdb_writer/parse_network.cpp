// Parsing of IPv4/IPv6 address and CIDR texts into network keys, without allocation.
#include "mmdb_writer/parse_network.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/ascii.h"
#include "common/bytes.h"

namespace mmdb_writer {
namespace {

constexpr std::string_view kInvalidNetwork = "not a valid IP address or CIDR";

constexpr size_t kIPv4Bytes = 4;
constexpr size_t kIPv6Bytes = 16;
constexpr size_t kIPv6Groups = 8;

// An address as written: 4 bytes for an IPv4 text, 16 bytes for an IPv6 text (even when that text
// ends in a dotted IPv4 address). The kind of text decides the key length and the prefix range.
struct ParsedAddress {
  std::array<uint8_t, kIPv6Bytes> bytes{};
  uint8_t length = 0;
  bool usualForm = false;  // written exactly as networkText writes the address
};

// Where networkText writes "::": the first of the longest runs of two or more zero groups.
struct ZeroRun {
  size_t start = kIPv6Groups;  // kIPv6Groups when there is none
  size_t length = 0;
};

ZeroRun longestZeroRun(const std::array<uint16_t, kIPv6Groups>& groups) {
  ZeroRun best;
  size_t bestLength = 1;  // a single zero group is not shortened
  for (size_t i = 0; i < kIPv6Groups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < kIPv6Groups && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      best = ZeroRun{i, j - i};
      bestLength = j - i;
    }
    i = j;
  }
  return best;
}

// A dotted IPv4 address (exactly four fields of 0-255, none with a leading zero) at the start of
// `text`, alone or followed by "/"; `end` is where it ends. The common names in one pass.
std::optional<uint32_t> leadingIPv4(std::string_view text, size_t& end) {
  const char* p = text.data();
  const char* const last = p + text.size();
  auto digitAt = [&](const char* at) { return at != last && common::isDigit(*at); };
  uint32_t address = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (p == last || *p != '.') return std::nullopt;
      ++p;
    }
    // One to three digits, unrolled; a leading zero only alone.
    if (!digitAt(p)) return std::nullopt;
    unsigned value = static_cast<unsigned>(*p++ - '0');
    if (digitAt(p)) {
      if (value == 0) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      if (digitAt(p)) {
        value = value * 10 + static_cast<unsigned>(*p++ - '0');
        if (value > 255) return std::nullopt;
      }
    }
    address = address << 8 | value;
  }
  if (p != last && *p != '/') return std::nullopt;
  end = static_cast<size_t>(p - text.data());
  return address;
}

// Exactly an IPv4 address, as bytes.
bool parseIPv4(std::string_view text, uint8_t* out) {
  size_t end = 0;
  const std::optional<uint32_t> address = leadingIPv4(text, end);
  if (!address || end != text.size()) return false;
  common::storeBigEndian(out, *address, kIPv4Bytes);
  return true;
}

// Each byte's value as a hexadecimal digit, with kCapital set for 'A' to 'F'; kNotHexDigit for
// the other bytes.
constexpr uint8_t kCapital = 16;
constexpr uint8_t kNotHexDigit = 0xFF;
constexpr std::array<uint8_t, 256> kHexDigits = [] {
  std::array<uint8_t, 256> digits{};
  for (size_t c = 0; c < digits.size(); ++c) {
    const int value = common::hexDigitValue(static_cast<char>(c));
    digits[c] = value < 0 ? kNotHexDigit : static_cast<uint8_t>(value);
    if (common::isUpperHexLetter(static_cast<char>(c))) digits[c] |= kCapital;
  }
  return digits;
}();

// The RFC 4291 text forms: hexadecimal groups of one to four digits, at most one "::" standing
// for at least one zero group, and optionally a dotted IPv4 address as the last 32 bits.
// `usualForm` tells whether the text is the RFC 5952 form that networkText writes.
bool parseIPv6(std::string_view text, std::array<uint8_t, kIPv6Bytes>& out, bool& usualForm) {
  // Lowercase digits, no leading zeros and no dotted tail; the "::" is checked at the end.
  bool usualGroups = true;
  std::array<uint16_t, kIPv6Groups> groups{};
  size_t groupCount = 0;
  std::optional<size_t> ellipsisAt;  // number of groups written before the "::"
  size_t position = 0;

  if (text.substr(0, 2) == "::") {
    ellipsisAt = 0;
    position = 2;
  }
  while (position < text.size()) {
    if (groupCount == kIPv6Groups) return false;
    const size_t start = position;
    // One pass over the group: its value, and whether a digit is a capital letter.
    unsigned value = 0;
    uint8_t capitals = 0;
    for (; position < text.size(); ++position) {
      const uint8_t digit = kHexDigits[static_cast<unsigned char>(text[position])];
      if (digit == kNotHexDigit) break;
      value = value << 4 | (digit & 15u);
      capitals |= digit;
    }
    const size_t digits = position - start;

    if (position < text.size() && text[position] == '.') {
      // A dotted IPv4 tail fills two groups and must end the text.
      if (groupCount + 2 > kIPv6Groups) return false;
      std::array<uint8_t, kIPv4Bytes> tail{};
      if (!parseIPv4(text.substr(start), tail.data())) return false;
      groups[groupCount++] = common::loadBigEndian16(tail.data());
      groups[groupCount++] = common::loadBigEndian16(tail.data() + 2);
      usualGroups = false;
      position = text.size();
      break;
    }

    if (digits == 0 || digits > 4) return false;
    usualGroups = usualGroups && (capitals & kCapital) == 0 && (digits == 1 || text[start] != '0');
    groups[groupCount++] = static_cast<uint16_t>(value);

    if (position == text.size()) break;
    if (text[position] != ':') return false;
    ++position;
    if (position < text.size() && text[position] == ':') {
      if (ellipsisAt) return false;
      ellipsisAt = groupCount;
      ++position;
    } else if (position == text.size()) {
      return false;  // a single trailing ':'
    }
  }

  if (ellipsisAt) {
    if (groupCount == kIPv6Groups) return false;  // "::" must stand for at least one group
    const size_t zeroGroups = kIPv6Groups - groupCount;
    for (size_t i = groupCount; i-- > *ellipsisAt;) groups[i + zeroGroups] = groups[i];
    for (size_t i = 0; i < zeroGroups; ++i) groups[*ellipsisAt + i] = 0;
  } else if (groupCount != kIPv6Groups) {
    return false;
  }

  for (size_t i = 0; i < kIPv6Groups; ++i) {
    out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  if (usualGroups) {
    // The "::" must stand for exactly the run networkText shortens, and be there only for one.
    const ZeroRun run = longestZeroRun(groups);
    usualForm = ellipsisAt ? run.start == *ellipsisAt && run.length == kIPv6Groups - groupCount
                           : run.start == kIPv6Groups;
  } else {
    usualForm = false;
  }
  return true;
}

// An IPv6 text is recognised by its ':'; an IPv4 text has none. Hand-written rather than
// inet_pton: the same texts pass (the fuzz target checks), but inet_pton takes 1.6x the
// instructions for IPv4 names and 1.2x for IPv6 ones, and cannot tell the usual form.
bool parseAddress(std::string_view text, ParsedAddress& address) {
  if (text.find(':') != std::string_view::npos) {
    address.length = kIPv6Bytes;
    return parseIPv6(text, address.bytes, address.usualForm);
  }
  address.length = kIPv4Bytes;
  // A valid IPv4 text has no leading zeros, so it is always the usual form.
  address.usualForm = true;
  return parseIPv4(text, address.bytes.data());
}

struct ParsedPrefix {
  uint8_t bits;
  bool usualForm;  // without leading zeros
};

// One or more decimal digits, leading zeros ignored, with a value of at most `maxBits`.
std::optional<ParsedPrefix> parsePrefix(std::string_view text, unsigned maxBits) {
  if (text.empty()) return std::nullopt;
  size_t position = 0;
  while (position < text.size() && text[position] == '0') ++position;
  const std::string_view significant = text.substr(position);
  // Every valid prefix is below 1000, so more significant digits mean failure, not overflow.
  if (significant.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : significant) {
    if (!common::isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > maxBits) return std::nullopt;
  return ParsedPrefix{static_cast<uint8_t>(value), position == 0 || text.size() == 1};
}

mmdb::NetworkKey networkFrom(const ParsedAddress& address, uint8_t prefix) {
  mmdb::NetworkKey key;
  key.length = address.length;
  key.prefix = prefix;
  for (size_t i = 0; i < address.length; ++i) {
    const size_t bitsBefore = i * 8;
    if (bitsBefore + 8 <= prefix) {
      key.address[i] = address.bytes[i];
    } else if (bitsBefore < prefix) {
      const auto keptBits = static_cast<unsigned>(prefix - bitsBefore);
      key.address[i] = static_cast<uint8_t>(address.bytes[i] & (0xFFu << (8 - keptBits)));
    }
  }
  return key;
}

// IPv4 texts and IPv6 texts inside ::ffff:0:0/96 both name an IPv4 host.
mmdb::NetworkKey singleAddressKey(const ParsedAddress& address) {
  constexpr std::array<uint8_t, 12> kIPv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (address.length == kIPv4Bytes) return networkFrom(address, 32);
  bool ipv4Mapped = true;
  for (size_t i = 0; i < kIPv4MappedPrefix.size(); ++i) {
    ipv4Mapped = ipv4Mapped && address.bytes[i] == kIPv4MappedPrefix[i];
  }
  if (!ipv4Mapped) return networkFrom(address, 128);
  ParsedAddress ipv4;
  ipv4.length = kIPv4Bytes;
  for (size_t i = 0; i < kIPv4Bytes; ++i)
    ipv4.bytes[i] = address.bytes[kIPv4MappedPrefix.size() + i];
  return networkFrom(ipv4, 32);
}

}  // namespace

std::optional<NetworkName> parseNetworkName(std::string_view text) {
  // Most names are IPv4 networks, read here in one pass. A text that does not start with an IPv4
  // address and a "/" or its end is read again below, with the same answer: an address part of
  // digits and dots is an IPv4 text.
  size_t addressEnd = 0;
  if (const std::optional<uint32_t> ipv4 = leadingIPv4(text, addressEnd)) {
    NetworkName name{};
    name.key.length = kIPv4Bytes;
    if (addressEnd == text.size()) {
      name.key.prefix = 32;
      common::storeBigEndian(name.key.address.data(), *ipv4, kIPv4Bytes);
      return name;  // networkText always writes a prefix
    }
    const std::optional<ParsedPrefix> prefix = parsePrefix(text.substr(addressEnd + 1), 32);
    if (!prefix) return std::nullopt;
    const uint32_t mask = prefix->bits == 0 ? 0 : ~uint32_t{0} << (32 - prefix->bits);
    name.key.prefix = prefix->bits;
    common::storeBigEndian(name.key.address.data(), *ipv4 & mask, kIPv4Bytes);
    name.isUsualText = prefix->usualForm && (*ipv4 & ~mask) == 0;
    return name;
  }
  ParsedAddress address;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    if (!parseAddress(text, address)) return std::nullopt;
    // networkText always writes a prefix.
    return NetworkName{singleAddressKey(address), false};
  }
  // No address text contains a '/', so a text that fails as CIDR cannot pass as an address.
  if (!parseAddress(text.substr(0, slash), address)) return std::nullopt;
  const std::optional<ParsedPrefix> prefix =
      parsePrefix(text.substr(slash + 1), address.length * 8u);
  if (!prefix) return std::nullopt;
  NetworkName name{networkFrom(address, prefix->bits), false};
  name.isUsualText = address.usualForm && prefix->usualForm &&
                     std::equal(address.bytes.begin(), address.bytes.begin() + address.length,
                                name.key.address.begin());
  return name;
}

Result<mmdb::NetworkKey> parseNetwork(std::string_view text) {
  std::optional<NetworkName> name = parseNetworkName(text);
  if (!name) return Status::failure(ErrorCode::kInvalidNetwork, std::string(kInvalidNetwork));
  return name->key;
}

size_t networkText(const mmdb::NetworkKey& key, char* out) {
  char* const end = out + kMaxNetworkText;
  char* p = out;
  if (key.length == kIPv4Bytes) {
    for (size_t i = 0; i < kIPv4Bytes; ++i) {
      if (i > 0) *p++ = '.';
      p = std::to_chars(p, end, key.address[i]).ptr;
    }
  } else {
    std::array<uint16_t, kIPv6Groups> groups{};
    for (size_t i = 0; i < kIPv6Groups; ++i) {
      groups[i] = common::loadBigEndian16(key.address.data() + 2 * i);
    }
    const ZeroRun run = longestZeroRun(groups);
    for (size_t i = 0; i < kIPv6Groups; ++i) {
      if (i == run.start) {
        *p++ = ':';
        *p++ = ':';
        i += run.length - 1;
        continue;
      }
      if (i > 0 && i != run.start + run.length) *p++ = ':';
      // Base 16 in lowercase without leading zeros, as RFC 5952 writes a group.
      p = std::to_chars(p, end, groups[i], 16).ptr;
    }
  }
  *p++ = '/';
  p = std::to_chars(p, end, key.prefix).ptr;
  return static_cast<size_t>(p - out);
}

}  // namespace mmdb_writer
