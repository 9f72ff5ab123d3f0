// Double-quoted, escaped rendering of texts for messages.
#pragma once

#include <string>
#include <string_view>

namespace mmdb_writer {

// The text in double quotes: '"' and '\' escaped, \a \b \f \n \r \t \v, other control characters as
// \xHH, other non-printing characters as \uHHHH or \UHHHHHHHH, bytes that are not valid UTF-8 as
// \xHH.
std::string quote(std::string_view text);

// The escape of one code point inside a quoted text, as quote() writes it; appends to `out`.
void appendQuotedRune(std::string& out, char32_t rune);

// Whether a code point prints as itself: a letter, mark, number, punctuation or symbol, or the
// space.
bool isPrintable(char32_t rune);

}  // namespace mmdb_writer
