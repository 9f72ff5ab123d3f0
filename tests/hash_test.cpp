// Keyed hashing: known answers, inputs that collided under the old hashes spread over every table,
// and output that does not depend on the key.
#include "common/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/hash_testing.h"
#include "json/document.h"
#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "mmdb/value_store_internal.h"
#include "mmdb_writer/record_conversion.h"
#include "old_hash_collisions.h"
#include "test_support.h"

namespace {

constexpr common::HashKey kCountingKey{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL};

TEST(Hash, MatchesTheReferenceSipHash) {
  // SipHash-2-4 of the bytes 0, 1, ..., n-1 under the key 0..15, from the reference
  // implementation: every tail length and a long message.
  const uint64_t expected24[] = {
      0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
      0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
      0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
      0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
  };
  unsigned char message[64];
  for (int i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
  for (size_t size = 0; size < std::size(expected24); ++size) {
    EXPECT_EQ((common::detail::sipHash<2, 4>(kCountingKey, message, size, 0)), expected24[size])
        << size;
  }
  EXPECT_EQ((common::detail::sipHash<2, 4>(kCountingKey, message, 63, 0)), 0x958a324ceb064572ULL);
  // SipHash-1-3, the rounds the tables use, under the zero key.
  const common::HashKey zero{0, 0};
  EXPECT_EQ((common::detail::sipHash<1, 3>(zero, message, 0, 0)), 0xd1fba762150c532cULL);
  EXPECT_EQ((common::detail::sipHash<1, 3>(zero, message, 1, 0)), 0x68a914128e01e473ULL);
}

TEST(Hash, ForcedSeedsDecideTheHashes) {
  const std::string text = "autonomous_system_number";
  common::forceHashSeed(1);
  const uint64_t first = common::hashBytes(text.data(), text.size());
  const uint64_t firstWord = common::hashWord(42, 7);
  uint64_t bytes = 42;
  EXPECT_EQ(firstWord, common::hashBytes(&bytes, sizeof bytes, 7));
  EXPECT_NE(first, common::hashBytes(text.data(), text.size(), 1));  // the domain counts
  common::forceHashSeed(2);
  EXPECT_NE(first, common::hashBytes(text.data(), text.size()));
  EXPECT_NE(firstWord, common::hashWord(42, 7));
  common::forceHashSeed(1);
  EXPECT_EQ(first, common::hashBytes(text.data(), text.size()));
  EXPECT_EQ(firstWord, common::hashWord(42, 7));
}

// The largest number of keys that share the low `bits` bits of their hashes, and likewise for the
// high bits (the reader's table places by the low 40 bits; tags come from the top).
size_t fullestBucket(const std::vector<uint64_t>& hashes, unsigned bits) {
  std::vector<size_t> low(size_t{1} << bits), high(size_t{1} << bits);
  size_t fullest = 0;
  for (uint64_t hash : hashes) {
    fullest = std::max(fullest, ++low[hash & ((uint64_t{1} << bits) - 1)]);
    fullest = std::max(fullest, ++high[hash >> (64 - bits)]);
  }
  return fullest;
}

constexpr size_t kCollisions = 10000;

// Patterns of colliding texts for the short-key hash and for the long-text hash: within one
// block, and in the last of two blocks behind a common first one.
const std::vector<std::string>& collisionPatterns() {
  static const std::vector<std::string> patterns = {
      "????????????????",
      "{\"name\": \"xxxxxx????????????????\", \"more\": \"text\"}",
      std::string(264, 'p') + "????????????????" + std::string(21, 'q'),
  };
  return patterns;
}

// Texts that share one old hash get distinct new hashes, spread over the buckets.
void expectSpread(const std::vector<std::string>& texts, uint64_t seed) {
  ASSERT_EQ(texts.size(), kCollisions);
  ASSERT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), kCollisions);
  std::set<uint64_t> oldHashes;
  std::vector<uint64_t> hashes;
  for (const std::string& text : texts) {
    oldHashes.insert(old_hash::hashBytes(text.data(), text.size(), seed));
    hashes.push_back(common::hashBytes(text.data(), text.size(), seed));
  }
  EXPECT_EQ(oldHashes.size(), 1u);
  EXPECT_EQ(std::set<uint64_t>(hashes.begin(), hashes.end()).size(), kCollisions);
  // 10,000 keys in 2^14 buckets: about 0.6 a bucket, more than 12 in one has odds below 1e-12.
  EXPECT_LE(fullestBucket(hashes, 14), 12u) << texts.front().size() << " bytes, seed " << seed;
}

TEST(Hash, TextsThatCollidedUnderTheOldHashSpreadOut) {
  for (const std::string& pattern : collisionPatterns()) {
    for (const uint64_t seed : {old_hash::kPlainSeed, old_hash::kStoreStringSeed}) {
      expectSpread(old_hash::collidingTexts(pattern, kCollisions, seed), seed);
    }
  }
  std::vector<uint64_t> words;
  for (uint64_t number : old_hash::collidingUint64s(kCollisions, 7)) {
    words.push_back(common::hashWord(number, 7));
  }
  EXPECT_LE(fullestBucket(words, 14), 12u);
}

// Long texts go through a sum of products of key-shifted word pairs before SipHash. Texts that
// such a sum maps together when the construction around it is careless (trailing zeros, swapped
// words or blocks, a block repeated, the block boundary) must still differ, under any key.
TEST(Hash, LongTextsThatNaiveSumsConfuseDiffer) {
  const std::string block(256, 'b');
  std::string other(256, 'c');
  std::string words(64, 'w');
  std::string swapped = words;
  for (size_t i = 0; i < 8; ++i) std::swap(swapped[i], swapped[8 + i]);
  words[3] = 'x';
  swapped[11] = 'x';
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {std::string(40, 'a'), std::string(40, 'a') + '\0'},
      {std::string(48, 'a'), std::string(48, 'a') + std::string(8, '\0')},
      {block, block + std::string(16, '\0')},
      {block + other, other + block},
      {block, block + block},
      {words, swapped},
      {std::string(32, '\0'), std::string(33, '\0')},
      {std::string(31, 'a'), std::string(32, 'a')},
      {block + "tail", block.substr(4) + "tail"},
  };
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    common::forceHashSeed(seed);
    for (const auto& [first, second] : pairs) {
      EXPECT_NE(common::hashBytes(first.data(), first.size()),
                common::hashBytes(second.data(), second.size()))
          << first.size() << " and " << second.size() << " bytes, seed " << seed;
    }
  }
}

// Every byte of a text counts, wherever the text lies in memory, at sizes around the word, pair
// and block steps of both hashes.
TEST(Hash, EveryByteCountsAtAnyAlignment) {
  common::forceHashSeed(5);
  std::string storage(1200, '\0');
  for (const size_t size :
       {1, 7, 8, 9, 15, 16, 31, 32, 33, 40, 47, 48, 49, 255, 256, 257, 263, 271, 272, 513, 600}) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + (i * 7) % 50);
    const uint64_t hash = common::hashBytes(text.data(), size);
    for (size_t offset = 1; offset < 8; ++offset) {
      storage.replace(offset, size, text);
      EXPECT_EQ(common::hashBytes(storage.data() + offset, size), hash) << size << " at " << offset;
    }
    std::set<uint64_t> changed = {hash};
    for (size_t i = 0; i < size; ++i) {
      std::string flipped = text;
      flipped[i] = static_cast<char>(flipped[i] ^ 0x40);
      changed.insert(common::hashBytes(flipped.data(), size));
    }
    EXPECT_EQ(changed.size(), size + 1) << size;
  }
}

// Linear probing at most 70% full averages about two probes a lookup and keeps the longest in the
// tens; a flood of one hash would average thousands.
void expectShortProbes(const mmdb::ProbeStatistics& probes, size_t atLeast) {
  EXPECT_GE(probes.entries, atLeast);
  EXPECT_LT(probes.mean(), 4.0);
  EXPECT_LT(probes.longest, 300u);
}

TEST(Hash, ValueStoreLookupsStayShortForOldCollisions) {
  const std::vector<std::string> texts =
      old_hash::collidingTexts("????????????????", kCollisions, old_hash::kStoreStringSeed);
  {
    mmdb::ValueStore values;
    for (const std::string& text : texts) values.makeString(text);
    expectShortProbes(mmdb::probeStatistics(values), kCollisions);
  }
  {
    // Member names of one record go to the same table, through the converter.
    std::string record = R"({"::/0": {)";
    for (size_t i = 0; i < texts.size(); ++i) record += (i ? ",\"" : "\"") + texts[i] + "\":1";
    record += "}}";
    json::MemorySource source(record);
    json::Result<json::Document> read = json::readDocument(source);
    ASSERT_TRUE(read.ok()) << read.message();
    mmdb::ValueStore values;
    mmdb_writer::RecordConverter converter(values);
    ASSERT_TRUE(converter.toMMDBValue(read.value().member(0).value).ok());
    expectShortProbes(mmdb::probeStatistics(values), kCollisions);
  }
  {
    mmdb::ValueStore values;
    for (uint64_t number : old_hash::collidingUint64s(kCollisions, 7)) values.makeUint64(number);
    expectShortProbes(mmdb::probeStatistics(values), kCollisions);
  }
}

TEST(Hash, RepeatCacheLookupsStayShortForOldCollisions) {
  // A short record, hashed by SipHash alone, and a long one, through the long-text hash.
  const std::string longRecord = R"({"v":")" + std::string(42, 'a') + R"(????????????????"})";
  for (const std::string& pattern : {std::string(R"({"v":"??????????????????"})"), longRecord}) {
    const std::vector<std::string> records =
        old_hash::collidingTexts(pattern, kCollisions, old_hash::kPlainSeed);
    std::string document = "{";
    for (size_t i = 0; i < records.size(); ++i) {
      document += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + records[i];
    }
    document += "}";
    json::MemorySource source(document);
    json::Result<json::Document> read = json::readDocument(source);
    ASSERT_TRUE(read.ok()) << read.message();
    mmdb::ValueStore values;
    mmdb_writer::RecordConverter converter(values);
    for (size_t i = 0; i < read.value().memberCount(); ++i) {
      ASSERT_TRUE(converter.toMMDBValue(read.value().member(i).value).ok());
    }
    expectShortProbes(converter.repeatCacheProbes(), kCollisions);
  }
}

// The files two runs of `input` write under two forced keys, equal apart from the build epoch.
void expectTheSameFileUnderTwoKeys(const std::string& input, uint64_t key, uint64_t otherKey) {
  common::forceHashSeed(key);
  const test_support::RunOutcome first = test_support::runOn(input);
  ASSERT_TRUE(first.status.ok()) << first.status.message();
  common::forceHashSeed(otherKey);
  const test_support::RunOutcome second = test_support::runOn(input);
  ASSERT_TRUE(second.status.ok()) << second.status.message();
  EXPECT_EQ(test_support::withoutBuildEpoch(first.output),
            test_support::withoutBuildEpoch(second.output));
}

TEST(Hash, OutputDoesNotDependOnTheKey) {
  // Tables whose order could leak into the output: many distinct strings and numbers, maps of
  // many members, records that repeat (the repeat cache), repeated top-level and member names,
  // and wide networks merged over narrow ones (the merge cache).
  std::string input = "{";
  for (int i = 0; i < 3000; ++i) {
    const std::string network =
        std::to_string(1 + i / 256) + "." + std::to_string(i % 256) + ".0.0/16";
    input += "\"" + network + "\": {\"name\": \"city " + std::to_string(i) +
             "\", \"n\": " + std::to_string(4294967296ULL * (i + 1) + i) +
             ", \"d\": " + std::to_string(i) +
             ".25, \"shared\": {\"asn\": " + std::to_string(i % 7) + ", \"k" +
             std::to_string(i % 50) + "\": [" + std::to_string(i % 3) +
             ", -0.0, true]}, \"name\": \"town " + std::to_string(i % 11) + "\"},\n";
  }
  for (int i = 0; i < 2000; ++i) {
    input += "\"2001:db8:" + std::to_string(i) + "::/48\": {\"asn\": " + std::to_string(i % 5) +
             ", \"org\": \"Org " + std::to_string(i % 5) + "\"},\n";
  }
  std::string wide = R"({"region": "r", )";
  for (int i = 0; i < 200; ++i)
    wide += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  wide += R"("last": 0})";
  input += "\"1.0.0.0/8\": " + wide + ",\n\"2001:db8::/32\": {\"region\": \"six\"},\n";
  input += "\"1.5.0.0/16\": {\"name\": \"repeated\"},\n\"3.0.0.0/8\": {\"z\": 1}}";

  expectTheSameFileUnderTwoKeys(input, 1, 0xFEEDFACECAFEBEEFULL);

  // The same for inputs made of old collisions, where every table is at its most crowded.
  std::string flood = "{";
  const std::vector<std::string> texts =
      old_hash::collidingTexts("????????????????", 2000, old_hash::kStoreStringSeed);
  for (size_t i = 0; i < texts.size(); ++i) {
    flood += "\"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\": {\"" +
             texts[i] + "\": \"" + texts[(i * 7) % texts.size()] + "\", \"" +
             texts[(i + 1) % texts.size()] + "\": " + std::to_string(i) + "},\n";
  }
  flood += "\"10.0.0.0/8\": {\"wide\": true}}";
  expectTheSameFileUnderTwoKeys(flood, 3, 4);
}

}  // namespace
