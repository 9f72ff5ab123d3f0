// Internal: the pages of a mapping faulted in ahead of its writer by other threads, a step at a
// time, each step taken by one of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/mapped_array.h"

namespace common {

// How far the pages of one range are faulted in, as an address. A thread that works from the
// bounds of an older range (still mapped, as it must be while the thread may use it) then takes no
// step in a newer one: the frontier lies within the range until its last step is taken, and then
// in no range at all (not at its end, which may be where the next mapping begins), and mappings
// that are alive do not overlap.
class FaultInFrontier {
 public:
  static constexpr size_t kStep = size_t{2} << 20;  // a huge page

  // Before the range from `begin` is made known to the threads that fault it in: none of its
  // pages is faulted in yet.
  void restartAt(const void* begin) { frontier_.store(address(begin), std::memory_order_relaxed); }

  // Faults in whole steps of [begin, end) from the frontier while it lies below `wanted`.
  void advance(const void* begin, const void* wanted, const void* end) {
    uintptr_t faulted = frontier_.load(std::memory_order_relaxed);
    while (faulted >= address(begin) && faulted < address(wanted) && faulted < address(end)) {
      const uintptr_t next = std::min(faulted + kStep, address(end));
      // One thread takes each step; the others go on to the next.
      if (!frontier_.compare_exchange_weak(faulted, next == address(end) ? kDone : next,
                                           std::memory_order_relaxed)) {
        continue;
      }
      faultInWritable(reinterpret_cast<const void*>(faulted), next - faulted);
      faulted = next;
    }
  }

  // By the writer, about to use all of [begin, end): faults in what no step has taken yet.
  void finish(const void* begin, const void* end) {
    const uintptr_t faulted = frontier_.exchange(kDone, std::memory_order_relaxed);
    if (faulted >= address(begin) && faulted < address(end)) {
      faultInWritable(reinterpret_cast<const void*>(faulted), address(end) - faulted);
    }
  }

 private:
  static uintptr_t address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
  static constexpr uintptr_t kDone = UINTPTR_MAX;  // within no mapping

  std::atomic<uintptr_t> frontier_{kDone};
};

}  // namespace common
