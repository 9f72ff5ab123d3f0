// Tests of the open-addressing table: lookups after erasures in runs that wrap around the end,
// growth at the load limit, and slots that a stateful free test frees all at once.
#include "common/hash_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace common {
namespace {

// The hash is chosen by the test and kept in the slot, so that runs collide where the test wants.
struct TestSlot {
  uint64_t hash;
  uint32_t key;  // 0 marks a free slot
  bool isFree() const { return key == 0; }
};

uint64_t storedHash(const TestSlot& slot) {
  return slot.hash;
}

struct SameKey {
  uint32_t key;
  bool operator()(const TestSlot& slot) const { return slot.key == key; }
};

// Random insertions and erasures with hashes crowded into a few home slots near the table's end,
// checked against a map after every step: each stored key is found, each erased one is not.
TEST(HashTableTest, ErasuresKeepEveryRunReachableAcrossTheEnd) {
  for (const uint64_t homes : {uint64_t{1}, uint64_t{3}, uint64_t{6}}) {
    SCOPED_TRACE(homes);
    HashTable<TestSlot> table(16, 70);
    std::map<uint32_t, uint64_t> expected;
    std::mt19937 random(static_cast<uint32_t>(homes));
    for (int step = 0; step < 400; ++step) {
      const auto key = static_cast<uint32_t>(1 + random() % 24);
      // Low bits all ones but a few: homes in the last slots at every size, so runs wrap.
      const uint64_t hash = ((uint64_t{1} << 20) - 1 - key % homes) | uint64_t{key} << 40;
      TestSlot* slot = table.find(hash, SameKey{key});
      if (table.isFree(*slot)) {
        table.fill(slot, TestSlot{hash, key}, storedHash);
        expected[key] = hash;
      } else {
        table.erase(slot, storedHash);
        expected.erase(key);
      }
      ASSERT_EQ(table.size(), expected.size());
      for (uint32_t probe = 1; probe <= 24; ++probe) {
        const uint64_t probeHash = ((uint64_t{1} << 20) - 1 - probe % homes) | uint64_t{probe}
                                                                                   << 40;
        const TestSlot* found = table.find(probeHash, SameKey{probe});
        ASSERT_EQ(table.isFree(*found), expected.count(probe) == 0) << probe;
      }
    }
    size_t visited = 0;
    table.forEach([&](const TestSlot& slot) {
      ++visited;
      EXPECT_EQ(expected.at(slot.key), slot.hash);
    });
    EXPECT_EQ(visited, expected.size());
    ProbeStatistics probes;
    table.addProbes(storedHash, probes);
    EXPECT_EQ(probes.entries, expected.size());
  }
}

// The table doubles exactly when a fill makes more than the given share of its slots used, at
// every size and again from the initial size after clear(); every key stays found. The slots are
// integers, zero free, as tables of indices use them.
TEST(HashTableTest, GrowsWhenAFillPassesTheLoadLimit) {
  struct Case {
    size_t initialSlots;
    unsigned maxLoadPercent;
  };
  for (const Case c : {Case{16, 70}, Case{8, 50}, Case{1024, 67}, Case{4, 99}, Case{2, 50}}) {
    SCOPED_TRACE(testing::Message() << c.initialSlots << " slots, " << c.maxLoadPercent << "%");
    HashTable<uint64_t> table(c.initialSlots, c.maxLoadPercent);
    const auto hashOf = [](uint64_t key) { return tableHash(key); };
    const auto same = [](uint64_t key) { return [key](uint64_t slot) { return slot == key; }; };
    for (int round = 0; round < 2; ++round) {
      const uint64_t keys = c.initialSlots * 8;
      for (uint64_t key = 1; key <= keys; ++key) {
        const size_t slotsBefore = table.slotCount();
        table.fill(table.find(tableHash(key), same(key)), key, hashOf);
        const bool over = key * 100 > slotsBefore * c.maxLoadPercent;
        ASSERT_EQ(table.slotCount(), over ? slotsBefore * 2 : slotsBefore) << key;
      }
      EXPECT_EQ(table.size(), keys);
      for (uint64_t key = 1; key <= keys; ++key) {
        ASSERT_FALSE(table.isFree(*table.find(tableHash(key), same(key)))) << key;
      }
      table.clear();
      EXPECT_EQ(table.size(), 0u);
      EXPECT_EQ(table.slotCount(), c.initialSlots);
    }
  }
}

// Growth moves the slots within the table. Runs that wrap around the end, from hashes crowded at
// both ends of the table at every size or from random ones at a high load limit, make probes reach
// the old slots before the first free one while those are still to be moved. Every key stays found
// after every fill, with and without slots of an older generation left among the free ones.
TEST(HashTableTest, GrowthInPlaceKeepsEveryKeyFound) {
  struct GenerationSlot {
    uint64_t hash;
    uint32_t key;  // 0 for a slot never used
    uint32_t generation;
  };
  struct OfOlderGeneration {
    const uint32_t* current;
    bool operator()(const GenerationSlot& slot) const {
      return slot.key == 0 || slot.generation != *current;
    }
  };
  const auto hashOf = [](const GenerationSlot& slot) { return slot.hash; };
  for (const bool crowded : {true, false}) {
    for (const unsigned load : {50u, 90u, 99u}) {
      for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(testing::Message()
                     << (crowded ? "crowded" : "random") << ", " << load << "%, seed " << seed);
        std::mt19937 random(seed);
        uint32_t generation = 1;
        HashTable<GenerationSlot, OfOlderGeneration> table(4, load, OfOlderGeneration{&generation});
        for (int round = 0; round < 2; ++round) {
          std::map<uint32_t, uint64_t> stored;
          for (uint32_t key = 1; key <= 300; ++key) {
            // Low bits all ones, or all zeros, but for a few: homes at the end or the start.
            const uint64_t near = random() % 4;
            const uint64_t low = !crowded ? random() : random() % 2 == 0 ? ~near : near;
            const uint64_t hash = (low & ((uint64_t{1} << 32) - 1)) | uint64_t{key} << 40;
            const auto same = [key](const GenerationSlot& slot) { return slot.key == key; };
            GenerationSlot* slot = table.find(hash, same);
            ASSERT_TRUE(table.isFree(*slot));
            table.fill(slot, GenerationSlot{hash, key, generation}, hashOf);
            stored[key] = hash;
            for (const auto& [storedKey, keyHash] : stored) {
              const uint32_t wanted = storedKey;  // a lambda cannot capture a structured binding
              const auto sameStored = [wanted](const GenerationSlot& s) { return s.key == wanted; };
              ASSERT_FALSE(table.isFree(*table.find(keyHash, sameStored))) << storedKey;
            }
          }
          EXPECT_EQ(table.size(), stored.size());
          ++generation;
          table.forgetAll();
        }
      }
    }
  }
}

// Slots of an older generation are free to the table: forgetting all costs nothing, and they are
// neither found nor kept by growth.
TEST(HashTableTest, AStatefulFreeTestForgetsEveryEntryAtOnce) {
  struct GenerationSlot {
    uint32_t key;
    uint32_t generation;
  };
  struct OfOlderGeneration {
    const uint32_t* current;
    bool operator()(const GenerationSlot& slot) const { return slot.generation != *current; }
  };
  uint32_t generation = 1;
  HashTable<GenerationSlot, OfOlderGeneration> table(8, 50, OfOlderGeneration{&generation});
  auto hashOf = [](const GenerationSlot& slot) { return tableHash(slot.key); };
  auto same = [](uint32_t key) {
    return [key](const GenerationSlot& slot) { return slot.key == key; };
  };
  for (uint32_t key = 1; key <= 20; ++key) {
    table.fill(table.find(tableHash(key), same(key)), GenerationSlot{key, generation}, hashOf);
  }
  EXPECT_GE(table.slotCount(), 40u);
  for (uint32_t key = 1; key <= 20; ++key)
    EXPECT_FALSE(table.isFree(*table.find(tableHash(key), same(key))));
  ++generation;
  table.forgetAll();
  EXPECT_EQ(table.size(), 0u);
  for (uint32_t key = 1; key <= 20; ++key)
    EXPECT_TRUE(table.isFree(*table.find(tableHash(key), same(key))));
  for (uint32_t key = 21; key <= 60; ++key) {
    table.fill(table.find(tableHash(key), same(key)), GenerationSlot{key, generation}, hashOf);
  }
  size_t visited = 0;
  table.forEach([&](const GenerationSlot& slot) {
    ++visited;
    EXPECT_GT(slot.key, 20u);
  });
  EXPECT_EQ(visited, 40u);
}

}  // namespace
}  // namespace common
