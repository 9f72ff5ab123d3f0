// Double-quoted, escaped rendering of texts for messages.
#pragma once

#include <string>
#include <string_view>

namespace mmdb_writer {

// The text in double quotes: '"' and '\' escaped, \a \b \f \n \r \t \v, other control characters as
// \xHH, other non-printing characters as \uHHHH or \UHHHHHHHH, bytes that are not valid UTF-8 as
// \xHH.
std::string quote(std::string_view text);

}  // namespace mmdb_writer
