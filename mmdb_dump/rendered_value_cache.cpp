// The cache of rendered values: linear probing over a power-of-two index, texts in one string.
#include "mmdb_dump/rendered_value_cache.h"

#include <algorithm>

namespace mmdb_dump {
namespace {

unsigned slotBits(size_t dataSize) {
  unsigned bits = 8;
  while (bits < 17 && (size_t{1} << bits) * 64 < dataSize) ++bits;
  return bits;
}

}  // namespace

RenderedValueCache::RenderedValueCache(size_t arenaBudget, size_t dataSize)
    : slots_(size_t{1} << slotBits(dataSize)),
      mask_(static_cast<uint32_t>(slots_.size() - 1)),
      shift_(32 - slotBits(dataSize)),
      arenaBudget_(arenaBudget) {}

const CachedValue* RenderedValueCache::find(uint32_t offset) const {
  for (uint32_t slot = home(offset);; slot = (slot + 1) & mask_) {
    const Slot& s = slots_[slot];
    if (s.value.text.empty()) return nullptr;
    if (s.offset == offset) return &s.value;
  }
}

void RenderedValueCache::insert(uint32_t offset, const CachedValue& value) {
  const std::string_view text = value.text;
  if (text.empty() || text.size() > arenaBudget_ / 4) return;
  if (used_ + 1 > slots_.size() * 3 / 4 || arena_.size() + text.size() > arenaBudget_) clear();
  uint32_t slot = home(offset);
  while (!slots_[slot].value.text.empty()) slot = (slot + 1) & mask_;
  const size_t start = arena_.size();
  // The arena never grows past its budget, so the views into it stay valid until clear().
  if (arena_.capacity() < arenaBudget_) arena_.reserve(arenaBudget_);
  arena_.append(text);
  slots_[slot] = Slot{offset, CachedValue{std::string_view(arena_).substr(start, text.size()),
                                          value.items, value.height, value.bytes}};
  ++used_;
}

void RenderedValueCache::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  arena_.clear();
  used_ = 0;
}

}  // namespace mmdb_dump
