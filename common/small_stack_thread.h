// A thread with a small stack, for workers whose calls never go deep.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace common {

// Like std::thread, but with a stack of the given size rather than the default (RLIMIT_STACK,
// often 8 MB): every thread's stack counts in full against an address-space limit.
class SmallStackThread {
 public:
  SmallStackThread() = default;
  SmallStackThread(SmallStackThread&&) = default;
  SmallStackThread& operator=(SmallStackThread&&) = default;

  // Starts `work` on a new thread; false when none could be started. `work` must not throw.
  bool start(std::function<void()> work, size_t stackBytes);
  // Waits until the started work returns.
  void join();

 private:
  std::unique_ptr<std::function<void()>> work_;  // at a fixed address while the thread runs
  pthread_t thread_{};
};

}  // namespace common
