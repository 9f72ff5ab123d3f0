// Tests of quoting: quote()'s escapes and invalid UTF-8 bytes, the escape of one character between
// either quote mark, and which code points print as themselves.
#include "mmdb_writer/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "common/quote.h"

namespace {

using namespace std::string_view_literals;
using common::appendQuotedRune;
using common::isPrintable;
using mmdb_writer::quote;

struct QuoteCase {
  std::string_view text;
  std::string_view quoted;
};

TEST(QuoteTest, EscapesAsDocumented) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0"sv, R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {" ~", R"(" ~")"},
      // Non-ASCII printable characters stay as they are.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                            // é
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // U+1F600, So
      {"\xcc\x81", "\"\xcc\x81\""},                                  // U+0301 combining acute, Mn
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // U+FFFD itself, So
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                          // U+20AC euro sign, Sc
      // Non-printing code points.
      {"\xc2\x80", R"("\u0080")"},                        // C1 control
      {"\xc2\x9f", R"("\u009f")"},                        // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                        // no-break space, Zs
      {"\xc2\xad", R"("\u00ad")"},                        // soft hyphen, Cf
      {"\xe3\x80\x80", R"("\u3000")"},                    // ideographic space, Zs
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},  // Zl, Zp
      {"\xe2\x80\x8b", R"("\u200b")"},                    // zero width space, Cf
      {"\xef\xbb\xbf", R"("\ufeff")"},                    // byte order mark, Cf
      {"\xcd\xb8", R"("\u0378")"},                        // unassigned
      {"\xee\x80\x80", R"("\ue000")"},                    // private use
      {"\xef\xbf\xbf", R"("\uffff")"},                    // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},            // language tag, Cf
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},            // plane 15 private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},            // last code point
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},            // unassigned in plane 1
      // Bytes that are not valid UTF-8, one escape each.
      {"\x80", R"("\x80")"},
      {"\xbf", R"("\xbf")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xc3", R"("a\xc3")"},        // truncated at the end
      {"\xe6\x97", R"("\xe6\x97")"},  // truncated 3-byte sequence
      {"\xe6\x97"
       "A",
       R"("\xe6\x97A")"},                             // interrupted by ASCII
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},          // truncated 4-byte sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xc1\xbf", R"("\xc1\xbf")"},                  // overlong 0x7F
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},          // overlong, 3 bytes
      {"\xe0\x9f\xbf", R"("\xe0\x9f\xbf")"},          // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},  // overlong U+FFFF
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xed\xbf\xbf", R"("\xed\xbf\xbf")"},          // surrogate U+DFFF
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // U+110000
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},  // lead byte past U+10FFFF
      {"\xc3\xa9\xa9", "\"\xc3\xa9\\xa9\""},          // stray continuation after é
      {"\xc3"
       "\xc3\xa9",
       "\"\\xc3\xc3\xa9\""},  // bad byte, then a valid é
      // The edges of what is valid.
      {"\xed\x9f\xbf", R"("\ud7ff")"},               // U+D7FF, unassigned
      {"\xee\x80\x81", R"("\ue001")"},               // after the surrogates
      {"\xdf\xbf", "\"\xdf\xbf\""},                  // U+07FF, NKo
      {"\xe0\xa0\x80", "\"\xe0\xa0\x80\""},          // U+0800, Samaritan letter
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},  // U+10000, Linear B
  };
  for (const QuoteCase& testCase : cases) {
    EXPECT_EQ(quote(testCase.text), testCase.quoted) << testCase.quoted;
  }
}

TEST(QuoteTest, AppendQuotedRuneWritesOneEscape) {
  struct RuneCase {
    char32_t rune;
    char quoteMark;
    std::string_view escaped;
  };
  const RuneCase cases[] = {
      {U'"', '"', R"(\")"},
      {U'\\', '"', R"(\\)"},
      {U'\n', '"', R"(\n)"},
      {U'\x1f', '"', R"(\x1f)"},
      {U'A', '"', "A"},
      {U'\u00e9', '"', "\xc3\xa9"},
      {U'\u00a0', '"', R"(\u00a0)"},
      {U'\U0001f600', '"', "\xf0\x9f\x98\x80"},
      {U'\U0010fffd', '"', R"(\U0010fffd)"},
      {0xD800, '"', R"(\ud800)"},    // a lone surrogate is escaped like any non-printing code point
      {0x110000, '"', R"(\ufffd)"},  // beyond Unicode: the replacement character
      {0xFFFFFFFF, '"', R"(\ufffd)"},
      // Between single quotes, as a Go character literal: the single quote is escaped, the double
      // quote is not.
      {U'\'', '"', "'"},
      {U'\'', '\'', R"(\')"},
      {U'"', '\'', R"(")"},
      {U'\\', '\'', R"(\\)"},
      {U'\t', '\'', R"(\t)"},
      {U'\x7f', '\'', R"(\x7f)"},
      {U'\u0080', '\'', R"(\u0080)"},
      {U'\u00ad', '\'', R"(\u00ad)"},
      {U'\u00ff', '\'', "\xc3\xbf"},
  };
  for (const RuneCase& testCase : cases) {
    // A prefix shows that the escape is appended, not assigned.
    std::string out = "x";
    appendQuotedRune(out, testCase.rune, testCase.quoteMark);
    std::string expected = "x";
    expected += testCase.escaped;
    EXPECT_EQ(out, expected) << static_cast<uint32_t>(testCase.rune) << " in "
                             << testCase.quoteMark;
  }
}

TEST(QuoteTest, PrintableMeansLetterMarkNumberPunctuationSymbolOrSpace) {
  struct PrintCase {
    char32_t rune;
    bool printable;
  };
  const PrintCase cases[] = {
      {0x00, false},
      {0x1F, false},
      {0x20, true},
      {0x7E, true},
      {0x7F, false},
      {0x9F, false},
      {0xA0, false},
      {0xA1, true},
      {0xAD, false},
      {0xAE, true},
      {0x0300, true},
      {0x0378, false},
      {0x0660, true},
      {0x061C, false},
      {0x1680, false},
      {0x2000, false},
      {0x200D, false},
      {0x2028, false},
      {0x2029, false},
      {0x202F, false},
      {0x205F, false},
      {0x20AC, true},
      {0x3000, false},
      {0x3001, true},
      // Blocks given as First/Last ranges in the Unicode data.
      {0x3400, true},
      {0x4DBF, true},
      {0x4E00, true},
      {0x9FFF, true},
      {0xAC00, true},
      {0xD7A3, true},
      {0xD7A4, false},
      {0x20000, true},
      {0x2A6DF, true},
      {0x323AF, true},
      {0x323B0, false},
      {0xD800, false},
      {0xDFFF, false},
      {0xE000, false},
      {0xF8FF, false},
      {0xF900, true},
      {0xFEFF, false},
      {0xFFFD, true},
      {0xFFFE, false},
      {0xFFFF, false},
      {0x10000, true},
      {0x1F600, true},
      {0x1F3FB, true},
      {0xE0001, false},
      {0xE0100, true},
      {0xE01EF, true},
      {0xF0000, false},
      {0x10FFFD, false},
      {0x10FFFF, false},
      {0x110000, false},
  };
  for (const PrintCase& testCase : cases) {
    EXPECT_EQ(isPrintable(testCase.rune), testCase.printable)
        << std::hex << static_cast<uint32_t>(testCase.rune);
  }
}

// The binary search relies on sorted, disjoint ranges; it must find both ends of every range and
// miss the code points just outside.
TEST(QuoteTest, PrintableTableIsSortedAndSearchedToItsEdges) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  constexpr Range kRanges[] = {
#include "common/printable_ranges.inc"
  };
  for (size_t i = 0; i < std::size(kRanges); ++i) {
    const Range range = kRanges[i];
    ASSERT_LE(range.first, range.last) << i;
    if (i > 0) {
      ASSERT_GT(range.first, kRanges[i - 1].last + 1) << i;
    }
    EXPECT_TRUE(isPrintable(range.first)) << std::hex << static_cast<uint32_t>(range.first);
    EXPECT_TRUE(isPrintable(range.last)) << std::hex << static_cast<uint32_t>(range.last);
    if (range.first > 0) {
      EXPECT_FALSE(isPrintable(range.first - 1)) << std::hex << static_cast<uint32_t>(range.first);
    }
    EXPECT_FALSE(isPrintable(range.last + 1)) << std::hex << static_cast<uint32_t>(range.last);
  }
  EXPECT_LE(kRanges[std::size(kRanges) - 1].last, char32_t{0x10FFFF});
}

}  // namespace
