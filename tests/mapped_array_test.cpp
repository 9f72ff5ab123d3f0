// Tests of the mapped arrays: contents through growth and shrinking, and, under AddressSanitizer,
// that every access past the size is reported even where the mapping goes on.
#include "common/mapped_array.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace common {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoisoned = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPoisoned = true;
#else
constexpr bool kPoisoned = false;
#endif
#else
constexpr bool kPoisoned = false;
#endif

// Only AddressSanitizer marks the unused capacity, so only its build can show that touching it is
// reported; elsewhere those tests say where they run.
constexpr char kNeedsAddressSanitizer[] =
    "needs an AddressSanitizer build, the only one that marks the unused capacity: "
    "cmake --preset sanitize && cmake --build --preset sanitize && ctest --preset sanitize";

// Element i of a filled array holds this value; a 3-byte element size keeps the ends of the
// elements off the sanitizer's 8-byte granules.
struct Triple {
  uint8_t bytes[3];
};
Triple tripleOf(size_t index) {
  return {{static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0x5A}};
}

void fill(MappedArray<Triple>& array, size_t count) {
  for (size_t i = array.size(); i < count; ++i) array.pushBack(tripleOf(i));
}

struct Case {
  std::string name;
  std::function<void(MappedArray<Triple>&)> make;
  size_t size;  // what `make` leaves; elements below it hold tripleOf(i)
};

std::vector<Case> cases() {
  constexpr size_t kBeyondFirstMapping = 100000;  // past the 64 KiB of the first mapping: moved
  return {
      {"one pushed", [](MappedArray<Triple>& a) { fill(a, 1); }, 1},
      {"grown by pushing", [](MappedArray<Triple>& a) { fill(a, kBeyondFirstMapping); },
       kBeyondFirstMapping},
      {"grown by appending",
       [](MappedArray<Triple>& a) {
         fill(a, 10);
         std::vector<Triple> more;
         for (size_t i = 10; i < kBeyondFirstMapping; ++i) more.push_back(tripleOf(i));
         a.append(more.data(), more.size());
       },
       kBeyondFirstMapping},
      {"popped",
       [](MappedArray<Triple>& a) {
         fill(a, 5);
         a.popBack();
       },
       4},
      {"cleared",
       [](MappedArray<Triple>& a) {
         fill(a, 5);
         a.clear();
       },
       0},
      {"resized down",
       [](MappedArray<Triple>& a) {
         fill(a, 500);
         a.resize(7);
       },
       7},
      {"resized up and down",
       [](MappedArray<Triple>& a) {
         fill(a, 3);
         a.resize(kBeyondFirstMapping);
         a.resize(3);
       },
       3},
      {"reserved", [](MappedArray<Triple>& a) { a.reserve(1000); }, 0},
      {"reserved exactly", [](MappedArray<Triple>& a) { a.reserveExactly(1000); }, 0},
      {"shrunk",
       [](MappedArray<Triple>& a) {
         fill(a, kBeyondFirstMapping);
         a.shrinkTo(2000);
       },
       2000},
      {"moved",
       [](MappedArray<Triple>& a) {
         MappedArray<Triple> other;
         fill(other, 9);
         a = std::move(other);
       },
       9},
      {"faulted in across its end, off page boundaries",
       [](MappedArray<Triple>& a) {
         a.reserveExactly(50000);
         fill(a, 30000);
         faultInWritable(a.data() + 1, (a.capacity() - 1) * sizeof(Triple));
         fill(a, 50000);
       },
       50000},
      {"mapped where a poisoned one was",
       [](MappedArray<Triple>& a) {
         { MappedArray<Triple>().reserveExactly(30000); }
         a.reserveExactly(30000);
         fill(a, 30000);
       },
       30000},
  };
}

TEST(MappedArrayTest, KeepsElementsThroughEveryChange) {
  for (const Case& test : cases()) {
    SCOPED_TRACE(test.name);
    MappedArray<Triple> array;
    test.make(array);
    ASSERT_EQ(array.size(), test.size);
    ASSERT_GE(array.capacity(), array.size());
    // Every element in the size can be read (and, under the sanitizer, is not poisoned).
    size_t wrong = 0;
    for (size_t i = 0; i < array.size(); ++i) {
      const Triple want = tripleOf(i);
      for (int b = 0; b < 3; ++b) wrong += array[i].bytes[b] != want.bytes[b];
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(MappedArrayDeathTest, ReportsAnAccessPastTheSizeWithinTheCapacity) {
  if (!kPoisoned) GTEST_SKIP() << kNeedsAddressSanitizer;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& test : cases()) {
    SCOPED_TRACE(test.name);
    MappedArray<Triple> array;
    test.make(array);
    ASSERT_LT(array.size(), array.capacity());
    const auto* bytes = reinterpret_cast<const volatile uint8_t*>(array.data());
    const size_t end = array.size() * sizeof(Triple);
    // The first byte past the last element, and the last byte of the mapping.
    EXPECT_DEATH((void)bytes[end], "use-after-poison");
    EXPECT_DEATH((void)bytes[array.capacity() * sizeof(Triple) - 1], "use-after-poison");
    if (end != 0) (void)bytes[end - 1];
  }
}

// Reads into the free room must say so first, as the JSON reader does.
TEST(MappedArrayDeathTest, ReportsAWriteIntoTheCapacity) {
  if (!kPoisoned) GTEST_SKIP() << kNeedsAddressSanitizer;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MappedArray<char> buffer;
  buffer.reserve(4096);
  EXPECT_DEATH(buffer.data()[100] = 'x', "use-after-poison");
  buffer.resize(buffer.capacity());
  buffer.data()[100] = 'x';
  EXPECT_EQ(buffer[100], 'x');
}

}  // namespace
}  // namespace common
