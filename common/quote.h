// Internal: Go's escaping of characters inside quoted texts (strconv's rules), the one kernel of
// the program's quoted texts and of the characters the JSON reader's messages show.
#pragma once

#include <string>

namespace common {

// Appends `rune` as it stands between two `quoteMark`s ('"' or '\''): the quote mark and '\' after
// a backslash; printable characters as themselves in UTF-8; \a \b \f \n \r \t \v; other control
// characters and 0x7F as \xHH; other non-printing code points as \uHHHH or \UHHHHHHHH, and one past
// U+10FFFF as \ufffd. Hexadecimal digits are in lower case.
void appendQuotedRune(std::string& out, char32_t rune, char quoteMark = '"');

// Appends a byte that is not part of valid UTF-8 as \xHH.
void appendQuotedByte(std::string& out, unsigned char byte);

// Whether a code point prints as itself: a letter, mark, number, punctuation or symbol, or the
// space.
bool isPrintable(char32_t rune);

}  // namespace common
