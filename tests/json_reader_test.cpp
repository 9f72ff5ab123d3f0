// Tests of the JSON reader: messages and contexts, EOF handling, depth, repeated names, string
// decoding, chunk boundaries, pipes and read errors, and the walk.
#include "json/json_reader.h"
#include "json/document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "json/byte_scan.h"
#include "test_helpers.h"

namespace {

using json::ByteSource;
using json::MemorySource;
using json::readDocument;

// Turns a value into text by walking it with a recorder, so that a test can compare a whole tree
// as one string. Events are joined by '|': K and S precede a key and a string, N a number's
// literal, T, F and Z stand for true, false and null. For example [true,1] becomes "[|T|N1|]". The
// recorder is expected to accept each event, so a walk that returns false fails the test.
std::string walkText(const json::Value& value) {
  test_support::JsonRecorder recorder;
  EXPECT_TRUE(value.walk(recorder));
  return recorder.text();
}

// The outcome of reading `input`: "error: <message>", or the members as name=events joined by ';'.
std::string summary(const json::Result<json::Document>& result) {
  // The prefix keeps a failure apart from a document. An empty object and a top-level null both
  // give the empty string, so tests that must tell them apart look at kind() instead.
  if (!result.ok()) return "error: " + result.message();
  std::string text;
  const json::Document& document = result.value();
  for (size_t i = 0; i < document.memberCount(); ++i) {
    const json::Member member = document.member(i);
    if (i != 0) text += ';';
    text += std::string(member.name) + "=" + walkText(member.value);
  }
  return text;
}

// The default of SIZE_MAX sets no limit of its own on a read. The source is a local, so the
// document is turned into a string here, before the source goes away.
std::string readText(std::string_view input, size_t maxChunk = SIZE_MAX) {
  MemorySource source(input, maxChunk);
  return summary(readDocument(source));
}

// Success gives the marker "<no error>" and not an empty string, so an input that parses against
// expectation shows up clearly in the failed comparison.
std::string errorOf(std::string_view input) {
  MemorySource source(input);
  json::Result<json::Document> result = readDocument(source);
  if (result.ok()) return "<no error>";
  return result.message();
}

// The message is compared as a whole, not searched for, so a change of wording in the reader has
// to be followed in the tables below.
struct ErrorCase {
  std::string input;
  std::string message;
};

void expectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(errorOf(c.input), c.message) << "input: " << c.input;
    for (size_t chunk : {1, 2, 3, 7}) {
      MemorySource source(c.input, chunk);
      json::Result<json::Document> result = readDocument(source);
      EXPECT_EQ(result.ok() ? "<no error>" : result.message(), c.message)
          << "input: " << c.input << " chunk " << chunk;
    }
  }
}

// The quoted part carries its own quote marks, as the message shows them: invalid("'x'", "after
// array element") gives "invalid character 'x' after array element".
std::string invalid(const std::string& quoted, const std::string& context) {
  return "invalid character " + quoted + " " + context;
}

// Input that ends before a value starts, which includes input of blanks alone, gives plain "EOF".
// Once a first byte of a value has been seen, the message is "unexpected EOF", so a caller can
// tell no input from cut-off input.
TEST(JsonReader, EndOfInput) {
  // A number such as 1.5 is complete in itself but its object is still open, hence the error. At
  // top level only numbers that lack a needed digit fail here: "-", "1." and "1E-".
  expectErrors({
      {"", "EOF"},
      {" \t\r\n  ", "EOF"},
      {"{", "unexpected EOF"},
      {"  {", "unexpected EOF"},
      {"{ ", "unexpected EOF"},
      {"{\"a", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"{\"a\" ", "unexpected EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"{\"a\": ", "unexpected EOF"},
      {"{\"a\":1", "unexpected EOF"},
      {"{\"a\":1 ", "unexpected EOF"},
      {"{\"a\":1,", "unexpected EOF"},
      {"{\"a\":1, ", "unexpected EOF"},
      {"{\"a\":\"", "unexpected EOF"},
      {"{\"a\":\"x\\", "unexpected EOF"},
      {"{\"a\":\"x\\u", "unexpected EOF"},
      {"{\"a\":\"x\\u12", "unexpected EOF"},
      {"{\"a\":\"x\\u123", "unexpected EOF"},
      {"{\"a\":\"x\\u1234", "unexpected EOF"},
      {"{\"a\":[", "unexpected EOF"},
      {"{\"a\":[1", "unexpected EOF"},
      {"{\"a\":[1,", "unexpected EOF"},
      {"{\"a\":-", "unexpected EOF"},
      {"{\"a\":0", "unexpected EOF"},
      {"{\"a\":1.", "unexpected EOF"},
      {"{\"a\":1.5", "unexpected EOF"},
      {"{\"a\":1e", "unexpected EOF"},
      {"{\"a\":1e+", "unexpected EOF"},
      {"{\"a\":1e5", "unexpected EOF"},
      {"{\"a\":t", "unexpected EOF"},
      {"{\"a\":fals", "unexpected EOF"},
      {"{\"a\":nul", "unexpected EOF"},
      {"[", "unexpected EOF"},
      {"[1,2", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"n", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1E-", "unexpected EOF"},
      {" \n-", "unexpected EOF"},
  });
}

// The phrase tells which part of the grammar the reader was in when it met the first byte that
// does not fit, and the quoted character is that byte. The cases are grouped by phrase.
TEST(JsonReader, ContextPhrases) {
  // A number ends at the first byte that cannot continue it, and that byte is then judged by what
  // surrounds the number. In "[01]" the 0 is complete, so the 1 is reported "after array element",
  // not as a fault of the number. The case with a zero byte passes a length of 3, because a string
  // built from the bare literal would end at that byte.
  expectErrors({
      {"x", invalid("'x'", "looking for beginning of value")},
      {"  }", invalid("'}'", "looking for beginning of value")},
      {"{\"a\":}", invalid("'}'", "looking for beginning of value")},
      {"{\"a\": ,", invalid("','", "looking for beginning of value")},
      {"[1,]", invalid("']'", "looking for beginning of value")},
      {"[,1]", invalid("','", "looking for beginning of value")},
      {"[1,,2]", invalid("','", "looking for beginning of value")},
      {"{\"a\":+1}", invalid("'+'", "looking for beginning of value")},
      {"{\"a\":.5}", invalid("'.'", "looking for beginning of value")},
      {"{\"a\":'x'}", invalid(R"('\'')", "looking for beginning of value")},
      {"{\"a\":True}", invalid("'T'", "looking for beginning of value")},
      {"{\"a\":/* c */1}", invalid("'/'", "looking for beginning of value")},
      {"{1:2}", invalid("'1'", "looking for beginning of object key string")},
      {"{\"a\":1,}", invalid("'}'", "looking for beginning of object key string")},
      {"{,}", invalid("','", "looking for beginning of object key string")},
      {"{ 'a':1}", invalid(R"('\'')", "looking for beginning of object key string")},
      {"{\"a\":1, a:1}", invalid("'a'", "looking for beginning of object key string")},
      {"{\"a\" 1}", invalid("'1'", "after object key")},
      {"{\"a\"}", invalid("'}'", "after object key")},
      {"{\"a\" \"b\"}", invalid("'\"'", "after object key")},
      {"{\"a\"=1}", invalid("'='", "after object key")},
      {"{\"a\":1 2}", invalid("'2'", "after object key:value pair")},
      {"{\"a\":1]", invalid("']'", "after object key:value pair")},
      {"{\"a\":1;\"b\":2}", invalid("';'", "after object key:value pair")},
      {"{\"a\":-01}", invalid("'1'", "after object key:value pair")},
      {"{\"a\":\"x\"\"y\"}", invalid("'\"'", "after object key:value pair")},
      {"{\"a\":truex}", invalid("'x'", "after object key:value pair")},
      {"[1 2]", invalid("'2'", "after array element")},
      {"[1}", invalid("'}'", "after array element")},
      {"[01]", invalid("'1'", "after array element")},
      {"[00]", invalid("'0'", "after array element")},
      {"[1.5.3]", invalid("'.'", "after array element")},
      {"[1e5e3]", invalid("'e'", "after array element")},
      {"[nulll]", invalid("'l'", "after array element")},
      {"{\"a\":\"\x01\"}", invalid(R"('\x01')", "in string literal")},
      {"{\"a\":\"\t\"}", invalid(R"('\t')", "in string literal")},
      {"{\"a\":\"\n\"}", invalid(R"('\n')", "in string literal")},
      {"{\"a\x1f\":1}", invalid(R"('\x1f')", "in string literal")},
      {std::string("\"\0\"", 3), invalid(R"('\x00')", "in string literal")},
      {"{\"a\":\"\\x\"}", invalid("'x'", "in string escape code")},
      {"{\"a\":\"\\'\"}", invalid(R"('\'')", "in string escape code")},
      {"{\"a\":\"\\U0041\"}", invalid("'U'", "in string escape code")},
      {"{\"a\":\"\\\n\"}", invalid(R"('\n')", "in string escape code")},
      {"{\"a\\0\":1}", invalid("'0'", "in string escape code")},
      {"{\"a\":\"\\u12g4\"}", invalid("'g'", "in \\u hexadecimal character escape")},
      {"{\"a\":\"\\uG\"}", invalid("'G'", "in \\u hexadecimal character escape")},
      {"{\"a\":\"\\u123\"}", invalid("'\"'", "in \\u hexadecimal character escape")},
      {"{\"\\u00 1\":1}", invalid("' '", "in \\u hexadecimal character escape")},
      {"-x", invalid("'x'", "in numeric literal")},
      {"[-]", invalid("']'", "in numeric literal")},
      {"{\"a\":-.5}", invalid("'.'", "in numeric literal")},
      {"{\"a\":--1}", invalid("'-'", "in numeric literal")},
      {"{\"a\":- 1}", invalid("' '", "in numeric literal")},
      {"1.x", invalid("'x'", "after decimal point in numeric literal")},
      {"[1.]", invalid("']'", "after decimal point in numeric literal")},
      {"{\"a\":1.e5}", invalid("'e'", "after decimal point in numeric literal")},
      {"{\"a\":0..1}", invalid("'.'", "after decimal point in numeric literal")},
      {"1ex", invalid("'x'", "in exponent of numeric literal")},
      {"1e+x", invalid("'x'", "in exponent of numeric literal")},
      {"[1E-]", invalid("']'", "in exponent of numeric literal")},
      {"[1e]", invalid("']'", "in exponent of numeric literal")},
      {"{\"a\":1e+-1}", invalid("'-'", "in exponent of numeric literal")},
      {"{\"a\":1.5E.}", invalid("'.'", "in exponent of numeric literal")},
      {"tx", invalid("'x'", "in literal true (expecting 'r')")},
      {"trx", invalid("'x'", "in literal true (expecting 'u')")},
      {"trux", invalid("'x'", "in literal true (expecting 'e')")},
      {"[tRUE]", invalid("'R'", "in literal true (expecting 'r')")},
      {"fx", invalid("'x'", "in literal false (expecting 'a')")},
      {"fax", invalid("'x'", "in literal false (expecting 'l')")},
      {"falx", invalid("'x'", "in literal false (expecting 's')")},
      {"{\"a\":fals}", invalid("'}'", "in literal false (expecting 'e')")},
      {"nx", invalid("'x'", "in literal null (expecting 'u')")},
      {"nux", invalid("'x'", "in literal null (expecting 'l')")},
      {"{\"a\":nul }", invalid("' '", "in literal null (expecting 'l')")},
  });
}

// The offending byte is shown as a character: with a short escape where there is one, as \x and
// two digits for other control bytes, and for 0x80 and above as the code point of the same number,
// not as part of a UTF-8 sequence.
TEST(JsonReader, QuotingOfCharacters) {
  // Puts the byte where a value should begin, so the context is the same in each case and only the
  // quoting varies. The cast through unsigned char makes the failure text show 128 to 255 instead
  // of negative numbers.
  auto atTop = [](const std::string& input, const std::string& quoted) {
    EXPECT_EQ(errorOf(input), invalid(quoted, "looking for beginning of value"))
        << "byte " << static_cast<int>(static_cast<unsigned char>(input[0]));
  };
  // Built by count, since a string made from the literal "\0" would be empty and give "EOF"
  // instead.
  atTop(std::string(1, '\0'), R"('\x00')");
  atTop("\a", R"('\a')");
  atTop("\b", R"('\b')");
  atTop("\f", R"('\f')");
  atTop("\v", R"('\v')");
  atTop("\x01", R"('\x01')");
  atTop("\x1b", R"('\x1b')");
  atTop("\x7f", R"('\x7f')");
  atTop("\\", R"('\\')");
  atTop("'", R"('\'')");
  atTop("~", "'~'");
  atTop("\x80", R"('\u0080')");
  atTop("\x9f", R"('\u009f')");
  atTop("\xa0", R"('\u00a0')");
  atTop("\xad", R"('\u00ad')");
  // A printable code point is written out in UTF-8. For 0xA1 the top two bits give 0xC2 and the
  // low six give 0xA1. For 0xFF the same split gives 0xC3 and 0xBF.
  atTop("\xa1", "'\xc2\xa1'");
  atTop("\xac", "'\xc2\xac'");
  atTop("\xae", "'\xc2\xae'");
  atTop("\xc3", "'\xc3\x83'");
  atTop("\xef", "'\xc3\xaf'");
  atTop("\xff", "'\xc3\xbf'");
  // The double quote is shown as itself, where it is the offending character.
  EXPECT_EQ(errorOf("[1\"]"), invalid("'\"'", "after array element"));
}

// A byte order mark is not skipped. Its first byte, 0xEF, is refused like any other byte that
// cannot begin a value, and is shown as U+00EF, in UTF-8 C3 AF.
TEST(JsonReader, ByteOrderMark) {
  EXPECT_EQ(errorOf("\xEF\xBB\xBF{}"),
            "invalid character '\xC3\xAF' looking for beginning of value");
  // The same check with the letter typed out. It agrees with the one above as long as this source
  // file stays in UTF-8.
  EXPECT_EQ(errorOf("\xEF\xBB\xBF{}"), "invalid character 'ï' looking for beginning of value");
}

// The kind of the top-level value `input` holds, the same in every chunking; only an object has
// members.
void expectKind(std::string_view input, json::Kind kind) {
  for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    MemorySource source(input, chunk);
    json::Result<json::Document> result = readDocument(source);
    // A failed assertion leaves this helper before value() is used on a failed result. It does not
    // end the calling test, which goes on with its next input.
    ASSERT_TRUE(result.ok()) << "input: " << input << " chunk " << chunk << ": "
                             << result.message();
    EXPECT_EQ(result.value().kind(), kind) << "input: " << input << " chunk " << chunk;
    if (kind != json::Kind::Object) {
      EXPECT_EQ(result.value().memberCount(), 0U) << input;
    }
  }
}

// Reading stops where the first value ends, and what follows is left alone. So "01" is the number
// 0, "123x" is 123 and "truex" is true, although the same bytes inside an array or object are
// errors, as in "[01]".
TEST(JsonReader, TopLevelValueOfAnyKind) {
  const struct {
    std::string input;
    json::Kind kind;
  } cases[] = {
      {"\"text\"", json::Kind::String},
      {"  \"\\u0041\" x", json::Kind::String},
      {"123", json::Kind::Number},
      {"-0", json::Kind::Number},
      {"0", json::Kind::Number},
      {"1.5e-3", json::Kind::Number},
      {"123x", json::Kind::Number},
      {"01", json::Kind::Number},
      {"1.5.", json::Kind::Number},
      {"1 2", json::Kind::Number},
      {"true", json::Kind::Boolean},
      {"false", json::Kind::Boolean},
      {"truex", json::Kind::Boolean},
      {"null", json::Kind::Null},
      {"[]", json::Kind::Array},
      {"[1,{\"a\":[]}]", json::Kind::Array},
      {"[1,2] trailing", json::Kind::Array},
      {"{\"a\":1}", json::Kind::Object},
      {" {}", json::Kind::Object},
  };
  for (const auto& c : cases) expectKind(c.input, c.kind);
  expectErrors({
      // Syntax errors and EOF inside a value of another kind are errors as in an object.
      {"[1,2", "unexpected EOF"},
      {"[1,x]", invalid("'x'", "looking for beginning of value")},
      {"[\"a\":1]", invalid("':'", "after array element")},
  });
}

// null is taken as a document without members, so it reads like an empty object here. Blanks
// around and inside the value make no difference.
TEST(JsonReader, NullAndEmptyObject) {
  EXPECT_EQ(readText("null"), "");
  EXPECT_EQ(readText(" \n null"), "");
  EXPECT_EQ(readText("nullx"), "");
  EXPECT_EQ(readText("{}"), "");
  EXPECT_EQ(readText("\t{ \r\n }"), "");
  MemorySource source("null");
  json::Result<json::Document> result = readDocument(source);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().memberCount(), 0U);
  // The message may be asked of a successful result too, and is then empty.
  EXPECT_TRUE(result.message().empty());
}

// The closing brace ends the reading. A second object is neither parsed nor merged, so "{} {"
// succeeds although "{" alone is "unexpected EOF".
TEST(JsonReader, TrailingDataIgnored) {
  EXPECT_EQ(readText("{}garbage"), "");
  EXPECT_EQ(readText("{} {"), "");
  EXPECT_EQ(readText("{}}"), "");
  EXPECT_EQ(readText("{\"a\":1}\xff\x00\x01"), "a=N1");
  EXPECT_EQ(readText("{\"a\":1}{\"b\":2}"), "a=N1");
  EXPECT_EQ(readText("null null"), "");
}

// Members come out in document order. Names are given decoded, so an escaped quote appears as a
// bare one, and an empty name is a name like any other.
TEST(JsonReader, Members) {
  EXPECT_EQ(readText(R"({"b":1,"a":"x","c":[true,false,null],"d":{"e":-0.5e+3}})"),
            "b=N1;a=Sx;c=[|T|F|Z|];d={|Ke|N-0.5e+3|}");
  EXPECT_EQ(readText(" { \"a\" : 1 , \"b\"\t:\n2 } "), "a=N1;b=N2");
  EXPECT_EQ(readText(R"({"":0,"a:b":1,"\"":2})"), "=N0;a:b=N1;\"=N2");
  EXPECT_EQ(readText(R"({"a":{},"b":[],"c":""})"), "a={|};b=[|];c=S");
  // Numbers arrive as the literal text of the input and are not converted: the integer of 23
  // digits would not fit 64 bits, -1.5e-400 is below the range of a double, and 1e2 and 1E+2 stay
  // different.
  EXPECT_EQ(readText(R"({"n":[0,-0,1.0,1e2,1E+2,12345678901234567890123,-1.5e-400]})"),
            "n=[|N0|N-0|N1.0|N1e2|N1E+2|N12345678901234567890123|N-1.5e-400|]");
}

TEST(JsonReader, RepeatedNames) {
  EXPECT_EQ(readText(R"({"a":1,"b":2,"a":3})"), "b=N2;a=N3");
  EXPECT_EQ(readText(R"({"a":1,"a":2,"a":3})"), "a=N3");
  EXPECT_EQ(readText(R"({"\u0061":1,"a":2})"), "a=N2");
  EXPECT_EQ(readText(R"({"a":1,"\u0061":2})"), "a=N2");
  // Traced: the third member replaces the first and the fifth replaces the second, which leaves
  // a=3, c=4 and b=5 in the order of those surviving positions.
  EXPECT_EQ(readText(R"({"a":1,"b":2,"\u0061":3,"c":4,"b":5})"), "a=N3;c=N4;b=N5");
  EXPECT_EQ(readText(R"({"\ud83d\ude00":1,"😀":2})"), "😀=N2");
  // The lone byte 0xFF decodes to U+FFFD, which makes it the same name as the escape that follows.
  // The comparison therefore has to use the repaired name, not the input bytes.
  EXPECT_EQ(readText("{\"\xff\":1,\"\\ufffd\":2}"), "\xEF\xBF\xBD=N2");
  // Nested objects keep every member, repeated names included, in document order.
  EXPECT_EQ(readText(R"({"x":{"k":1,"k":2},"x":{"k":3,"j":4,"k":5}})"), "x={|Kk|N3|Kj|N4|Kk|N5|}");
}

// A prefix and a number as text (built by appending: GCC 12 warns falsely about operator+ here).
std::string numbered(const char* prefix, int number) {
  std::string text = prefix;
  text += std::to_string(number);
  return text;
}

// Checks the rule for repeated names at a size where comparing each name with all the others would
// take far too long.
TEST(JsonReader, ManyMembersWithRepeats) {
  std::string input = "{";
  constexpr int kCount = 200000;
  // Writes "k0":0, "k1":1 and so on, so each value can be worked out from its name.
  for (int i = 0; i < kCount; ++i) {
    input += numbered("\"k", i);
    input += numbered("\":", i);
    input += ',';
  }
  // Repeats the even names with a minus sign. Since literals are kept as text, even k0 shows which
  // copy survived: -0 instead of 0.
  for (int i = 0; i < kCount; i += 2) {
    input += numbered("\"k", i);
    input += numbered("\":-", i);
    input += ',';
  }
  // The final member has no comma after it, as a comma before the closing brace would be a syntax
  // error. It also marks the place after the last repeat.
  input += "\"end\":0}";
  MemorySource source(input);
  json::Result<json::Document> result = readDocument(source);
  ASSERT_TRUE(result.ok()) << result.message();
  const json::Document& document = result.value();
  // The 200000 different names plus "end" make 200001 members; the 100000 repeats add none.
  ASSERT_EQ(document.memberCount(), static_cast<size_t>(kCount + 1));
  // First the odd names (never repeated), then the even names in the order of their repeats.
  size_t index = 0;
  // The index runs on through both loops: 0 to 99999 for the odd names, 100000 to 199999 for the
  // even ones, and then 200000 for "end". Assertions stop at the first mismatch instead of
  // printing thousands.
  for (int i = 1; i < kCount; i += 2, ++index) {
    ASSERT_EQ(document.member(index).name, numbered("k", i));
    ASSERT_EQ(walkText(document.member(index).value), numbered("N", i));
  }
  for (int i = 0; i < kCount; i += 2, ++index) {
    ASSERT_EQ(document.member(index).name, numbered("k", i));
    ASSERT_EQ(walkText(document.member(index).value), numbered("N-", i));
  }
  EXPECT_EQ(document.member(index).name, "end");
}

TEST(JsonReader, StringDecoding) {
  EXPECT_EQ(readText(R"({"s":"a\"b\\c\/d\be\ff\ng\rh\ti"})"), "s=Sa\"b\\c/d\be\ff\ng\rh\ti");
  EXPECT_EQ(readText(R"({"s":"\u0041\u00e9\u20AC\uFFFF"})"), "s=SAé€\xEF\xBF\xBF");
  // An escaped zero byte is part of the string. The expected text needs its length of 4 spelled
  // out, or it would end before that byte.
  EXPECT_EQ(readText(R"({"s":"\u0000"})"), std::string("s=S\0", 4));
  EXPECT_EQ(readText("{\"s\":\"héllo wörld 😀 \xEF\xBF\xBD\"}"), "s=Shéllo wörld 😀 \xEF\xBF\xBD");
}

// Each byte that does not belong to a valid sequence becomes one U+FFFD. A cut-off E2 82 thus
// gives two replacements, not one for the pair, and scanning resumes at the very next byte, so a
// following "z" is kept.
TEST(JsonReader, InvalidUTF8BecomesReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string decoded;
  };
  // The refused forms include overlong ones (C0 80, E0 80 80), an encoded surrogate (ED A0 80) and
  // values above U+10FFFF (F4 90 80 80). Their valid neighbours ED 9F BF, which is U+D7FF, and F4
  // 8F BF BF, which is U+10FFFF, must pass unchanged and so pin both limits.
  const std::vector<Case> cases = {
      {"\xff", r},
      {"\x80", r},
      {"a\xE2\x82", "a" + r + r},
      {"\xE2\x82z", r + r + "z"},
      {"\xED\xA0\x80", r + r + r},
      {"\xC0\x80", r + r},
      {"\xC1\xBF", r + r},
      {"\xE0\x80\x80", r + r + r},
      {"\xF0\x80\x80\x80", r + r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF5\x80\x80\x80", r + r + r + r},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xC2\xA0x\xC2", "\xC2\xA0x" + r},
      {"\xF0\x9F\x98", r + r + r},
      {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80" + r + r},
      {"\\n\xff", "\n" + r},
      {"long ascii text before it \xfe and after it",
       "long ascii text before it " + r + " and after it"},
  };
  // The same bytes are tried as a value, as a top-level name and as a nested name. Top-level names
  // are seen through member() and nested ones through walk(), and the two must decode alike.
  for (const Case& c : cases) {
    EXPECT_EQ(readText("{\"s\":\"" + c.bytes + "\"}"), "s=S" + c.decoded) << c.bytes;
    EXPECT_EQ(readText("{\"" + c.bytes + "\":1}"), c.decoded + "=N1") << c.bytes;
    EXPECT_EQ(readText("{\"x\":{\"" + c.bytes + "\":1}}"), "x={|K" + c.decoded + "|N1|}")
        << c.bytes;
  }
}

// A high half followed by a low half makes one character: D83D DE00 is 0x10000 + 0x3D * 0x400 +
// 0x200 = U+1F600. A half without its partner becomes U+FFFD.
TEST(JsonReader, Surrogates) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string escaped;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD800\uDC00)", "\xF0\x90\x80\x80"},
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
      {R"(\ud800)", r},
      {R"(\udc00)", r},
      {R"(\ud800\u0041)", r + "A"},
      {R"(\ud800A)", r + "A"},
      {R"(\ud800\ud800)", r + r},
      {R"(\ud800\ud800\udc00)", r + "\xF0\x90\x80\x80"},
      {R"(\udc00\udc00)", r + r},
      {R"(\udc00\ud800)", r + r},
      {R"(\ud800\n)", r + "\n"},
      {R"(x\udfff)", "x" + r},
      {R"(\uD83D\uDE00\uDE00)", "\xF0\x9F\x98\x80" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readText("{\"s\":\"" + c.escaped + "\"}"), "s=S" + c.decoded) << c.escaped;
    EXPECT_EQ(readText("{\"" + c.escaped + "\":1}"), c.decoded + "=N1") << c.escaped;
  }
}

// Writes the opening text the given number of times, then the inner text, then the closing text as
// often: nested(2, "[", "]", "1") is "[[1]]". An empty closing text leaves the levels open.
std::string nested(int levels, const std::string& open, const std::string& close,
                   const std::string& inner) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// Objects and arrays count towards one common limit. A document of exactly kMaxDepth levels is
// read; the bracket that would open one more is the offending character. For accepted documents
// just the first few characters are compared, as the full text runs to thousands of levels.
TEST(JsonReader, DepthLimit) {
  constexpr int kMax = static_cast<int>(json::kMaxDepth);
  // Objects: the top-level object is level 1.
  EXPECT_EQ(readText(nested(kMax - 1, "{\"a\":", "}", "{}")).substr(0, 6), "a={|Ka");
  // The wrappers alone fill the limit, so the inner object is one level too many.
  EXPECT_EQ(errorOf(nested(kMax, "{\"a\":", "}", "{}")), invalid("'{'", "exceeded max depth"));
  // Arrays: syntax accepted at 10000 levels.
  expectKind(nested(kMax, "[", "]", ""), json::Kind::Array);
  EXPECT_EQ(errorOf(nested(kMax + 1, "[", "]", "")), invalid("'['", "exceeded max depth"));
  // With no closing brackets the input is also cut off, but the bracket beyond the limit comes
  // first, so the depth is reported and not the end of input.
  EXPECT_EQ(errorOf(nested(kMax + 1, "[", "", "")), invalid("'['", "exceeded max depth"));
  EXPECT_EQ(errorOf(std::string(100000, '[')), invalid("'['", "exceeded max depth"));
  // Mixed: an object holding arrays.
  EXPECT_EQ(readText("{\"a\":" + nested(kMax - 1, "[", "]", "") + "}").substr(0, 5), "a=[|[");
  // The surrounding object takes up a level, so kMax arrays inside it reach kMax + 1. The case
  // before, with one array fewer, just fits.
  EXPECT_EQ(errorOf("{\"a\":" + nested(kMax, "[", "]", "") + "}"),
            invalid("'['", "exceeded max depth"));
  // Each repeat opens two levels, so kMax / 2 repeats reach the limit exactly, and the two inputs
  // after this one go past it by a single object or array.
  EXPECT_EQ(readText(nested(kMax / 2, "{\"a\":[", "]}", "")).substr(0, 7), "a=[|{|K");
  EXPECT_EQ(errorOf(nested(kMax / 2, "{\"a\":[", "]}", "{}")),
            invalid("'{'", "exceeded max depth"));
  EXPECT_EQ(errorOf(nested(kMax / 2, "[{\"a\":", "}]", "[]")),
            invalid("'['", "exceeded max depth"));
}

// Walks a value as deep as the reader admits, where a walk that called itself for each level would
// need stack in proportion to the depth.
TEST(JsonReader, DeepWalkIsIterative) {
  constexpr int kMax = static_cast<int>(json::kMaxDepth);
  // The levels add up to the limit: 1 for the outer object, 2 * (kMax / 2 - 1) for the repeated
  // pairs and 1 for the inner array. The walk starts at the member's value, inside the outer
  // object, and so sees kMax - 1 of them.
  const std::string input = "{\"a\":" + nested(kMax / 2 - 1, "[{\"k\":", "}]", "[1]") + "}";
  MemorySource source(input);
  json::Result<json::Document> result = readDocument(source);
  ASSERT_TRUE(result.ok()) << result.message();
  // Besides counting, this handler refuses what the input does not hold: strings, booleans, nulls,
  // another key or number, or an end without a start. A walk that returns true has therefore
  // delivered none of these.
  struct Counter final : json::Handler {
    int depth = 0, maxDepth = 0, keys = 0, numbers = 0;
    bool open() {
      maxDepth = std::max(maxDepth, ++depth);
      return true;
    }
    bool close() { return --depth >= 0; }
    bool objectStart() override { return open(); }
    bool objectEnd() override { return close(); }
    bool arrayStart() override { return open(); }
    bool arrayEnd() override { return close(); }
    // The comma operator counts the key first and then returns whether it has the expected name.
    bool key(std::string_view name) override { return ++keys, name == "k"; }
    bool string(std::string_view) override { return false; }
    bool number(std::string_view literal) override { return ++numbers, literal == "1"; }
    bool boolean(bool) override { return false; }
    bool null() override { return false; }
  } counter;
  ASSERT_EQ(result.value().memberCount(), 1U);
  EXPECT_TRUE(result.value().member(0).value.walk(counter));
  // Back at zero, so as many ends as starts were delivered.
  EXPECT_EQ(counter.depth, 0);
  EXPECT_EQ(counter.maxDepth, kMax - 1);
  EXPECT_EQ(counter.keys, kMax / 2 - 1);
  EXPECT_EQ(counter.numbers, 1);
}

// A handler that returns false ends the walk at once, and walk() passes the false on to its
// caller.
TEST(JsonReader, WalkStopsWhenHandlerSaysSo) {
  struct StopAtNumber final : json::Handler {
    int events = 0;
    bool objectStart() override { return ++events, true; }
    bool objectEnd() override { return ++events, true; }
    bool arrayStart() override { return ++events, true; }
    bool arrayEnd() override { return ++events, true; }
    bool key(std::string_view) override { return ++events, true; }
    bool string(std::string_view) override { return ++events, true; }
    // The refused event is counted before it is refused, so it is part of the total. The 3, the
    // end of the array, the z member and the end of the object must not arrive.
    bool number(std::string_view) override { return ++events, false; }
    bool boolean(bool) override { return ++events, true; }
    bool null() override { return ++events, true; }
  } handler;
  MemorySource source(R"({"a":{"x":"s","y":[true,2,3],"z":null}})");
  json::Result<json::Document> result = readDocument(source);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result.value().member(0).value.walk(handler));
  EXPECT_EQ(handler.events, 7);  // { Kx Sx Ky [ T 2
}

// The kind can be asked without a walk, and true and false share one kind.
TEST(JsonReader, ValueKinds) {
  MemorySource source(R"({"o":{},"a":[],"s":"","n":-1,"t":true,"f":false,"z":null})");
  json::Result<json::Document> result = readDocument(source);
  ASSERT_TRUE(result.ok());
  const json::Document& d = result.value();
  ASSERT_EQ(d.memberCount(), 7U);
  EXPECT_EQ(d.member(0).value.kind(), json::Kind::Object);
  EXPECT_EQ(d.member(1).value.kind(), json::Kind::Array);
  EXPECT_EQ(d.member(2).value.kind(), json::Kind::String);
  EXPECT_EQ(d.member(3).value.kind(), json::Kind::Number);
  EXPECT_EQ(d.member(4).value.kind(), json::Kind::Boolean);
  EXPECT_EQ(d.member(5).value.kind(), json::Kind::Boolean);
  EXPECT_EQ(d.member(6).value.kind(), json::Kind::Null);
}

// text() must return the value exactly as written: blanks inside it stay, blanks around it do not
// belong to it.
TEST(JsonReader, ValueTextIsTheInputBytes) {
  // Brackets and escaped quotes inside strings would mislead a reader that found the end by
  // counting brackets alone. The string that ends in an escaped backslash checks that the quote
  // after it is taken as the closing one.
  const std::string_view values[] = {
      R"({ "x" : [1, "]\"}", {}] , "y":{"z":null}})",
      R"([[], [[]], "[", -0.5e+3])",
      R"("a\\")",
      "-12.5E-3",
      "true",
      "false",
      "null",
      "{}",
      R"("")",
  };
  std::string input = "{";
  // Each value gets a tab before it and a space after it, so a text that reached too far on either
  // side would differ.
  for (size_t i = 0; i < std::size(values); ++i) {
    input += (i ? ", \"k" : "\"k") + std::to_string(i) + "\" :\t" + std::string(values[i]) + " ";
  }
  input += "}";
  MemorySource source(input);
  json::Result<json::Document> result = readDocument(source);
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(result.value().memberCount(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(result.value().member(i).value.text(), values[i]);
  }
}

// Text without escapes is handed to the handler as a view of the stored value, without a copy;
// text with escapes has to be decoded and so lies elsewhere. Valid non-ASCII text needs no
// decoding and counts as plain.
TEST(JsonReader, PlainStringsAreViewsOfTheInput) {
  struct Views final : json::Handler {
    // Just the addresses are kept, because the test is about where the text lies and not what it
    // says.
    std::vector<const char*> pointers;
    bool objectStart() override { return true; }
    bool objectEnd() override { return true; }
    bool arrayStart() override { return true; }
    bool arrayEnd() override { return true; }
    bool key(std::string_view name) override { return pointers.push_back(name.data()), true; }
    bool string(std::string_view text) override { return pointers.push_back(text.data()), true; }
    bool number(std::string_view literal) override {
      return pointers.push_back(literal.data()), true;
    }
    bool boolean(bool) override { return true; }
    bool null() override { return true; }
  } views;
  MemorySource source(R"({"k":{"plain":"wörld","esc\n":"x\ty"}})");
  json::Result<json::Document> result = readDocument(source);
  ASSERT_TRUE(result.ok());
  const json::Member member = result.value().member(0);
  EXPECT_TRUE(member.value.walk(views));
  // Two keys and two strings, in the order of the document.
  ASSERT_EQ(views.pointers.size(), 4U);
  // The unescaped strings point into the value's bytes, just after their quotes.
  const char* base = member.value.text().data();
  // The brace is at offset 0 and the first quote at 1, so plain starts at 2. Its 5 letters, a
  // quote, a colon and another quote put wörld at 10.
  EXPECT_EQ(views.pointers[0], base + 2);   // plain
  EXPECT_EQ(views.pointers[1], base + 10);  // wörld
  // The value is 33 bytes long, so a range of 40 covers it whole.
  const auto inInput = [&](const char* p) { return p >= base && p < base + 40; };
  EXPECT_FALSE(inInput(views.pointers[2]));  // decoded
  EXPECT_FALSE(inInput(views.pointers[3]));
}

// The parts need to last no longer than the call, so literals, strings and temporaries can be
// mixed freely.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

// Runs of every length across the 8-, 16- and 32-byte steps of the scanning kernels, ending in
// each kind of stop, as names, values and nested values, read whole and in small chunks.
TEST(JsonReader, RunsOfEveryLengthAcrossVectorWidths) {
  const std::string r = "\xEF\xBF\xBD";
  struct Ending {
    std::string bytes;    // after the run of plain bytes
    std::string decoded;  // what it decodes to, or the message when the input is invalid
    bool invalid;
  };
  // A run can end at the closing quote, at an escape, or at a byte of 0x80 or above, valid or not.
  // It can also end at a control byte or a bad escape, the two kinds that make the input fail.
  const std::vector<Ending> endings = {
      {"", "", false},
      {"\\n", "\n", false},
      {"\xC3\xA9", "\xC3\xA9", false},
      {"\xff", r, false},
      {"\xC3\xA9z\\u00e9", "\xC3\xA9z\xC3\xA9", false},
      {"\x01", invalid(R"('\x01')", "in string literal"), true},
      {"\x1f", invalid(R"('\x1f')", "in string literal"), true},
      {"\\q", invalid("'q'", "in string escape code"), true},
  };
  // Lengths up to 70 take the run through two full steps of 32 bytes and 6 bytes beyond, so the
  // stop falls on every offset within a step of each width.
  for (size_t length = 0; length <= 70; ++length) {
    const std::string run(length, 'a');
    for (const Ending& ending : endings) {
      const std::string text = run + ending.bytes;
      const std::string decoded = run + ending.decoded;
      const std::vector<std::pair<std::string, std::string>> cases = {
          {joined({"{\"s\":\"", text, "\"}"}), "s=S" + decoded},
          {joined({"{\"", text, "\":0}"}), decoded + "=N0"},
          {joined({"{\"x\":{\"", text, "\":[\"", text, "\"]}}"}),
           joined({"x={|K", decoded, "|[|S", decoded, "|]|}"})},
      };
      for (const auto& [input, expected] : cases) {
        // An invalid ending fails with the same message wherever the text stands, so it replaces
        // the expected text of all three inputs.
        const std::string want = ending.invalid ? "error: " + ending.decoded : expected;
        // The sizes 5 and 17 share no factor with 8, 16 or 32, so read boundaries drift across the
        // steps instead of falling at the same place in each.
        for (size_t chunk : {SIZE_MAX, size_t{5}, size_t{17}}) {
          EXPECT_EQ(readText(input, chunk), want) << input << " chunk " << chunk;
        }
      }
    }
  }
  // The same idea for digits and blanks. The digit is 7, so no number starts with a zero that
  // would end it early, and each run of blanks finishes with the other three kinds of JSON blank.
  for (size_t length = 1; length <= 40; ++length) {
    const std::string digits(length, '7');
    const std::string blanks = std::string(length, ' ') + "\n\t\r";
    for (const std::string& number :
         {digits, "-" + digits, "0." + digits, "1e" + digits, joined({digits, ".5E-", digits})}) {
      EXPECT_EQ(readText(joined({"{\"n\":", number, blanks, "}"})), "n=N" + number) << number;
      EXPECT_EQ(readText(joined({"{\"n\":[", number, blanks, ",", blanks, number, "]}"}), 7),
                joined({"n=[|N", number, "|N", number, "|]"}))
          << number;
    }
    EXPECT_EQ(
        readText(joined({blanks, "{", blanks, "\"k\"", blanks, ":", blanks, "true", blanks, "}"})),
        "k=T");
    // The digit run has to stop at the x itself, whatever its offset, or another character or
    // context would be reported.
    EXPECT_EQ(errorOf(joined({"{\"n\":", digits, "x}"})),
              invalid("'x'", "after object key:value pair"));
  }
}

// The portable, SSE2 and AVX2 kernels against a byte loop: every stop at every position of
// buffers up to 100 bytes, with and without bytes of 0x80 and above before it.
TEST(ByteScan, KernelsAgreeWithAByteLoop) {
  namespace detail = json::detail;
  // A kernel's outcome: the offset of the stop, and whether a byte of 0x80 or above came before
  // it. Comparing both at once catches a kernel that stops in the right place with the wrong flag.
  struct Found {
    size_t stop;
    bool nonASCII;
    bool operator==(const Found&) const = default;
  };
  // The reference the kernels are measured against. The loop has no bound, so the bytes must hold
  // a stop; the test appends a quote to each buffer.
  auto byteLoop = [](const std::string& bytes, bool stopAtNonASCII) {
    bool nonASCII = false;
    for (size_t i = 0;; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      // This check comes before the flag is updated. When non-ASCII bytes are stops, the first one
      // ends the scan uncounted, so the flag stays false in that mode and a kernel has to leave it
      // at zero too.
      if (c == '"' || c == '\\' || c < 0x20 || (stopAtNonASCII && c >= 0x80)) {
        return Found{i, nonASCII};
      }
      nonASCII |= c >= 0x80;
    }
  };
  using Kernel = const char* (*)(const char*, uint32_t&);
  // Pairs of a name for the failure message and a function. Those in this table pass over
  // non-ASCII bytes and note them in the flag; those in the second table stop at them.
  std::vector<std::pair<std::string, Kernel>> kernels = {
      {"swar", detail::swar::findStringStop<false>},
      {"chosen", detail::findStringStop<false>},
  };
  std::vector<std::pair<std::string, Kernel>> nonASCIIKernels = {
      {"swar", detail::swar::findStringStop<true>},
      {"chosen", detail::findStringStop<true>},
  };
#if JSON_BYTE_SCAN_SSE2
  kernels.emplace_back("sse2", detail::sse2::findStringStop<false>);
  kernels.emplace_back("sse2 long", detail::sse2::findLongStringStop);
  nonASCIIKernels.emplace_back("sse2", detail::sse2::findStringStop<true>);
#endif
#if defined(__x86_64__)
  // Asked at run time, because not every x86-64 processor has AVX2 and running its instructions on
  // one without it would end the test with an illegal instruction.
  if (detail::avx2::available())
    kernels.emplace_back("avx2 long", detail::avx2::findLongStringStop);
#endif
  // The flag is passed by reference, so it starts at zero for each call. The returned pointer
  // becomes an offset that can be compared with the loop's.
  auto run = [](Kernel kernel, const std::string& bytes) {
    uint32_t nonASCII = 0;
    const char* stop = kernel(bytes.data(), nonASCII);
    return Found{static_cast<size_t>(stop - bytes.data()), nonASCII != 0};
  };
  // The last two are stops in one mode and plain bytes in the other. With 10 bytes before it, 0x80
  // ends the scan at 10 when non-ASCII stops; otherwise the scan goes on to the quote at 13 with
  // the flag set.
  const std::vector<char> stops = {'"', '\\', '\x01', '\x1f', '\0', '\x80', '\xff'};
  for (size_t size = 0; size <= 100; ++size) {
    for (const char stop : stops) {
      // Places a high byte first, in the middle, last, or not at all, since 200 is beyond the
      // largest size. The test for size 0 keeps size - 1 from wrapping around.
      for (const size_t highAt : {size_t{0}, size / 2, size == 0 ? 0 : size - 1, size_t{200}}) {
        std::string bytes(size, ' ');
        // The filler runs from '!' to 'z', so it includes the neighbours of the stops, such as '!'
        // and '#' beside the quote. The quote and backslash in that range are replaced below, as
        // they would end the scan early.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + i % 90);
        for (char& c : bytes) {
          if (c == '"' || c == '\\') c = 'x';
        }
        if (highAt < size) bytes[highAt] = '\xC3';
        // Bytes after the stop must not count, nor their high bits.
        bytes += stop;
        // A kernel that looks at a whole block sees these high bytes together with the stop, and
        // must not let them set the flag. The quote is the stop that remains when the one before
        // it does not count.
        bytes += "\xC3\xA9\"";
        // Zero bytes behind the text give a kernel that loads whole blocks room to read past the
        // stop while staying inside the string.
        bytes.append(detail::kPadding, '\0');
        for (const bool stopAtNonASCII : {false, true}) {
          const Found expected = byteLoop(bytes, stopAtNonASCII);
          for (const auto& [name, kernel] : stopAtNonASCII ? nonASCIIKernels : kernels) {
            EXPECT_EQ(run(kernel, bytes), expected)
                << name << " size " << size << " stop " << int(stop) << " high at " << highAt;
          }
        }
      }
    }
  }
}

// Each function must return the address of the first byte that is not a digit or not a blank, for
// runs of 0 to 40 bytes.
TEST(ByteScan, DigitsAndBlanks) {
  namespace detail = json::detail;
  for (size_t size = 0; size <= 40; ++size) {
    // '/' and ':' are the neighbours of '0' and '9', and 0xB0 and 0xB9 are those two digits with
    // the high bit set, so a range check that is off by one or drops the top bit fails here.
    for (const char after : {'\0', '/', ':', 'e', '.', '\xB0', '\xB9'}) {
      std::string digits;
      for (size_t i = 0; i < size; ++i) digits += static_cast<char>('0' + i % 10);
      digits += after;
      digits.append(detail::kPadding, '\0');
      EXPECT_EQ(detail::skipDigits(digits.data()) - digits.data(), static_cast<ptrdiff_t>(size));
      EXPECT_EQ(detail::swar::skipDigits(digits.data()) - digits.data(),
                static_cast<ptrdiff_t>(size));
    }
    // Vertical tab and form feed are white space to the C library but not in JSON, and 0xA0 is a
    // space with the high bit set. None of them may be skipped.
    for (const char after : {'\0', '\x0b', '\x0c', 'x', '\xa0'}) {
      std::string blanks;
      // Indexing the literal cycles through the four JSON blanks, so each run longer than three
      // bytes mixes them all.
      for (size_t i = 0; i < size; ++i) blanks += " \t\n\r"[i % 4];
      blanks += after;
      blanks.append(detail::kPadding, '\0');
      EXPECT_EQ(detail::skipBlanks(blanks.data()) - blanks.data(), static_cast<ptrdiff_t>(size));
      EXPECT_EQ(detail::swar::skipBlanks(blanks.data()) - blanks.data(),
                static_cast<ptrdiff_t>(size));
    }
  }
}

// Inputs covering every token kind, read whole and in small chunks.
TEST(JsonReader, ChunkBoundaries) {
  // Valid and invalid inputs together, among them a string of over 5000 bytes with an escaped
  // quote inside, and a number cut off by the end of input.
  const std::vector<std::string> inputs = {
      R"({"a":1,"b":[true,false,null,-0.5e+10,1E3,0],"c":{"d":"e\u00e9\ud83d\ude00\n"}})",
      " \r\n\t{ \"a\" :\t[ 1 , 2 ] , \"a\" : { } , \"\\u0062\" : \"x\" } trailing",
      "{\"long\":\"" + std::string(5000, 'x') + "\\\"" + std::string(300, 'y') + "\"}",
      "{\"\xff\xfe\":\"\xE2\x82\",\"n\":123456789012345678901234567890}",
      "12345",
      "-0.5e-7",
      "{\"a\":1e+}",
      "[1,2,3",
      "{\"a\":\"\\u12x4\"}",
      "nul",
      "null",
      "{\"a\":tru}",
      "{} {",
  };
  for (const std::string& input : inputs) {
    // The whole reading is the yardstick, whether it is an error or a list of members. This test
    // shows that the outcome does not depend on the split; the tests above say what it should be.
    const std::string whole = readText(input);
    for (size_t chunk : {1, 2, 3, 7}) {
      EXPECT_EQ(readText(input, chunk), whole) << input << " chunk " << chunk;
    }
  }
}

// Random mutations of valid documents: whatever the bytes, the outcome must not depend on how the
// input is split into reads (and, under the sanitizers, nothing may go out of bounds).
TEST(JsonReader, MutationsReadTheSameInAnyChunks) {
  const std::vector<std::string> seeds = {
      R"({"1.2.3.0/24":{"asn":13335,"org":"Cloudflare, Inc."},"::/0":[1.5e3,-0,true,null]})",
      R"({"a\u00e9\ud83d\ude00":{"b":[{"c":false},"\n\t\"\\\/"],"d":-12.5E-3}})",
      "{\"k\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\xFF\",\"k\":[[],{}],\"z\":0}",
  };
  // Characters with a meaning in JSON, blanks, a control byte and two bytes that are not valid
  // UTF-8 by themselves, so that an edit often hits the grammar.
  const char alphabet[] = "{}[]:,\"\\/0123456789.eE+-tfnulrsa \t\n\r\x01\x80\xff";
  // A fixed start makes each run try the same inputs, so a failure can be repeated. It must not be
  // zero, because the shifts and exclusive-ors below would then give zero for good.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto random = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % input.size();
      // The minus one leaves out the literal's terminating zero.
      const char c = alphabet[random() % (sizeof alphabet - 1)];
      switch (random() % 3) {
        case 0:
          input[at] = c;
          break;
        case 1:
          input.insert(at, 1, c);
          break;
        default:
          // Removes 1 to 4 bytes; erase stops at the end of the string when fewer are left.
          input.erase(at, 1 + random() % 4);
          break;
      }
      // The next edit takes a remainder by the size, which must not be zero, so an emptied input
      // gets a byte back.
      if (input.empty()) input.push_back('{');
    }
    const std::string whole = readText(input);
    // Stops at the first input that reads differently and prints it, which is enough to repeat the
    // case.
    ASSERT_EQ(readText(input, 1), whole) << input;
    ASSERT_EQ(readText(input, 3), whole) << input;
  }
}

// A source that hands out its pieces one per read, then fails or ends.
class ScriptedSource final : public ByteSource {
 public:
  // An empty error text means that the input ends after the last piece; any other text becomes the
  // message of a failed read.
  ScriptedSource(std::vector<std::string> pieces, std::string error)
      : pieces_(std::move(pieces)), error_(std::move(error)) {}
  // A piece goes out whole in one read, so it must not be longer than the capacity. This lets a
  // test choose exactly where the reads are split.
  json::Result<size_t> read(char* buffer, size_t capacity) override {
    // Counted before anything else, so a read that fails or reports the end is included.
    ++reads;
    // Once the pieces are used up, each further read gives the same answer again, since next_ no
    // longer moves.
    if (next_ == pieces_.size()) {
      if (error_.empty()) return size_t{0};
      return json::Status::failure(json::ErrorCode::kReadFailed, error_);
    }
    const std::string& piece = pieces_[next_++];
    EXPECT_LE(piece.size(), capacity);
    std::copy(piece.begin(), piece.end(), buffer);
    return piece.size();
  }
  int reads = 0;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  std::string error_;
};

// Checks when a failed read matters: it is reported just when the reader still needs bytes, and
// then with the source's own message and code.
TEST(JsonReader, ReadErrors) {
  {
    ScriptedSource source({"{\"a\":", "1"}, "read /dev/stdin: input/output error");
    const json::Result<json::Document> result = readDocument(source);
    EXPECT_EQ(summary(result), "error: read /dev/stdin: input/output error");
    EXPECT_EQ(result.code(), json::ErrorCode::kReadFailed);
  }
  {
    ScriptedSource source({}, "boom");
    EXPECT_EQ(summary(readDocument(source)), "error: boom");
  }
  {
    // Bytes already read are scanned before the failed read is reported.
    ScriptedSource source({"{x"}, "boom");
    const json::Result<json::Document> result = readDocument(source);
    EXPECT_EQ(summary(result),
              "error: " + invalid("'x'", "looking for beginning of object key string"));
    // The code tells bad input from a failed read, even though both could have ended this reading.
    EXPECT_EQ(result.code(), json::ErrorCode::kInvalidJSON);
  }
  {
    // A complete object needs no further read.
    ScriptedSource source({"{\"a\"", ":2}"}, "boom");
    EXPECT_EQ(summary(readDocument(source)), "a=N2");
    // Two reads deliver the complete object. A third would have met the failure, so the count
    // shows directly that it was not tried.
    EXPECT_EQ(source.reads, 2);
  }
  {
    // A top-level number can only end at a following byte or at the end of input.
    ScriptedSource source({"12"}, "boom");
    EXPECT_EQ(summary(readDocument(source)), "error: boom");
  }
}

// A directory can be opened for reading, but read() on it fails, which gives a real system error
// without any special set-up.
TEST(JsonReader, FileDescriptorReadError) {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  {
    // Without a name the source calls itself /dev/stdin in messages, whichever descriptor it was
    // given.
    json::FileDescriptorSource source(fd);
    EXPECT_EQ(summary(readDocument(source)), "error: read /dev/stdin: is a directory");
  }
  {
    // The same descriptor is used again, which works because the first source left it open. The
    // test closes it itself at the end.
    json::FileDescriptorSource source(fd, "input.json");
    EXPECT_EQ(summary(readDocument(source)), "error: read input.json: is a directory");
  }
  ::close(fd);
}

// The value arrives on a pipe whose write end stays open: reading must stop after the object.
TEST(JsonReader, PipeKeptOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "{\"a\":[1,2]}";
  // The text is far smaller than a pipe's buffer, so this write finishes although nobody is
  // reading yet.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The reading runs on its own thread, because a reader that waited for more input would
  // otherwise block the test itself. The result comes back through the future.
  std::packaged_task<std::string()> task([&] {
    json::FileDescriptorSource source(fds[0]);
    return summary(readDocument(source));
  });
  // The future has to be taken before the task is moved into the thread.
  std::future<std::string> done = task.get_future();
  std::thread reader(std::move(task));
  // Generous deadline; on failure the write end is closed so that the reader ends and the test
  // reports instead of hanging.
  const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(fds[1]);
  // With the write end closed, a reader still waiting gets the end of input and returns, so the
  // join does not hang. It also comes before fds, which the task uses by reference, goes out of
  // scope.
  reader.join();
  EXPECT_TRUE(finished) << "readDocument waited for more input after a complete object";
  // The task is done by now, so get() returns at once. The flag above is what shows whether the
  // reader stopped by itself.
  EXPECT_EQ(done.get(), "a=[|N1|N2|]");
  ::close(fds[0]);
}

// A large string read in small pieces: the work must stay linear (this would take minutes if every
// piece rescanned the string from its start).
TEST(JsonReader, LargeStringInSmallChunks) {
  // This is 67108864 bytes, which arrive in about 16400 pieces of 4096. Scanning from the start
  // for each piece would touch some 550 thousand million bytes. Nothing here measures time, so the
  // cost would show as a very slow test.
  const size_t length = size_t{64} << 20;
  std::string input = "{\"k\":\"";
  input.append(length, 'a');
  input += "\"}";
  MemorySource source(input, 4096);
  json::Result<json::Document> result = readDocument(source);
  ASSERT_TRUE(result.ok()) << result.message();
  // Returns false for everything but a string, so a successful walk has delivered nothing else. It
  // keeps the length alone, which spares a second copy of the text.
  struct Length final : json::Handler {
    size_t size = 0;
    bool objectStart() override { return false; }
    bool objectEnd() override { return false; }
    bool arrayStart() override { return false; }
    bool arrayEnd() override { return false; }
    bool key(std::string_view) override { return false; }
    bool string(std::string_view text) override { return size = text.size(), true; }
    bool number(std::string_view) override { return false; }
    bool boolean(bool) override { return false; }
    bool null() override { return false; }
  } handler;
  EXPECT_TRUE(result.value().member(0).value.walk(handler));
  // A byte lost or doubled at one of the piece boundaries would change the length.
  EXPECT_EQ(handler.size, length);
}

}  // namespace
