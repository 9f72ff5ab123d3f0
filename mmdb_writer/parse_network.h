// Reading a member name as an IP address or CIDR network.
#pragma once

#include <string_view>

#include "mmdb/network_tree.h"
#include "mmdb/status.h"

namespace mmdb_writer {

// An IPv4 or IPv6 address, or one with "/prefix"; host bits after the prefix are cleared. A single
// IPv4 or IPv4-mapped address gives a 4-byte key. Fails with "not a valid IP address or CIDR".
mmdb::Result<mmdb::NetworkKey> parseNetwork(std::string_view text);

}  // namespace mmdb_writer
