// The programs' last words: running out of memory on several threads at once says so once.
#include "common/error_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Threads that run out of memory together, as the reading and the converting threads may: without
// a guard each of them wrote the line before the first ended the process.
TEST(ErrorLineDeathTest, OutOfMemoryOnSeveralThreadsIsSaidOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto runOutTogether = [] {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&ready] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        common::exitOutOfMemory();
      });
    }
    for (std::thread& thread : threads) thread.join();
  };
  for (int run = 0; run < 10; ++run) {
    EXPECT_EXIT(runOutTogether(), testing::ExitedWithCode(1), "^error: out of memory\n$");
  }
}

}  // namespace
