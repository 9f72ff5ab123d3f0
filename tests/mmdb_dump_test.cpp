// mmdb_dump's output: the exact JSON of each value type and network, and the refusal of bad files.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mmdb/database_reader.h"
#include "mmdb_dump/dump.h"
#include "mmdb_dump/json_text.h"
#include "mmdb_dump/text_output.h"
#include "mmdb_dump/value_renderer.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

using test_support::fromHex;

Bytes doubleBytes(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  Bytes bytes = {0x68};
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
  return bytes;
}

// Renders the value at `offset` and appends its text to `text`, kept whole.
mmdb::Status renderInto(mmdb_dump::ValueRenderer& renderer, size_t offset, std::string& text) {
  mmdb_dump::TextOutput output;
  mmdb::Status status = renderer.render(offset, output);
  text += output.text();
  return status;
}

// The rendered text of the value at offset 0 of a section holding `bytes`, or the failure.
std::string rendered(const Bytes& bytes, size_t offset = 0) {
  const mmdb::DataSection section(bytes, 0);
  mmdb_dump::ValueRenderer renderer(section);
  std::string text;
  const mmdb::Status status = renderInto(renderer, offset, text);
  return status.ok() ? text : "failure: " + status.message();
}

struct ValueCase {
  const char* bytes;
  const char* text;
};

TEST(DumpValues, EachTypeHasItsExactText) {
  const ValueCase cases[] = {
      {"A0", "0"},
      {"A1 FF", "255"},
      {"A2 FF FF", "65535"},
      {"C3 01 00 00", "65536"},
      {"C4 FF FF FF FF", "4294967295"},
      {"C1 05", "5"},  // a uint32 the writer would make a uint16: the same number
      {"05 02 01 00 00 00 00", "4294967296"},
      {"08 02 FF FF FF FF FF FF FF FF", "18446744073709551615"},
      {"04 01 FF FF FF FF", "-1"},
      {"04 01 80 00 00 00", "-2147483648"},
      {"01 01 FF", "255"},  // a short int32 payload is zero-extended
      {"00 03", "0"},
      {"10 03 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
       "340282366920938463463374607431768211455"},
      {"09 03 01 00 00 00 00 00 00 00 00", "18446744073709551616"},
      {"01 07", "true"},
      {"00 07", "false"},
      {"04 08 3F C0 00 00", "1.5"},  // float
      {"04 08 3D CC CC CD", "0.1"},  // the float nearest 0.1, as its own shortest text
      {"83 01 02 FF", "[1,2,255]"},  // bytes
      {"80", "[]"},
      {"40", "\"\""},
      {"E0", "{}"},
      {"00 04", "[]"},
      {"E2 41 62 A1 01 41 61 E1 41 63 00 04", "{\"b\":1,\"a\":{\"c\":[]}}"},  // stored order
      {"03 04 40 41 78 E0", "[\"\",\"x\",{}]"},
      // "x" at 0; a map at 2 whose value and key both point back to it.
      {"41 78 E1 20 00 20 00", "\"x\""},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(rendered(fromHex(c.bytes)), c.text) << c.bytes;
  }
  EXPECT_EQ(rendered(fromHex("41 78 E1 20 00 20 00"), 2), "{\"x\":\"x\"}");
}

TEST(DumpValues, StringsEscapeWhatJSONRequiresAndPassUTF8) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9 \xe2\x80\xa8 \xf4\x8f\xbf\xbf", "\"\xc3\xa9 \xe2\x80\xa8 \xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_TRUE(mmdb_dump::appendJSONString(
        text, std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size())));
    EXPECT_EQ(text, c.text);
  }
  // Overlong forms, surrogates, code points past U+10FFFF, stray and cut-off sequences.
  for (const char* invalid :
       {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "a\xe2\x80", "\xff"}) {
    std::string text;
    EXPECT_FALSE(mmdb_dump::appendJSONString(
        text, std::span(reinterpret_cast<const uint8_t*>(invalid), std::strlen(invalid))))
        << invalid;
  }
}

TEST(DumpValues, DoublesReadBackAsTheSameDouble) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e21, "1e+21"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rendered(doubleBytes(c.value)), c.text) << c.value;
    if (!std::isfinite(c.value)) continue;
    // What the writer's number parser makes of the text: the same bits.
    double back = 0;
    const std::string_view text = c.text;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(result.ec, std::errc()) << c.text;
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(c.value)) << c.text;
  }
}

TEST(DumpNetworks, NetworksAtTheEdgesOfBothFamilies) {
  const struct {
    const char* address;  // 16 bytes in hexadecimal
    unsigned prefix;
    const char* text;
  } cases[] = {
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0, "::/0"},
      {"80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 1, "8000::/1"},
      {"20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 00", 32, "2001:db8::/32"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 95, "::/95"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 96, "0.0.0.0/0"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 80 00 00 00", 97, "128.0.0.0/1"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 01 02 03 00", 120, "1.2.3.0/24"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 FF FF FF FF", 128, "255.255.255.255/32"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", 128, "0.0.0.1/32"},
      {"00 00 00 00 00 00 00 00 00 00 FF FF 01 02 03 04", 128, "::ffff:102:304/128"},
      {"00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00", 96, "::1:0:0:0/96"},
      {"FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF", 128,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
      // The first of two equally long zero runs is the one shortened; a lone zero group stays.
      {"20 01 0D B8 00 00 00 00 00 01 00 00 00 00 00 01", 128, "2001:db8::1:0:0:1/128"},
      {"20 01 0D B8 00 00 00 01 00 01 00 01 00 01 00 01", 128, "2001:db8:0:1:1:1:1:1/128"},
      {"20 01 00 00 00 00 0D B8 00 00 00 00 00 00 00 00", 64, "2001:0:0:db8::/64"},
      {"00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 16, "1::/16"},
  };
  for (const auto& c : cases) {
    const Bytes address = fromHex(c.address);
    std::string text;
    mmdb_dump::appendIPv6Network(text, address.data(), c.prefix);
    EXPECT_EQ(text, c.text);
  }
  const struct {
    uint8_t address[4];
    unsigned prefix;
    const char* text;
  } ipv4Cases[] = {
      {{0, 0, 0, 0}, 0, "0.0.0.0/0"},
      {{10, 0, 0, 0}, 8, "10.0.0.0/8"},
      {{255, 255, 255, 255}, 32, "255.255.255.255/32"},
  };
  for (const auto& c : ipv4Cases) {
    std::string text;
    mmdb_dump::appendIPv4Network(text, c.address, c.prefix);
    EXPECT_EQ(text, c.text);
  }
}

TEST(DumpNetworks, WholeDumpsOfWrittenDatabases) {
  const struct {
    const char* input;
    const char* dump;
  } cases[] = {
      {"{}", "{}\n"},
      {"null", "{}\n"},
      // The root is always a node, so ::/0 comes back as its two halves.
      {R"({"::/0": {"a": "b"}})", "{\n\"::/1\":{\"a\":\"b\"},\n\"8000::/1\":{\"a\":\"b\"}\n}\n"},
      {R"({"2001:db8::/32": {"n": [1, -1, 1.0, 70000, 5000000000, true]}, "1.2.3.4": {"z": {}}})",
       "{\n\"1.2.3.4/32\":{\"z\":{}},\n"
       "\"2001:db8::/32\":{\"n\":[1,-1,1.0,70000,5000000000,true]}\n}\n"},
      // Overlapping networks come back split and merged as the tree holds them.
      {R"({"10.0.0.0/23": {"a": 1}, "10.0.1.0/24": {"b": 2}})",
       "{\n\"10.0.0.0/24\":{\"a\":1},\n\"10.0.1.0/24\":{\"a\":1,\"b\":2}\n}\n"},
  };
  for (const auto& c : cases) {
    const test_support::RunOutcome outcome = test_support::runOn(c.input);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
    EXPECT_EQ(test_support::dumpOf(outcome.output), c.dump) << c.input;
  }
}

TEST(DumpMetadata, TheMetadataMapAsOneLine) {
  const test_support::RunOutcome outcome = test_support::runOn("{}");
  ASSERT_TRUE(outcome.status.ok());
  test_support::CapturingStream output;
  ASSERT_TRUE(
      mmdb_dump::dumpMetadata(test_support::withoutBuildEpoch(outcome.output), output).ok());
  EXPECT_EQ(std::string(output.data.begin(), output.data.end()),
            "{\"binary_format_major_version\":2,\"binary_format_minor_version\":0,"
            "\"build_epoch\":0,\"database_type\":\"IP Classification\","
            "\"description\":{\"en\":\"Tessalune\"},\"ip_version\":6,\"languages\":[],"
            "\"node_count\":1,\"record_size\":28}\n");
}

// Files made by hand: 24-bit records, then the separator, the data, the marker and a metadata map.
struct FileParts {
  std::vector<std::array<uint32_t, 2>> nodes;
  Bytes data;
  Bytes metadata;
};

Bytes text(std::string_view s) {
  Bytes bytes(1 + s.size());
  bytes[0] = static_cast<uint8_t>(0x40 | s.size());
  std::copy(s.begin(), s.end(), bytes.begin() + 1);
  return bytes;
}

Bytes uint16Value(uint16_t value) {
  return {0xA2, uint8_t(value >> 8), uint8_t(value)};
}

// The metadata map of a file with `nodeCount` nodes; `extra` entries are appended as they are.
Bytes metadataMap(uint32_t nodeCount, uint16_t recordSize = 24, uint16_t ipVersion = 4) {
  Bytes map = {0xE3};
  for (const Bytes& part :
       {text("node_count"),
        Bytes{0xC4, uint8_t(nodeCount >> 24), uint8_t(nodeCount >> 16), uint8_t(nodeCount >> 8),
              uint8_t(nodeCount)},
        text("record_size"), uint16Value(recordSize), text("ip_version"), uint16Value(ipVersion)}) {
    map.insert(map.end(), part.begin(), part.end());
  }
  return map;
}

Bytes assemble(const FileParts& parts) {
  Bytes file;
  for (const auto& node : parts.nodes) {
    for (uint32_t record : node) {
      file.insert(file.end(), {uint8_t(record >> 16), uint8_t(record >> 8), uint8_t(record)});
    }
  }
  file.insert(file.end(), 16, 0);
  file.insert(file.end(), parts.data.begin(), parts.data.end());
  const Bytes marker = fromHex("AB CD EF 4D 61 78 4D 69 6E 64 2E 63 6F 6D");
  file.insert(file.end(), marker.begin(), marker.end());
  file.insert(file.end(), parts.metadata.begin(), parts.metadata.end());
  return file;
}

// One node whose left record holds the value at data offset 0 and whose right record is empty.
FileParts oneValue(Bytes data) {
  return FileParts{{{1 + 16, 1}}, std::move(data), metadataMap(1)};
}

std::string dumpFailure(const Bytes& file) {
  test_support::CapturingStream output;
  const mmdb::Status status = mmdb_dump::dumpNetworks(file, output);
  return status.ok() ? "success" : status.message();
}

Bytes nestedArrays(int levels) {
  Bytes data;
  for (int i = 0; i < levels; ++i) data.insert(data.end(), {0x01, 0x04});
  data.push_back(0xA0);
  return data;
}

// Each level an array of two pointers to the next level: 2^levels items from a few bytes.
Bytes pointerBomb(int levels) {
  Bytes data;
  for (int level = 0; level < levels; ++level) {
    const auto next = static_cast<uint8_t>(6 * (level + 1));
    data.insert(data.end(), {0x02, 0x04, 0x20, next, 0x20, next});
  }
  data.push_back(0xA0);
  return data;
}

TEST(DumpHostileFiles, EachFaultIsNamedWithItsOffset) {
  Bytes metadataNotMap = assemble({{{1, 1}}, {}, {0xA1, 0x05}});
  FileParts deep{{}, {}, metadataMap(33)};
  for (uint32_t node = 0; node < 33; ++node) deep.nodes.push_back({node + 1, 33});
  const struct {
    const char* name;
    Bytes file;
    const char* message;
  } cases[] = {
      {"empty file", {}, "no metadata start marker in the last 128 KiB: not an MMDB file"},
      {"metadata cut off", assemble({{{1, 1}}, {}, {}}),
       "reading metadata: data item past the end of its section at byte 36"},
      {"metadata not a map", metadataNotMap, "metadata at byte 36 is a uint16, not a map"},
      {"metadata map cut off", assemble({{{1, 1}}, {}, {0xE3, 0x4A}}),
       "reading metadata: UTF-8 string of 10 bytes runs past the end of its section at byte 37"},
      {"no node_count", assemble({{{1, 1}}, {}, {0xE0}}), "metadata has no node_count"},
      {"node_count a string",
       assemble({{{1, 1}},
                 {},
                 [] {
                   Bytes m = {0xE1};
                   for (const Bytes& part : {text("node_count"), text("1")}) {
                     m.insert(m.end(), part.begin(), part.end());
                   }
                   return m;
                 }()}),
       "metadata node_count at byte 48 is a UTF-8 string, not an unsigned integer"},
      {"record size 20", assemble({{{1, 1}}, {}, metadataMap(1, 20)}),
       "metadata record_size is 20, not 24, 28 or 32"},
      {"ip version 5", assemble({{{1, 1}}, {}, metadataMap(1, 24, 5)}),
       "metadata ip_version is 5, not 4 or 6"},
      {"no nodes", assemble({{}, {}, metadataMap(0)}),
       "metadata node_count is 0, not between 1 and 4294967295"},
      {"tree past the marker", assemble({{{1, 1}}, {}, metadataMap(1000)}),
       "search tree of 1000 nodes (6000 bytes) and its separator do not fit before the metadata "
       "start marker at byte 22"},
      {"record past the data", assemble({{{1 + 16 + 5, 1}}, {0xA0}, metadataMap(1)}),
       "record value 22 of node 0 at byte 0 points outside the data section"},
      {"record into the separator", assemble({{{1 + 15, 1}}, {0xA0}, metadataMap(1)}),
       "record value 16 of node 0 at byte 0 points outside the data section"},
      {"tree cycle", assemble({{{0, 1}}, {}, metadataMap(1)}),
       "search tree reaches node 0 a second time, from node 0 at byte 0"},
      {"shared subtree", assemble({{{1, 1}, {2, 2}}, {}, metadataMap(2)}),
       "search tree reaches node 1 a second time, from node 0 at byte 0"},
      {"tree deeper than the address", assemble(deep),
       "search tree deeper than 32 levels at node 31 at byte 186"},
      {"pointer out of the section", assemble(oneValue({0xE1, 0x41, 0x61, 0x20, 0x50})),
       "pointer to offset 80 past the end of its section at byte 25"},
      {"pointer to a pointer", assemble(oneValue({0xE1, 0x41, 0x61, 0x20, 0x05, 0x20, 0x05})),
       "pointer at byte 25 points to another pointer at byte 27"},
      {"pointer cycle", assemble(oneValue({0xE1, 0x41, 0x61, 0x20, 0x00})),
       "data nested more than 512 levels deep at byte 25"},
      {"nested past 512 levels", assemble(oneValue(nestedArrays(512))),
       "data nested more than 512 levels deep at byte 1046"},
      {"string past the end", assemble(oneValue({0x5F, 0xFF, 0xFF, 0xFF, 0x61})),
       "UTF-8 string of 16843036 bytes runs past the end of its section at byte 22"},
      {"size bytes cut off", assemble(oneValue({0x5E, 0x01})),
       "size runs past the end of its section at byte 22"},
      {"map longer than the section", assemble(oneValue({0xE5, 0x41, 0x61, 0xA0})),
       "data item past the end of its section at byte 26"},
      {"invalid UTF-8", assemble(oneValue({0xE1, 0x41, 0x61, 0x42, 0xC3, 0x28})),
       "invalid UTF-8 in string at byte 25"},
      {"invalid UTF-8 in a key", assemble(oneValue({0xE1, 0x41, 0xFF, 0xA0})),
       "invalid UTF-8 in map key at byte 23"},
      {"key not a string", assemble(oneValue({0xE1, 0xA1, 0x01, 0xA1, 0x02})),
       "map key is a uint16, not a UTF-8 string at byte 23"},
      {"uint16 of three bytes", assemble(oneValue({0xA3, 0x01, 0x02, 0x03})),
       "uint16 of invalid size 3 at byte 22"},
      {"double of four bytes", assemble(oneValue({0x64, 0, 0, 0, 0})),
       "double of invalid size 4 at byte 22"},
      {"data cache container", assemble(oneValue({0x00, 0x05})),
       "unsupported data type data cache container at byte 22"},
      {"unknown extended type", assemble(oneValue({0x00, 0x10})),
       "unknown extended type 23 at byte 22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumpFailure(c.file), c.message) << c.name;
  }
}

// Shared records make a text larger than the file; past the limit the dump stops with a message.
TEST(DumpHostileFiles, TheWholeTextIsLimitedByTheFileSize) {
  const test_support::RunOutcome outcome = test_support::runOn(
      R"({"1.0.0.0/8": {"long": "0123456789012345678901234567890123456789"},
          "3.0.0.0/8": {"long": "0123456789012345678901234567890123456789"},
          "5.0.0.0/8": {"long": "0123456789012345678901234567890123456789"}})");
  ASSERT_TRUE(outcome.status.ok());
  const std::string whole = test_support::dumpOf(outcome.output);
  const struct {
    uint64_t base;
    const char* message;
  } cases[] = {
      {whole.size(), "success"},
      {whole.size() - 4,
       "the text grows past 194 bytes, far more than the file's size, at the record of node 106 "
       "at byte 742: its pointers and records expand it beyond any real database"},
  };
  for (const auto& c : cases) {
    test_support::CapturingStream output;
    const mmdb::Status status = mmdb_dump::dumpNetworks(outcome.output, output, {c.base, 0});
    EXPECT_EQ(status.ok() ? "success" : status.message(), c.message);
  }
}

// The limit itself is the same code at any size; a small one keeps the test quick.
TEST(DumpHostileFiles, PointerBombsStopAtTheExpansionLimit) {
  const Bytes bomb = pointerBomb(40);
  const mmdb::DataSection section(bomb, 100);
  mmdb_dump::ValueRenderer renderer(section, nullptr, 1000);
  std::string text;
  const mmdb::Status status = renderInto(renderer, 0, text);
  EXPECT_EQ(status.message(),
            "value expands to more than 1000 items through its pointers at byte 338");
  // Below the limit the same structure renders in full.
  text.clear();
  const Bytes small = pointerBomb(9);
  const mmdb::DataSection smallSection(small, 0);
  mmdb_dump::ValueRenderer enough(smallSection, nullptr, 1023);
  ASSERT_TRUE(renderInto(enough, 0, text).ok());
  EXPECT_EQ(std::count(text.begin(), text.end(), '0'), 512);
  mmdb_dump::ValueRenderer tooFew(smallSection, nullptr, 1022);
  text.clear();
  EXPECT_FALSE(renderInto(tooFew, 0, text).ok());
}

// libmaxminddb, looking up the first address of each dumped network, lands in a network of
// exactly that prefix that holds data.
TEST(DumpNetworks, TheReferenceReaderFindsEachDumpedNetwork) {
  const test_support::RunOutcome outcome = test_support::runOn(R"({
      "0.0.0.0/1": {"a": 1}, "10.0.0.0/8": {"b": 2}, "10.1.2.3": {"c": 3},
      "::/1": {"d": 4}, "2001:db8::/32": {"e": 5}, "2001:db8:0:0:1::/80": {"f": 6},
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff": {"g": 7}})");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  const std::string dump = test_support::dumpOf(outcome.output);
  test_support::ReaderDatabase reader(outcome.output);
  ASSERT_TRUE(reader.opened()) << reader.openError();
  size_t members = 0;
  for (size_t line = dump.find("\n\""); line != std::string::npos;
       line = dump.find("\n\"", line + 1)) {
    const size_t slash = dump.find('/', line);
    const size_t quote = dump.find('"', slash);
    const std::string address = dump.substr(line + 2, slash - line - 2);
    const int prefix = std::stoi(dump.substr(slash + 1, quote - slash - 1));
    const bool ipv4 = address.find(':') == std::string::npos;
    EXPECT_TRUE(reader.lookup(address).has_value()) << address;
    EXPECT_EQ(reader.netmask(address), prefix + (ipv4 ? 96 : 0)) << address;
    ++members;
  }
  EXPECT_GT(members, 100u);
}

TEST(DumpNetworks, TreesThatMmdbWriterDoesNotMake) {
  // An IPv4 tree of 24-bit records: networks in IPv4 form, prefixes from the tree's own root.
  const Bytes value = {0xE1, 0x41, 0x61, 0xA1, 0x01};  // {"a": 1}
  FileParts ipv4{{{2 + 16, 1}, {2 + 16, 2}}, value, metadataMap(2)};
  EXPECT_EQ(test_support::dumpOf(assemble(ipv4)),
            "{\n\"0.0.0.0/1\":{\"a\":1},\n\"128.0.0.0/2\":{\"a\":1}\n}\n");

  // An IPv6 tree whose ::ffff:0:0/96 leads back to the IPv4 part, as aliases do: the IPv4
  // networks are written once, under ::/96, and the alias is left out.
  FileParts aliased{{}, value, {}};
  constexpr uint32_t kNodes = 112;
  for (uint32_t depth = 0; depth < 96; ++depth) {
    // Nodes 0 to 95 lead to ::/96 through zero bits; node 80 also starts ::ffff:0:0/96.
    aliased.nodes.push_back({depth + 1, depth == 80 ? 97 : kNodes});
  }
  aliased.nodes.push_back({kNodes + 16, kNodes});  // node 96: 0.0.0.0/1 holds the value
  for (uint32_t node = 97; node < kNodes; ++node) {
    aliased.nodes.push_back({kNodes, node + 1 == kNodes ? 96 : node + 1});
  }
  aliased.metadata = metadataMap(kNodes, 24, 6);
  EXPECT_EQ(test_support::dumpOf(assemble(aliased)), "{\n\"0.0.0.0/1\":{\"a\":1}\n}\n");
}

// A string of 1000 bytes at offset 0, then at offset 1003 an array of `count` pointers to it.
Bytes manyPointersToOneString(uint16_t count) {
  Bytes data = {0x5E, 0x02, 0xCB};  // 285 + 0x02CB = 1000 bytes
  data.insert(data.end(), 1000, 'x');
  data.insert(data.end(), {0x1E, 0x04, uint8_t((count - 285) >> 8), uint8_t(count - 285)});
  for (uint16_t i = 0; i < count; ++i) data.insert(data.end(), {0x20, 0x00});
  return data;
}

TEST(DumpHostileFiles, StringBytesThroughPointersAreLimitedToo) {
  const Bytes data = manyPointersToOneString(300);
  const mmdb::DataSection section(data, 0);
  std::string text;
  mmdb_dump::ValueRenderer within(section, nullptr, mmdb_dump::kMaxExpandedItems, 300000);
  EXPECT_TRUE(renderInto(within, 1003, text).ok());
  mmdb_dump::ValueRenderer beyond(section, nullptr, mmdb_dump::kMaxExpandedItems, 299999);
  EXPECT_EQ(renderInto(beyond, 1003, text).message(),
            "value expands to more than 299999 bytes of strings through its pointers at byte 1605");
  // Map keys count as well: a map of keys that all point at the same long string.
  Bytes keys = {0x5E, 0x02, 0xCB};
  keys.insert(keys.end(), 1000, 'k');
  keys.insert(keys.end(), {0xE3, 0x20, 0x00, 0xA0, 0x20, 0x00, 0xA0, 0x20, 0x00, 0xA0});
  const mmdb::DataSection keySection(keys, 0);
  mmdb_dump::ValueRenderer keyLimit(keySection, nullptr, mmdb_dump::kMaxExpandedItems, 2999);
  EXPECT_EQ(renderInto(keyLimit, 1003, text).message(),
            "value expands to more than 2999 bytes of strings through its pointers at byte 1010");
}

// A value larger than a piece of output leaves in pieces while it is rendered, not whole.
TEST(DumpValues, LargeValuesAreHandedOnWhileTheyAreRendered) {
  const Bytes data = manyPointersToOneString(2000);
  const mmdb::DataSection section(data, 0);
  mmdb_dump::ValueRenderer renderer(section);
  test_support::CapturingStream stream;
  mmdb_dump::TextOutput output(&stream);
  ASSERT_TRUE(renderer.render(1003, output).ok());
  ASSERT_TRUE(output.handOn().ok());
  EXPECT_GE(stream.writes, 7);
  const std::string quoted = "\"" + std::string(1000, 'x') + "\"";
  std::string expected = "[" + quoted;
  for (int i = 1; i < 2000; ++i) expected += "," + quoted;
  expected += "]";
  EXPECT_EQ(std::string(stream.data.begin(), stream.data.end()), expected);
}

// A reused text keeps to the limits that rendering it again would meet: the same result, text or
// failure, with the cache as without it.
TEST(DumpHostileFiles, TheCacheKeepsTheLimits) {
  // At offset 0 a value 500 levels deep; then an array that points at it from level 2 and, inside
  // twelve more arrays, from level 14, where it would reach past 512 levels.
  Bytes deepTwice = nestedArrays(499);
  const size_t top = deepTwice.size();
  deepTwice.insert(deepTwice.end(), {0x02, 0x04, 0x20, 0x00});
  for (int i = 0; i < 12; ++i) deepTwice.insert(deepTwice.end(), {0x01, 0x04});
  deepTwice.insert(deepTwice.end(), {0x20, 0x00});
  // The same deep value pointed at twice from level 2 renders in full.
  Bytes deepOnLevelTwo = nestedArrays(499);
  const size_t sibling = deepOnLevelTwo.size();
  deepOnLevelTwo.insert(deepOnLevelTwo.end(), {0x02, 0x04, 0x20, 0x00, 0x20, 0x00});
  const struct {
    const char* name;
    Bytes data;
    size_t offset;
    uint64_t maxItems;
    bool renders;
  } cases[] = {
      {"bomb past the limit", pointerBomb(40), 0, 1000, false},
      {"bomb within the limit", pointerBomb(9), 0, 1023, true},
      {"bomb one item short", pointerBomb(9), 0, 1022, false},
      {"deep value reused deeper", deepTwice, top, mmdb_dump::kMaxExpandedItems, false},
      {"deep value reused as deep", deepOnLevelTwo, sibling, mmdb_dump::kMaxExpandedItems, true},
  };
  for (const auto& c : cases) {
    const mmdb::DataSection section(c.data, 0);
    std::string plainText, cachedText;
    mmdb_dump::ValueRenderer plain(section, nullptr, c.maxItems);
    const mmdb::Status plainStatus = renderInto(plain, c.offset, plainText);
    EXPECT_EQ(plainStatus.ok(), c.renders) << c.name << ": " << plainStatus.message();
    mmdb_dump::RenderedValueCache cache(1 << 20, c.data.size());
    mmdb_dump::ValueRenderer cached(section, &cache, c.maxItems);
    // Twice, so that the second render starts from a cache that holds the whole value.
    for (int pass = 0; pass < 2; ++pass) {
      cachedText.clear();
      const mmdb::Status cachedStatus = renderInto(cached, c.offset, cachedText);
      EXPECT_EQ(cachedStatus.ok(), plainStatus.ok()) << c.name;
      EXPECT_EQ(cachedStatus.message(), plainStatus.message()) << c.name;
      if (plainStatus.ok()) {
        EXPECT_EQ(cachedText, plainText) << c.name;
      }
    }
  }
}

// No cut of a written file dumps as a database, and every damaged byte either still dumps or fails
// with a message: never a crash (the sanitizer build checks the reads).
TEST(DumpHostileFiles, CutAndDamagedFilesFailCleanly) {
  const test_support::RunOutcome outcome =
      test_support::runOn(R"({"1.2.3.0/24": {"a": "b", "n": [1.5, -7]}, "::/1": {"c": {}}})");
  ASSERT_TRUE(outcome.status.ok());
  const Bytes& file = outcome.output;
  for (size_t length = 0; length < file.size(); ++length) {
    const Bytes cut(file.begin(), file.begin() + static_cast<long>(length));
    EXPECT_NE(dumpFailure(cut), "success") << length;
  }
  for (size_t at = 0; at < file.size(); ++at) {
    for (uint8_t replacement : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t(file[at] ^ 0x20)}) {
      Bytes damaged = file;
      damaged[at] = replacement;
      EXPECT_FALSE(dumpFailure(damaged).empty()) << at;
    }
  }
}

}  // namespace
