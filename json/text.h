// Internal text helpers of the JSON reader: UTF-8 checks and the decoding of string bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/byte_scan.h"

namespace json::detail {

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

}  // namespace json::detail
