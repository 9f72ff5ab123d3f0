// Deterministic generator of benchmark inputs: JSON objects of networks and records, by workload.
//
// Usage: generate_input WORKLOAD NETWORKS [SEED] > input.json
// Workloads: asn, country, city, layered, merge, prefixes, wide, hosts, increasing, decreasing,
// shuffled, and the hash flooding cases flood-values, flood-records, flood-members, flood-names,
// flood-numbers.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/old_hash_collisions.h"

namespace {

// splitmix64: the same sequence on every platform and library, unlike std::distributions.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t bound) { return next() % bound; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

// Digits written by hand: printf would take most of the generator's time, and the generator runs
// beside the writer in a pipe.
char* writeDecimal(uint64_t value, char* out) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count != 0) *out++ = digits[--count];
  return out;
}

char* writeHex(unsigned value, char* out) {
  char digits[8];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  while (count != 0) *out++ = digits[--count];
  return out;
}

// Output through one large buffer; stdout's own buffering is slower for hundreds of MB.
class Writer {
 public:
  ~Writer() { flush(); }
  void put(std::string_view text) {
    if (used_ + text.size() > sizeof buffer_) flush();
    if (text.size() > sizeof buffer_) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      return;
    }
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void put(char c) { put(std::string_view(&c, 1)); }
  void number(uint64_t value) {
    char text[24];
    put(std::string_view(text, static_cast<size_t>(writeDecimal(value, text) - text)));
  }
  void signedNumber(int64_t value) {
    char text[24];
    int n = std::snprintf(text, sizeof text, "%" PRId64, value);
    put(std::string_view(text, static_cast<size_t>(n)));
  }
  void decimal(double value, int digits) {
    char text[40];
    int n = std::snprintf(text, sizeof text, "%.*f", digits, value);
    put(std::string_view(text, static_cast<size_t>(n)));
  }
  void flush() {
    std::fwrite(buffer_, 1, used_, stdout);
    used_ = 0;
  }

 private:
  char buffer_[1 << 20];
  size_t used_ = 0;
};

const char* const kSyllables[] = {"ka",  "lo",  "mi",  "ne", "ru", "ta",  "vo",
                                  "shi", "an",  "el",  "or", "ix", "bel", "dor",
                                  "gan", "tor", "wen", "zu", "pa", "qui"};
const char* const kSuffixes[] = {" Inc.",     " LLC",     " GmbH", " Ltd", " S.A.",
                                 " Networks", " Telecom", " AB",   " Oy",  " Communications"};
const char* const kLanguages[] = {"de", "en", "es", "fr", "ja", "pt-BR", "ru", "zh-CN"};

std::string word(uint64_t seed, int syllables) {
  Random random(seed);
  std::string text;
  for (int i = 0; i < syllables; ++i) text += kSyllables[random.below(20)];
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// Disjoint networks in increasing address order, IPv4 and IPv6 mixed.
class NetworkWalker {
 public:
  explicit NetworkWalker(Random& random) : random_(random) {}

  void next(Writer& out, int v6Percent) {
    if (static_cast<int>(random_.below(100)) < v6Percent) {
      nextIpv6(out);
    } else {
      nextIpv4(out);
    }
  }

  void nextIpv4(Writer& out) {
    // Mostly /24, some wider and narrower, as in routing tables.
    static const int kPrefixes[] = {24, 24, 24, 24, 24, 23, 22, 21, 20, 19, 16, 25, 26, 28, 30, 32};
    int prefix = kPrefixes[random_.below(16)];
    uint64_t size = uint64_t{1} << (32 - prefix);
    ipv4_ = (ipv4_ + size - 1) / size * size;
    if (ipv4_ + size > 0xE0000000ULL) ipv4_ = 0x01000000;  // wrap before multicast
    char text[40];
    char* p = text;
    *p++ = '"';
    for (int shift = 24; shift >= 0; shift -= 8) {
      p = writeDecimal((ipv4_ >> shift) & 255, p);
      *p++ = shift != 0 ? '.' : '/';
    }
    p = writeDecimal(static_cast<uint64_t>(prefix), p);
    *p++ = '"';
    out.put(std::string_view(text, static_cast<size_t>(p - text)));
    ipv4_ += size * (1 + random_.below(3));
  }

  void nextIpv6(Writer& out) {
    static const int kPrefixes[] = {32, 36, 40, 44, 48, 48, 48, 56, 64, 29};
    int prefix = kPrefixes[random_.below(10)];
    // Work on the top 64 bits only; every prefix here is at most 64.
    uint64_t size = uint64_t{1} << (64 - prefix);
    ipv6_ = (ipv6_ + size - 1) / size * size;
    char text[64];
    char* p = text;
    *p++ = '"';
    for (int shift = 48; shift >= 0; shift -= 16) {
      p = writeHex(static_cast<unsigned>((ipv6_ >> shift) & 0xffff), p);
      *p++ = ':';
    }
    *p++ = ':';
    *p++ = '/';
    p = writeDecimal(static_cast<uint64_t>(prefix), p);
    *p++ = '"';
    out.put(std::string_view(text, static_cast<size_t>(p - text)));
    ipv6_ += size * (1 + random_.below(4));
  }

 private:
  Random& random_;
  uint64_t ipv4_ = 0x01000000;
  uint64_t ipv6_ = 0x2400000000000000ULL;
};

void asnRecord(Writer& out, uint64_t asn) {
  out.put("{\"autonomous_system_number\":");
  out.number(asn);
  out.put(",\"autonomous_system_organization\":\"");
  out.put(word(asn, 2 + static_cast<int>(asn % 3)));
  out.put(kSuffixes[asn % 10]);
  out.put("\"}");
}

void countryRecord(Writer& out, uint64_t country) {
  out.put("{\"country\":{\"iso_code\":\"");
  out.put(static_cast<char>('A' + country % 26));
  out.put(static_cast<char>('A' + country / 26 % 26));
  out.put("\",\"geoname_id\":");
  out.number(2900000 + country * 17);
  out.put(",\"names\":{");
  for (int i = 0; i < 8; ++i) {
    if (i) out.put(',');
    out.put('"');
    out.put(kLanguages[i]);
    out.put("\":\"");
    out.put(word(country * 8 + static_cast<uint64_t>(i), 3));
    out.put('"');
  }
  out.put("}}}");
}

// A city record of one of many distinct profiles. Networks of one place share its record, as in
// real city databases; that also keeps ten million networks within what 28-bit records address.
void cityRecord(Writer& out, uint64_t profile) {
  Random random(profile * 0x9e3779b97f4a7c15ULL + 12345);
  uint64_t city = random.below(200000);
  uint64_t country = city % 250;
  out.put("{\"city\":{\"geoname_id\":");
  out.number(5000000 + city);
  out.put(",\"names\":{\"en\":\"");
  out.put(word(city, 3));
  out.put("\",\"de\":\"");
  out.put(word(city + 1, 3));
  out.put("\"}},\"continent\":{\"code\":\"");
  out.put(static_cast<char>('A' + country % 7));
  out.put("A\",\"geoname_id\":");
  out.number(6255140 + country % 7);
  out.put("},\"country\":{\"iso_code\":\"");
  out.put(static_cast<char>('A' + country % 26));
  out.put(static_cast<char>('A' + country / 26 % 26));
  out.put("\",\"geoname_id\":");
  out.number(2900000 + country);
  out.put(",\"is_in_european_union\":");
  out.put(country % 3 == 0 ? "true" : "false");
  out.put("},\"location\":{\"accuracy_radius\":");
  out.number(1 + random.below(1000));
  out.put(",\"latitude\":");
  out.decimal(random.unit() * 180 - 90, 4);
  out.put(",\"longitude\":");
  out.decimal(random.unit() * 360 - 180, 4);
  out.put(",\"metro_code\":");
  out.number(random.below(900));
  out.put(",\"time_zone\":\"Zone/");
  out.put(word(country, 2));
  out.put("\"},\"postal\":{\"code\":\"");
  out.number(10000 + random.below(90000));
  out.put("\"},\"subdivisions\":[{\"iso_code\":\"");
  out.number(random.below(99));
  out.put("\",\"names\":{\"en\":\"");
  out.put(word(city / 7, 2));
  out.put("\"}}],\"traits\":{\"is_anycast\":");
  out.put(random.below(50) == 0 ? "true" : "false");
  out.put(",\"population_density\":");
  out.decimal(random.unit() * 10000, 2);
  out.put(",\"offset\":");
  out.signedNumber(static_cast<int64_t>(random.below(50400)) - 43200);
  out.put(",\"users\":");
  out.number(random.below(5000000000ULL));
  out.put("}}");
}

int usage() {
  std::fputs(
      "usage: generate_input asn|country|city|layered|merge|prefixes|wide|hosts|increasing|"
      "decreasing|shuffled|flood-values|"
      "flood-records|"
      "flood-members|flood-names|flood-numbers NETWORKS [SEED]\n",
      stderr);
  return 2;
}

// Inputs whose strings or numbers all collide under the unkeyed hashes the tables used before:
// each case aims at one table. NETWORKS counts the colliding items.
bool floodWorkload(std::string_view workload, uint64_t count, NetworkWalker& walker, Writer& out) {
  auto separator = [&](uint64_t i) { out.put(i == 0 ? "\n" : ",\n"); };
  if (workload == "flood-values") {
    // String values: the value store's table of strings.
    const std::vector<std::string> texts =
        old_hash::collidingTexts("????????????????", count, old_hash::kStoreStringSeed);
    for (uint64_t i = 0; i < texts.size(); ++i) {
      separator(i);
      walker.nextIpv4(out);
      out.put(":{\"v\":\"");
      out.put(texts[i]);
      out.put("\"}");
    }
  } else if (workload == "flood-records") {
    // Whole record texts: the converter's table of records seen before.
    const std::vector<std::string> texts =
        old_hash::collidingTexts("{\"v\":\"??????????????????\"}", count, old_hash::kPlainSeed);
    for (uint64_t i = 0; i < texts.size(); ++i) {
      separator(i);
      walker.nextIpv4(out);
      out.put(':');
      out.put(texts[i]);
    }
  } else if (workload == "flood-members") {
    // Member names of one record: the value store's table of strings again, through map keys.
    const std::vector<std::string> texts =
        old_hash::collidingTexts("????????????????", count, old_hash::kStoreStringSeed);
    out.put("\n\"1.0.0.0/8\":{");
    for (uint64_t i = 0; i < texts.size(); ++i) {
      out.put(i == 0 ? "\"" : ",\"");
      out.put(texts[i]);
      out.put("\":1");
    }
    out.put('}');
  } else if (workload == "flood-names") {
    // Top-level names: the reader's table for repeated names. They are no networks, so the run
    // fails, once the whole input is read.
    const std::vector<std::string> texts =
        old_hash::collidingTexts("????????????????", count, old_hash::kPlainSeed);
    for (uint64_t i = 0; i < texts.size(); ++i) {
      separator(i);
      out.put('"');
      out.put(texts[i]);
      out.put("\":{}");
    }
  } else if (workload == "flood-numbers") {
    // Integers above 32 bits: the value store's table of scalars (7 is the uint64 kind).
    const std::vector<uint64_t> numbers = old_hash::collidingUint64s(count, 7);
    for (uint64_t i = 0; i < numbers.size(); ++i) {
      separator(i);
      walker.nextIpv4(out);
      out.put(":{\"n\":");
      out.number(numbers[i]);
      out.put('}');
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string_view workload = argv[1];
  uint64_t networks = std::strtoull(argv[2], nullptr, 10);
  uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  Random random(seed);
  Writer out;
  NetworkWalker walker(random);
  // A few hundred thousand distinct ASN records at most, fewer for small inputs.
  uint64_t asnCount = networks / 4 < 300000 ? networks / 4 + 1 : 300000;
  uint64_t cityProfiles = networks / 4 < 500000 ? networks / 4 + 1 : 500000;

  out.put('{');
  auto separator = [&](uint64_t i) { out.put(i == 0 ? "\n" : ",\n"); };
  if (workload == "asn") {
    for (uint64_t i = 0; i < networks; ++i) {
      separator(i);
      walker.next(out, 30);
      out.put(':');
      asnRecord(out, 1000 + random.below(asnCount));
    }
  } else if (workload == "country") {
    for (uint64_t i = 0; i < networks; ++i) {
      separator(i);
      walker.next(out, 30);
      out.put(':');
      countryRecord(out, random.below(250));
    }
  } else if (workload == "city") {
    for (uint64_t i = 0; i < networks; ++i) {
      separator(i);
      walker.next(out, 30);
      out.put(':');
      cityRecord(out, random.below(cityProfiles));
    }
  } else if (workload == "layered") {
    // Two sources over the same space: ASN networks, then country networks over the same ranges
    // with their own prefix lengths, as when an ASN and a country source are merged.
    Random second(seed + 1);
    NetworkWalker countryWalker(second);
    uint64_t half = networks / 2;
    for (uint64_t i = 0; i < half; ++i) {
      separator(i);
      walker.next(out, 30);
      out.put(':');
      asnRecord(out, 1000 + random.below(asnCount));
    }
    for (uint64_t i = half; i < networks; ++i) {
      separator(i);
      countryWalker.next(out, 30);
      out.put(':');
      countryRecord(out, second.below(250));
    }
  } else if (workload == "merge") {
    // Many narrow networks first, then a few wide ones over them.
    uint64_t wide = networks / 1000 + 1;
    for (uint64_t i = 0; i < networks - wide; ++i) {
      separator(i);
      walker.nextIpv4(out);
      out.put(':');
      asnRecord(out, 1000 + random.below(asnCount));
    }
    for (uint64_t i = 0; i < wide; ++i) {
      separator(networks - wide + i);
      char text[48];
      std::snprintf(text, sizeof text, "\"%u.0.0.0/%d\":{\"region\":\"r%u\"}",
                    static_cast<unsigned>(1 + i % 200), 8 + static_cast<int>(i / 200 % 8),
                    static_cast<unsigned>(i % 13));
      out.put(text);
    }
  } else if (workload == "prefixes") {
    // Random IPv6 addresses, each with the 129 networks /0 to /128 that contain it, widest first:
    // every network changes every record below it, so the merges replace values over and over
    // while the database stays small.
    const uint64_t addresses = networks / 129;
    for (uint64_t a = 0; a < addresses; ++a) {
      const uint64_t halves[] = {random.next(), random.next()};
      char address[48];
      int length = 0;
      for (int group = 0; group < 8; ++group) {
        const auto bits =
            static_cast<unsigned>(halves[group / 4] >> (48 - group % 4 * 16) & 0xffff);
        length += std::snprintf(address + length, sizeof address - static_cast<size_t>(length),
                                group == 0 ? "%x" : ":%x", bits);
      }
      for (int prefix = 0; prefix <= 128; ++prefix) {
        separator(a * 129 + static_cast<uint64_t>(prefix));
        char text[96];
        std::snprintf(text, sizeof text, "\"%s/%d\":{\"d%d\":%u}", address, prefix, prefix,
                      static_cast<unsigned>(a));
        out.put(text);
      }
    }
  } else if (workload == "wide" || workload == "hosts") {
    // wide: NETWORKS / 2 IPv4 hosts, then as many texts of 0.0.0.0/0 (host bits set) with records
    // of their own, each merged over every host; hosts: the same number of hosts alone, the
    // disjoint case to compare it with.
    const uint64_t hosts = workload == "wide" ? networks / 2 : networks;
    for (uint64_t i = 0; i < networks; ++i) {
      separator(i);
      char text[64];
      const auto low = static_cast<unsigned>(i % hosts);
      std::snprintf(text, sizeof text,
                    i < hosts ? "\"1.%u.%u.%u/32\":{\"a\":%u}" : "\"0.%u.%u.%u/0\":{\"w\":%u}",
                    low >> 16 & 255, low >> 8 & 255, low & 255, static_cast<unsigned>(i));
      out.put(text);
    }
  } else if (workload == "increasing" || workload == "decreasing" || workload == "shuffled") {
    // The same NETWORKS IPv4 /32s, spread over 1.0.0.0 to 223.255.255.255, in increasing,
    // decreasing or random order: what order alone costs.
    const uint64_t first = uint64_t{1} << 24;
    const uint64_t stride = std::max<uint64_t>(1, ((uint64_t{224} << 24) - first) / networks);
    std::vector<uint32_t> hosts(networks);
    for (uint64_t i = 0; i < networks; ++i) {
      hosts[i] = static_cast<uint32_t>(first + i * stride + random.below(stride));
    }
    if (workload == "decreasing") std::reverse(hosts.begin(), hosts.end());
    if (workload == "shuffled") {
      for (uint64_t i = networks; i > 1; --i) std::swap(hosts[i - 1], hosts[random.below(i)]);
    }
    for (uint64_t i = 0; i < networks; ++i) {
      separator(i);
      char text[64];
      const uint32_t host = hosts[i];
      std::snprintf(text, sizeof text, "\"%u.%u.%u.%u/32\":{\"id\":%u}", host >> 24,
                    host >> 16 & 255, host >> 8 & 255, host & 255, host % 1000);
      out.put(text);
    }
  } else if (!floodWorkload(workload, networks, walker, out)) {
    return usage();
  }
  out.put("\n}\n");
  return 0;
}
