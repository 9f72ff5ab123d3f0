// Tests of parseNetwork: accepted address and CIDR texts, the keys they give, and rejected texts.
#include "mmdb_writer/parse_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using mmdb::NetworkKey;
using mmdb_writer::parseNetwork;

// Addresses of mostly zero bytes, so that zero runs of every length occur, from a fixed sequence.
class RandomAddresses {
 public:
  // The whole state is the seed, so a failure found with one seed comes back at the same iteration
  // on the next run.
  explicit RandomAddresses(uint64_t seed) : state_(seed) {}
  // One step of a linear congruential generator, taken modulo 2^64 by unsigned wraparound. The
  // result is the state itself, so each call from any place moves the one shared sequence on.
  uint64_t word() { return state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL; }
  NetworkKey next(uint8_t length) {
    NetworkKey address;
    address.length = length;
    for (size_t b = 0; b < length; ++b) {
      // The top four bits of one word, 0 to 15, choose zero for 0 to 8, so at least nine bytes in
      // sixteen are zero. Otherwise a second word gives the byte from its top eight bits. High
      // bits are used because the low bits of a generator modulo a power of two repeat after few
      // steps.
      address.address[b] = (word() >> 60) < 9 ? 0 : static_cast<uint8_t>(word() >> 56);
    }
    return address;
  }

 private:
  uint64_t state_;
};

// The address as the system's formatter writes it.
std::string systemText(const NetworkKey& address) {
  // INET6_ADDRSTRLEN has room for the longest text of either family with its terminating zero.
  char text[INET6_ADDRSTRLEN];
  const char* written = inet_ntop(address.length == 4 ? AF_INET : AF_INET6, address.address.data(),
                                  text, sizeof text);
  EXPECT_NE(written, nullptr);
  // EXPECT_NE does not leave the function, so the null must be caught here: building a std::string
  // from it would be undefined.
  return written == nullptr ? std::string() : std::string(written);
}

// Expected keys are written as canonical address texts and decoded by the system's parser, which
// is trusted only for these plain forms.
NetworkKey ipv4Key(const char* address, uint8_t prefix) {
  NetworkKey key;
  key.length = 4;
  key.prefix = prefix;
  EXPECT_EQ(inet_pton(AF_INET, address, key.address.data()), 1) << address;
  return key;
}

NetworkKey ipv6Key(const char* address, uint8_t prefix) {
  NetworkKey key;
  key.length = 16;
  key.prefix = prefix;
  EXPECT_EQ(inet_pton(AF_INET6, address, key.address.data()), 1) << address;
  return key;
}

// Text for failure messages. It adds what the address text cannot show: the key's length, and
// nonzero bytes after a 4-byte address, without which two differing keys could print alike.
std::string describe(const NetworkKey& key) {
  // The result of inet_ntop is not checked below; starting from zeros keeps this a terminated
  // string in any case.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(key.length == 4 ? AF_INET : AF_INET6, key.address.data(), text, sizeof text);
  std::string description = std::string(text) + "/" + std::to_string(key.prefix);
  description += key.length == 4 ? " (4 bytes)" : " (16 bytes)";
  for (size_t i = key.length; i < key.address.size(); ++i) {
    if (key.address[i] != 0) description += " with bytes set after the address";
  }
  return description;
}

struct AcceptedCase {
  // A view only, so the text must outlive the table; the string literals used here do.
  std::string_view text;
  NetworkKey expected;
};

const std::vector<AcceptedCase>& acceptedCases() {
  static const std::vector<AcceptedCase> cases = {
      // IPv4 single addresses and CIDR.
      {"1.2.3.4", ipv4Key("1.2.3.4", 32)},
      {"1.2.3.4/32", ipv4Key("1.2.3.4", 32)},
      {"1.2.3.4/24", ipv4Key("1.2.3.0", 24)},
      {"1.2.3.7/24", ipv4Key("1.2.3.0", 24)},
      {"1.2.3.0/24", ipv4Key("1.2.3.0", 24)},
      {"1.2.3.4/024", ipv4Key("1.2.3.0", 24)},
      {"1.2.3.4/0000000000000000000000024", ipv4Key("1.2.3.0", 24)},
      {"1.2.3.4/0", ipv4Key("0.0.0.0", 0)},
      {"1.2.3.4/000", ipv4Key("0.0.0.0", 0)},
      {"0.0.0.0/0", ipv4Key("0.0.0.0", 0)},
      {"0.0.0.0", ipv4Key("0.0.0.0", 32)},
      {"255.255.255.255", ipv4Key("255.255.255.255", 32)},
      {"255.255.255.255/1", ipv4Key("128.0.0.0", 1)},
      {"1.2.3.255/31", ipv4Key("1.2.3.254", 31)},
      {"10.20.30.40/13", ipv4Key("10.16.0.0", 13)},
      {"100.200.10.0", ipv4Key("100.200.10.0", 32)},

      // IPv4-mapped texts: 4 bytes only as single addresses.
      {"::ffff:1.2.3.4", ipv4Key("1.2.3.4", 32)},
      {"::FFFF:102:304", ipv4Key("1.2.3.4", 32)},
      {"0:0:0:0:0:ffff:1.2.3.4", ipv4Key("1.2.3.4", 32)},
      {"::ffff:0:0", ipv4Key("0.0.0.0", 32)},
      {"::ffff:1.2.3.4/128", ipv6Key("::ffff:1.2.3.4", 128)},
      {"::ffff:1.2.3.0/120", ipv6Key("::ffff:1.2.3.0", 120)},
      {"::ffff:1.2.3.4/24", ipv6Key("::", 24)},
      {"::ffff:0:0/96", ipv6Key("::ffff:0:0", 96)},
      {"::fffe:1.2.3.4", ipv6Key("::fffe:102:304", 128)},
      {"1::ffff:1.2.3.4", ipv6Key("1::ffff:102:304", 128)},

      // IPv6.
      {"::1.2.3.4", ipv6Key("::102:304", 128)},
      {"::/96", ipv6Key("::", 96)},
      {"::", ipv6Key("::", 128)},
      {"::/0", ipv6Key("::", 0)},
      {"::/128", ipv6Key("::", 128)},
      {"::1", ipv6Key("::1", 128)},
      {"2001:db8::/32", ipv6Key("2001:db8::", 32)},
      {"2001:DB8::1/64", ipv6Key("2001:db8::", 64)},
      {"2001:db8::1", ipv6Key("2001:db8::1", 128)},
      {"2001:db8:ffff::/33", ipv6Key("2001:db8:8000::", 33)},
      {"2001:db8::1/0127", ipv6Key("2001:db8::", 127)},
      {"1:2:3:4:5:6::7", ipv6Key("1:2:3:4:5:6:0:7", 128)},
      {"1:2:3:4:5:6:7:8", ipv6Key("1:2:3:4:5:6:7:8", 128)},
      {"1:2:3:4:5:6:7::", ipv6Key("1:2:3:4:5:6:7:0", 128)},
      {"::2:3:4:5:6:7:8", ipv6Key("0:2:3:4:5:6:7:8", 128)},
      {"1::", ipv6Key("1::", 128)},
      {"1::8", ipv6Key("1::8", 128)},
      {"AbCd:eF01:2345:6789:abcd:EF01:2345:6789",
       ipv6Key("abcd:ef01:2345:6789:abcd:ef01:2345:6789", 128)},
      {"1:2:3:4:5:6:1.2.3.4", ipv6Key("1:2:3:4:5:6:102:304", 128)},
      {"1::1.2.3.4", ipv6Key("1::102:304", 128)},
      {"1:2:3:4:5::1.2.3.4", ipv6Key("1:2:3:4:5:0:102:304", 128)},
      {"::1.2.3.4/128", ipv6Key("::102:304", 128)},
      {"1:2:3:4:5:6:1.2.3.4/104", ipv6Key("1:2:3:4:5:6:100::", 104)},
      {"0001::", ipv6Key("1::", 128)},
      {"0000:0000:0000:0000:0000:0000:0000:0001", ipv6Key("::1", 128)},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/1", ipv6Key("8000::", 1)},
  };
  return cases;
}

TEST(ParseNetworkTest, AcceptedTextsGiveTheirKeys) {
  for (const AcceptedCase& testCase : acceptedCases()) {
    const mmdb_writer::Result<NetworkKey> result = parseNetwork(testCase.text);
    // A failed result has no key to compare, so a rejected text ends the test here, while a wrong
    // key below lets the remaining cases run.
    ASSERT_TRUE(result.ok()) << testCase.text << ": " << result.message();
    EXPECT_EQ(result.value(), testCase.expected)
        << testCase.text << " gave " << describe(result.value()) << ", expected "
        << describe(testCase.expected);
  }
}

TEST(ParseNetworkTest, RejectedTextsFailWithTheOneMessage) {
  using namespace std::string_view_literals;
  const std::string_view rejected[] = {
      // Prefixes.
      "1.2.3.4/33",
      "1.2.3.4/",
      "1.2.3.4/+8",
      "1.2.3.4/-8",
      "1.2.3.4/ 8",
      "1.2.3.4/8 ",
      "1.2.3.4 /8",
      "1.2.3.4/8/9",
      "1.2.3.4/0x8",
      "1.2.3.4/99999999999999999999",
      "1.2.3.4/256",
      "1.2.3.4/288",
      "::ffff:1.2.3.4/129",
      "::/129",
      "::/1000",
      "/24",
      "/",
      // IPv4 fields.
      "01.2.3.4",
      "1.2.3.04",
      "1.2.3.00",
      "1.2.3.256",
      "1.2.3.2555",
      "1234.2.3.4",
      "1.2.3",
      "1.2.3.4.5",
      "1..3.4",
      "1.2.3.4.",
      ".1.2.3.4",
      "1.2.3.-4",
      "1.2.3.+4",
      "0x1.2.3.4",
      "1.2.3.a",
      "1",
      "16909060",
      // Blanks and other surroundings.
      " 1.2.3.4",
      "1.2.3.4 ",
      "\n1.2.3.4",
      "1.2.3.4\n",
      "1.2.3.4\0"sv,
      "1.2. 3.4",
      "\xef\xbc\x91.2.3.4",  // fullwidth digit one
      // IPv6 groups and "::".
      "12345::",
      "00001::",
      "1:::2",
      ":::",
      "1::2::3",
      "::1::",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::8",
      "1:2:3:4:5:6:7",
      "1:2",
      "1:",
      ":1",
      ":1::2",
      "1::2:",
      ":",
      "2001:db8::g",
      "2001:db8: :1",
      "-1::",
      // Embedded IPv4.
      "1:2:3:4:5:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",
      "::1.2.3",
      "::1.2.3.4.5",
      "::01.2.3.4",
      "::1.2.3.256",
      "::1.2.3.4:1",
      "::1.2.3.4::",
      "1.2.3.4::",
      "1.2.3.4::1",
      "::ffff:1.2.3.4/",
      // Zones, brackets, ports, names.
      "fe80::1%eth0",
      "fe80::1%eth0/64",
      "fe80::%eth0/64",
      "fe80::1%",
      "[2001:db8::1]",
      "[2001:db8::1]:80",
      "1.2.3.4:80",
      "",
      "abc",
      "localhost",
  };
  for (std::string_view text : rejected) {
    const mmdb_writer::Result<NetworkKey> result = parseNetwork(text);
    // The message after ASSERT_FALSE is evaluated only when the assertion fails, that is when the
    // text was accepted, so value() is read only from a successful result.
    ASSERT_FALSE(result.ok()) << "accepted \"" << text << "\" as " << describe(result.value());
    EXPECT_EQ(result.message(), "not a valid IP address or CIDR") << text;
  }
}

// Every prefix length clears exactly the bits after it, in both address lengths.
TEST(ParseNetworkTest, EveryPrefixLengthClearsTheHostBits) {
  for (unsigned prefix = 0; prefix <= 128; ++prefix) {
    // With every address bit set, a zero in the key can only come from the masking, and a host bit
    // left standing shows as a one.
    const std::string text = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/" + std::to_string(prefix);
    const mmdb_writer::Result<NetworkKey> result = parseNetwork(text);
    ASSERT_TRUE(result.ok()) << text;
    const NetworkKey& key = result.value();
    EXPECT_EQ(key.prefix, prefix);
    for (unsigned bit = 0; bit < 128; ++bit) {
      // Bits count from the most significant bit of the first byte. Bit 10 is in byte 1 under a
      // shift of 7 - 2 = 5, the mask 0x20; with prefix 10 it is the first bit that must be clear.
      const bool set = (key.address[bit / 8] >> (7 - bit % 8) & 1) != 0;
      ASSERT_EQ(set, bit < prefix) << text << " bit " << bit;
    }
  }
  for (unsigned prefix = 0; prefix <= 32; ++prefix) {
    const std::string text = "255.255.255.255/" + std::to_string(prefix);
    const mmdb_writer::Result<NetworkKey> result = parseNetwork(text);
    ASSERT_TRUE(result.ok()) << text;
    const NetworkKey& key = result.value();
    EXPECT_EQ(key.length, 4);
    EXPECT_EQ(key.prefix, prefix);
    // Prefix 0 is apart because shifting a 32-bit value by 32 is undefined. Prefix 13 shifts by 19
    // and gives 0xFFF80000.
    const uint32_t expectedMask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    // The bytes are in network order, the first one highest. Each is widened before its shift,
    // since a plain uint8_t would be promoted to a signed int, which 255 << 24 does not fit.
    const uint32_t address = uint32_t{key.address[0]} << 24 | uint32_t{key.address[1]} << 16 |
                             uint32_t{key.address[2]} << 8 | key.address[3];
    EXPECT_EQ(address, expectedMask) << text;
    // The address array is longer than an IPv4 address; its remaining bytes must stay zero.
    for (size_t i = 4; i < key.address.size(); ++i) EXPECT_EQ(key.address[i], 0) << text;
  }
}

}  // namespace

// The usual texts of networks: what names are compared by when they are exactly that text.
TEST(ParseNetworkTest, NetworkTextIsTheUsualFormAndReadsBackAsTheKey) {
  // Each pair is the text to parse and the text expected back from its key.
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.1.200.0/24", "10.1.200.0/24"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"::/0", "::/0"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:0db8:0:0:1:0:0:1/128", "2001:db8::1:0:0:1/128"},  // the first of equal runs
      {"2001:db8:0:1:0:0:0:1/128", "2001:db8:0:1::1/128"},     // the longest run
      {"1:0:2:0:3:0:4:0/128", "1:0:2:0:3:0:4:0/128"},          // single zero groups stay
      {"0:0:1::/48", "0:0:1::/48"},
      {"ABCD:EF01::/32", "abcd:ef01::/32"},
      {"1:2:3:4:5:6:7:8/128", "1:2:3:4:5:6:7:8/128"},
      {"::1/128", "::1/128"},
      {"::ffff:0:0/96", "::ffff:0:0/96"},
  };
  for (const auto& [text, usual] : cases) {
    const mmdb_writer::Result<NetworkKey> key = parseNetwork(text);
    ASSERT_TRUE(key.ok()) << text;
    char out[mmdb_writer::kMaxNetworkText];
    // networkText returns the length it wrote, and the view is made from that length, so nothing
    // here relies on a terminating zero.
    EXPECT_EQ(std::string_view(out, mmdb_writer::networkText(key.value(), out)), usual) << text;
  }
  // Every key reads back from its text, and the texts agree with the system's formatter where it
  // does not write a dotted IPv4 tail.
  RandomAddresses random(1);
  for (int i = 0; i < 20000; ++i) {
    const NetworkKey address = random.next(i % 2 == 0 ? 4 : 16);
    const std::string system = systemText(address);
    // Captured by reference, so prefixes and addresses are drawn from the same sequence.
    auto next = [&] { return random.word(); };
    // The + 1 makes the full length possible: 0 to 32 for IPv4, 0 to 128 for IPv6.
    const std::string prefix = std::to_string(next() % (address.length * 8u + 1));
    // The drawn address usually has host bits set after the prefix. Parsing clears them, so the
    // text made below is that of the network and may differ from the system's text of the address.
    const mmdb_writer::Result<NetworkKey> key = parseNetwork(std::string(system) + "/" + prefix);
    ASSERT_TRUE(key.ok()) << system;
    char out[mmdb_writer::kMaxNetworkText];
    const std::string text(out, mmdb_writer::networkText(key.value(), out));
    const mmdb_writer::Result<NetworkKey> again = parseNetwork(text);
    ASSERT_TRUE(again.ok()) << text;
    EXPECT_EQ(again.value(), key.value()) << text;
    // Only a full-length prefix leaves the address as the system wrote it. The search for a dot
    // also leaves out every IPv4 address, so this comparison covers IPv6 in plain hex groups,
    // while the round trip above covers the rest.
    if (std::string_view(system).find('.') == std::string_view::npos &&
        prefix == std::to_string(address.length * 8u)) {
      EXPECT_EQ(text, std::string(system) + "/" + prefix);
    }
  }
}

// The parser's word on whether a name is the usual text of its network is the round trip's answer,
// on hand-picked near misses and on texts written by the system's formatter in several spellings.
TEST(ParseNetworkTest, UsualTextIsToldAsTheRoundTripTellsIt) {
  // Checks parseNetworkName against parseNetwork and networkText: both parsers must accept or
  // reject the same texts and give equal keys, and isUsualText must say whether formatting the key
  // gives the very same text.
  auto expectRoundTripAnswer = [](const std::string& text) {
    const std::optional<mmdb_writer::NetworkName> name = mmdb_writer::parseNetworkName(text);
    const mmdb_writer::Result<NetworkKey> key = parseNetwork(text);
    // In a lambda ASSERT_EQ returns from the lambda only, so the loops below go on with their next
    // text.
    ASSERT_EQ(name.has_value(), key.ok()) << text;
    if (!name) return;
    EXPECT_EQ(name->key, key.value()) << text;
    char out[mmdb_writer::kMaxNetworkText];
    const bool usual = std::string_view(out, mmdb_writer::networkText(name->key, out)) == text;
    EXPECT_EQ(name->isUsualText, usual) << text;
  };
  const char* const cases[] = {
      "1.2.3.0/24",
      "1.2.3.4/24",
      "1.2.3.0/024",
      "1.2.3.4",
      "1.2.3.4/32",
      "0.0.0.0/0",
      "0.0.0.0/00",
      "1.2.3.4/0",
      "::/0",
      "::/00",
      "::",
      "::/128",
      "0::/0",
      "::0/0",
      "0:0:0:0:0:0:0:0/0",
      "2001:db8::/32",
      "2001:DB8::/32",
      "2001:0db8::/32",
      "2001:db8:0::/32",
      "2001:db8::0/32",
      "2001:db8:0:0:1::/80",
      "2001:db8::1:0:0:0/128",
      "2001:db8:0:0:1::/128",
      "2001:0:0:1::/64",
      "2001::1:0:0:1/128",
      "2001:0:0:1::1/128",
      "1:0:2:0:3:0:4:0/128",
      "1::2:0:3:0:4:0/128",
      "1:2:3:4:5:6:7::/128",
      "1:2:3:4:5:6:7:0/128",
      "::ffff:0:0/96",
      "::ffff:0.0.0.0/96",
      "::ffff:1.2.3.4/128",
      "::ffff:102:304/128",
      "::1.2.3.4/128",
      "::102:304/128",
      "a:b:c:d:e:f:a:b/128",
      "A:b:c:d:e:f:a:b/128",
      "ffff::/16",
      "fffF::/16",
      "2001:db8::1/64",
      "2001:db8::/64x",
      "1.2.3.0/24 ",
      "fe80::/10",
      "fe80::%1/10",
  };
  for (const char* text : cases) expectRoundTripAnswer(text);
  RandomAddresses random(3);
  for (int i = 0; i < 20000; ++i) {
    const NetworkKey address = random.next(i % 3 == 0 ? 4 : 16);
    const std::string system = systemText(address);
    auto next = [&] { return random.word(); };
    std::string written = system;
    // Now and then in capitals, or with a group given a leading zero.
    if (next() % 4 == 0) {
      // toupper is defined only for unsigned char values and EOF, hence the inner cast. Digits,
      // dots and colons do not change, so an IPv4 text stays as it was.
      for (char& c : written) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (next() % 4 == 0 && address.length == 16) {
      // The search starts at a random position and may find no colon after it; the text is then
      // left as it is.
      const size_t colon = written.find(':', next() % written.size());
      // Only a colon directly before a group will do. A zero put inside "::" would split it,
      // turning 1::8 into 1:0:8.
      if (colon != std::string::npos && colon + 1 < written.size() && written[colon + 1] != ':') {
        std::string padded = written.substr(0, colon + 1);
        // 2001:db8::1 can become 2001:0db8::1, which is valid but not usual. A group that already
        // has four digits gets a fifth, and a dotted tail gets a leading zero; both make the text
        // invalid, and then the two parsers must agree on rejecting it.
        padded += '0';
        padded += written.substr(colon + 1);
        written = padded;
      }
    }
    const unsigned prefix = static_cast<unsigned>(next() % (address.length * 8u + 1));
    // The second form puts a zero before the number: prefix 24 is tried as /24 and /024, prefix 0
    // as /0 and /00.
    for (const char* slash : {"/", "/0"}) {
      std::string text = written;
      text += slash;
      text += std::to_string(prefix);
      expectRoundTripAnswer(text);
    }
    // Without a prefix the text is a single address, which also reaches the case where an
    // IPv4-mapped address becomes a 4-byte key.
    expectRoundTripAnswer(written);
  }
}
