// Internal: the open-addressing hash table of the in-memory indexes, its slots placed by the keyed
// hashes of common/hash.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/mapped_array.h"
#include "common/probe_statistics.h"

namespace common {

// The keyed hashes that place a table's slots. The tables index what the input chooses (texts,
// value ids that follow the input), so a fixed function would let an input pick keys whose slots
// cluster; under the process's secret key the slots of chosen keys are as good as random.
inline uint64_t tableHash(std::string_view text, uint64_t domain = 0) {
  return hashBytes(text.data(), text.size(), domain);
}
inline uint64_t tableHash(uint64_t word, uint64_t domain = 0) {
  return hashWord(word, domain);
}

// A slot whose bytes are all zero is free: an integer 0, or a struct whose isFree() says so.
template <class Slot>
struct ZeroSlotIsFree {
  bool operator()(const Slot& slot) const {
    if constexpr (std::is_integral_v<Slot>) {
      return slot == 0;
    } else {
      return slot.isFree();
    }
  }
};

// Linear probing over a power-of-two array of slots that the user defines, at most a given share
// full, without tombstones: erasing shifts the slots after it back. The slots are trivially
// copyable and live in a MappedArray, whose fresh pages are zero, so a grown table starts free
// without a pass over it; `IsFree` must therefore find a zero slot free (a stateful `IsFree` may
// find more slots free, as a table whose slots carry a generation does). The table stores no hash:
// the operations that move slots (growth, erasure) and the statistics take `hashOf`, which gives
// the hash of a stored slot, read from the slot or computed again. Every hash must come from
// tableHash (or hashBytes/hashWord); only its low bits choose the home slot.
template <class Slot, class IsFree = ZeroSlotIsFree<Slot>>
class HashTable {
  static_assert(std::is_trivially_copyable_v<Slot>);

 public:
  // `initialSlots` a power of two; the table grows when more than `maxLoadPercent` of it is used.
  explicit HashTable(size_t initialSlots, unsigned maxLoadPercent, IsFree isFree = IsFree())
      : initialSlots_(initialSlots), maxLoadPercent_(maxLoadPercent), isFree_(std::move(isFree)) {
    resize(initialSlots_);
  }

  // The slot of an entry that `same` accepts, or the free slot where one with this hash belongs.
  template <class Same>
  Slot* find(uint64_t hash, Same&& same) {
    const size_t mask = slots_.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask) {
      Slot& slot = slots_[index];
      if (isFree_(slot) || same(slot)) return &slot;
    }
  }
  template <class Same>
  const Slot* find(uint64_t hash, Same&& same) const {
    return const_cast<HashTable*>(this)->find(hash, std::forward<Same>(same));
  }

  // Where the lookups of this hash start, for a prefetch ahead of them.
  const Slot* home(uint64_t hash) const { return &slots_[hash & (slots_.size() - 1)]; }

  bool isFree(const Slot& slot) const { return isFree_(slot); }

  // Fills the free slot that find() returned. Slot pointers are invalid afterwards: the table may
  // have grown.
  template <class HashOf>
  void fill(Slot* freeSlot, const Slot& value, HashOf&& hashOf) {
    *freeSlot = value;
    if (++used_ > mostUsed_) grow(hashOf);
  }

  // Frees a stored slot. The slots after it in its run move back where their probes would reach
  // them, so no tombstone lengthens later probes.
  template <class HashOf>
  void erase(Slot* stored, HashOf&& hashOf) {
    const size_t mask = slots_.size() - 1;
    auto hole = static_cast<size_t>(stored - slots_.data());
    for (size_t index = (hole + 1) & mask; !isFree_(slots_[index]); index = (index + 1) & mask) {
      const size_t home = hashOf(slots_[index]) & mask;
      if (((index - home) & mask) >= ((index - hole) & mask)) {
        slots_[hole] = slots_[index];
        hole = index;
      }
    }
    slots_[hole] = Slot{};
    --used_;
  }

  // Forgets every slot and gives their memory back, down to the initial size.
  void clear() {
    slots_ = MappedArray<Slot>();
    resize(initialSlots_);
    used_ = 0;
  }

  // For a stateful IsFree that now finds every slot free (a new generation): the count follows.
  void forgetAll() { used_ = 0; }

  size_t size() const { return used_; }
  size_t slotCount() const { return slots_.size(); }

  // Calls `visit` with every stored slot.
  template <class Visit>
  void forEach(Visit&& visit) const {
    for (const Slot& slot : slots_) {
      if (!isFree_(slot)) visit(slot);
    }
  }

  // Adds the probe length of every stored slot: one more than its distance from its home slot.
  template <class HashOf>
  void addProbes(HashOf&& hashOf, ProbeStatistics& statistics) const {
    const size_t mask = slots_.size() - 1;
    for (size_t index = 0; index < slots_.size(); ++index) {
      if (isFree_(slots_[index])) continue;
      statistics.add(((index - hashOf(slots_[index])) & mask) + 1);
    }
  }

 private:
  // Doubles the table where it is: the mapping grows, so only the new half is fresh memory (a copy
  // into a new table would fault in twice the table's size again, and hold three halves at once),
  // and the slots move within it. An entry's new home is its old home or the slot a half further.
  // The old slots are taken in the order of their runs, from just after a free slot, and each entry
  // goes to the first free slot from its new home. That is at most its old slot, or at most a half
  // beyond it: the slots before are those of entries already moved, which stay, and a probe never
  // reaches a slot still to be moved.
  template <class HashOf>
  void grow(HashOf&& hashOf) {
    const size_t oldCount = slots_.size();
    slots_.resizeForRandomAccess(oldCount * 2);  // the new half is fresh pages: zero, free
    const size_t mask = slots_.size() - 1;
    const auto place = [&](const Slot& slot) {
      size_t index = hashOf(slot) & mask;
      while (!isFree_(slots_[index])) index = (index + 1) & mask;
      slots_[index] = slot;
    };
    size_t start = 0;  // a free old slot
    while (start < oldCount && !isFree_(slots_[start])) ++start;
    if (start == oldCount) {
      // Full, as at a load limit near 100%: no run has a beginning to start from.
      const std::vector<Slot> entries(slots_.begin(),
                                      slots_.begin() + static_cast<std::ptrdiff_t>(oldCount));
      std::fill(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(oldCount), Slot{});
      for (const Slot& slot : entries) place(slot);
    } else {
      for (size_t step = 1; step < oldCount; ++step) {
        const size_t index = (start + step) & (oldCount - 1);
        if (isFree_(slots_[index])) continue;
        const Slot slot = slots_[index];
        slots_[index] = Slot{};
        place(slot);
      }
    }
    mostUsed_ = mostUsedIn(slots_.size());
  }

  // The most slots of a table of `slotCount` that may be used: grow when more than
  // maxLoadPercent_ of them are, computed once per size so that filling a slot only compares.
  size_t mostUsedIn(size_t slotCount) const { return slotCount * maxLoadPercent_ / 100; }
  void resize(size_t slotCount) {
    slots_.resizeForRandomAccess(slotCount);
    mostUsed_ = mostUsedIn(slotCount);
  }

  MappedArray<Slot> slots_;
  size_t used_ = 0;
  size_t mostUsed_ = 0;
  size_t initialSlots_;
  unsigned maxLoadPercent_;
  [[no_unique_address]] IsFree isFree_;
};

}  // namespace common
