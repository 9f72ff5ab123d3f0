// JSON texts of MMDB values and networks, written so that mmdb_writer reads them back unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mmdb_dump {

// Appends `bytes` as a JSON string: quotes, backslashes and control characters escaped, valid
// UTF-8 passed through. Returns false (leaving `out` partly written) when `bytes` is not UTF-8.
bool appendJSONString(std::string& out, std::span<const uint8_t> bytes);

// The shortest text that reads back to the same double, always with a fraction or an exponent so
// that it is read as a double again ("1.0", "-0.0", "1e+300"); null for NaN and the infinities,
// which JSON cannot hold.
void appendDouble(std::string& out, double value);
// The same for a float, as the shortest text of the float itself.
void appendFloat(std::string& out, float value);
void appendUnsigned(std::string& out, uint64_t value);
// A big-endian unsigned integer of up to 16 bytes, in decimal.
void appendUnsigned128(std::string& out, std::span<const uint8_t> bigEndian);

// Network texts: `address` holds 16 bytes, most significant first, with the bits after `prefix`
// zero. In an IPv6 tree a network inside ::/96 with a prefix of at least 96 bits is written in
// IPv4 form ("1.2.3.0/24"), every other one in the RFC 5952 form ("2001:db8::/32"). In an IPv4
// tree the first 4 bytes are the address and the prefix counts from there.
void appendIPv6Network(std::string& out, const uint8_t address[16], unsigned prefix);
void appendIPv4Network(std::string& out, const uint8_t address[4], unsigned prefix);

}  // namespace mmdb_dump
