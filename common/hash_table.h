// Internal: the open-addressing hash table of the in-memory indexes, its slots placed by the keyed
// hashes of common/hash.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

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
  template <class HashOf>
  void grow(HashOf&& hashOf) {
    MappedArray<Slot> bigger;  // fresh pages are zero: every slot free
    bigger.resizeForRandomAccess(slots_.size() * 2);
    const size_t mask = bigger.size() - 1;
    for (const Slot& slot : slots_) {
      if (isFree_(slot)) continue;
      size_t index = hashOf(slot) & mask;
      while (!isFree_(bigger[index])) index = (index + 1) & mask;
      bigger[index] = slot;
    }
    slots_ = std::move(bigger);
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
