// Internal text helpers of the JSON reader: a value's kind from its first byte, UTF-8 checks,
// string decoding and the quoting of characters in error messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/byte_scan.h"

namespace json {
enum class Kind : uint8_t;
}  // namespace json

namespace json::detail {

// The kind of the verified value whose first byte is `firstByte`.
Kind kindStartingWith(char firstByte);

// Whether [p, end) is valid UTF-8.
bool isValidUTF8(const char* p, const char* end);

// Appends the decoded text of a verified string body starting at `p` (just after the opening
// quote): escapes resolved, invalid UTF-8 bytes and unpaired surrogate escapes replaced by U+FFFD.
// Returns the position of the closing quote.
const char* decodeStringBody(const char* p, std::string& out);

// Finds the end of a verified string body starting at `p` and returns it as a view into the input
// when it needs no decoding, else decodes it into `scratch` and returns a view of that. `p` ends
// just after the closing quote.
std::string_view readString(const char*& p, std::string& scratch);

// The character `c` as Go's encoding/json shows it in "invalid character" messages, quotes
// included.
std::string quoteChar(unsigned char c);

}  // namespace json::detail
