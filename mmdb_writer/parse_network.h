// Reading a member name as an IP address or CIDR network.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "mmdb/network_tree.h"
#include "mmdb_writer/status.h"

namespace mmdb_writer {

// An IPv4 or IPv6 address, or one with "/prefix"; host bits after the prefix are cleared. A single
// IPv4 or IPv4-mapped address gives a 4-byte key. Fails with "not a valid IP address or CIDR".
Result<mmdb::NetworkKey> parseNetwork(std::string_view text);

// A member name read as a network, and whether the name is exactly networkText(key), which the
// parser sees as it reads.
struct NetworkName {
  mmdb::NetworkKey key;
  bool isUsualText;
};
// What parseNetwork accepts, without the message when it fails.
std::optional<NetworkName> parseNetworkName(std::string_view text);

// The longest text networkText writes ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128").
inline constexpr size_t kMaxNetworkText = 43;

// Writes the usual text of a network to `out` (kMaxNetworkText bytes) and returns its length: for
// a 4-byte key "a.b.c.d/prefix", for a 16-byte key the RFC 5952 form (lowercase, no leading zeros,
// the longest run of two or more zero groups, the first of equals, as "::") and "/prefix". Distinct
// keys give distinct texts.
size_t networkText(const mmdb::NetworkKey& key, char* out);

}  // namespace mmdb_writer
