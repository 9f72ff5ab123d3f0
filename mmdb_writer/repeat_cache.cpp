// RepeatCache: an open-addressing table of record texts, with loads started ahead of lookups.
#include "mmdb_writer/repeat_cache.h"

#include "common/hash.h"

namespace mmdb_writer {

RepeatCache::RepeatCache(mmdb::ValueStore* values) : values_(values) {
  slots_.resize(kInitialSlots);
}

RepeatCache::~RepeatCache() {
  releaseHeld();
}

void RepeatCache::releaseHeld() {
  if (values_ == nullptr) return;
  for (const Slot& slot : slots_) {
    if (slot.text != 0) mmdb::release(*values_, slot.value);
  }
}

uint64_t RepeatCache::textHash(const json::Value& record) {
  const std::string_view text = record.text();
  return common::hashBytes(text.data(), text.size());
}

void RepeatCache::upcoming(std::span<const json::Member> members,
                           std::span<const uint64_t> hashes) {
  upcoming_ = members;
  upcomingHashes_ = hashes;
  next_ = 0;
  announced_ = 0;
  if (!enabled_) return;
  while (announced_ < members.size() && announced_ < kSlotDistance) announce(announced_);
}

void RepeatCache::forgetUpcoming() {
  upcoming_ = {};
  upcomingHashes_ = {};
  next_ = 0;
  announced_ = 0;
  looked_.reset();
}

// Hashes an upcoming record and starts loading the slot where its lookup begins.
void RepeatCache::announce(size_t index) {
  const uint64_t hash =
      upcomingHashes_.empty() ? textHash(upcoming_[index].value) : upcomingHashes_[index];
  ring_[index % kRing] = hash;
  __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  ++announced_;
}

// Starts loading the earlier text that the lookup of an announced record will compare with; by
// now its slot has arrived.
void RepeatCache::prefetchText(size_t index) const {
  const uint64_t hash = ring_[index % kRing];
  const std::string_view text = upcoming_[index].value.text();
  const Slot& slot = slots_[hash & (slots_.size() - 1)];
  if (slot.text == 0 || slot.sizeAndTag != sizeAndTagOf(text.size(), hash)) return;
  const char* held = textOf(slot).data();
  for (size_t at = 0; at < text.size(); at += 64) __builtin_prefetch(held + at);
  __builtin_prefetch(held + text.size() - 1);
}

std::optional<mmdb::DatabaseValue> RepeatCache::find(const json::Value& record) {
  looked_.reset();
  if (!enabled_) return std::nullopt;
  // Records the caller skipped are passed over; a record that is not among the upcoming ones
  // ends the look-ahead until the next batch.
  while (next_ < upcoming_.size() && !(upcoming_[next_].value == record)) ++next_;
  uint64_t hash;
  if (next_ < upcoming_.size()) {
    if (announced_ < next_) announced_ = next_;
    if (announced_ == next_) announce(announced_);
    hash = ring_[next_ % kRing];
    ++next_;
    if (announced_ < upcoming_.size()) announce(announced_);
    if (next_ + kTextDistance < announced_) prefetchText(next_ + kTextDistance);
  } else {
    hash = textHash(record);
  }
  looked_ = record;
  lookedHash_ = hash;

  const std::string_view text = record.text();
  if (text.size() > kMaxSize) return std::nullopt;
  const uint32_t sizeAndTag = sizeAndTagOf(text.size(), hash);
  const size_t mask = slots_.size() - 1;
  for (size_t index = hash & mask;; index = (index + 1) & mask) {
    const Slot& slot = slots_[index];
    if (slot.text == 0) return std::nullopt;
    if (slot.sizeAndTag == sizeAndTag && textOf(slot) == text) {
      ++hits_;
      return slot.value;
    }
  }
}

void RepeatCache::remember(const json::Value& record, mmdb::DatabaseValue value) {
  const std::string_view text = record.text();
  if (!enabled_ || text.size() > kMaxSize || text.empty()) return;
  const uint64_t hash = looked_ == record ? lookedHash_ : textHash(record);
  // The trial is long because repeats drawn from a large pool of records are rare at first (after
  // n draws from p distinct records about n * n / 2p have repeated).
  if (used_ == kTrialEntries && hits_ < kTrialEntries / 8) {
    enabled_ = false;
    releaseHeld();
    slots_ = {};
    texts_ = {};
    forgetUpcoming();
    return;
  }
  if (texts_.size() + text.size() > kMaxTextBytes) return;
  if ((used_ + 1) * 2 > slots_.size()) grow();
  // Offsets count from 1 so that 0 marks a free slot.
  const auto offset = static_cast<uint32_t>(texts_.size() + 1);
  texts_.append(text.data(), text.size());
  place(Slot{offset, sizeAndTagOf(text.size(), hash), static_cast<uint32_t>(hash), value});
  if (values_ != nullptr) mmdb::retain(*values_, value);
  ++used_;
}

mmdb::ProbeStatistics RepeatCache::probes() const {
  mmdb::ProbeStatistics statistics;
  const size_t mask = slots_.size() - 1;
  for (size_t index = 0; index < slots_.size(); ++index) {
    const Slot& slot = slots_[index];
    if (slot.text == 0) continue;
    statistics.add(((index - slot.hash) & mask) + 1);
  }
  return statistics;
}

void RepeatCache::place(const Slot& slot) {
  const size_t mask = slots_.size() - 1;
  size_t index = slot.hash & mask;
  while (slots_[index].text != 0) index = (index + 1) & mask;
  slots_[index] = slot;
}

void RepeatCache::grow() {
  common::MappedArray<Slot> old = std::move(slots_);
  slots_ = common::MappedArray<Slot>();
  slots_.resizeForRandomAccess(old.size() * 2);  // fresh pages are zero: every slot free
  for (const Slot& slot : old) {
    if (slot.text != 0) place(slot);
  }
  // Hashes in the ring stay valid; only the slots they point to moved, and a late prefetch of the
  // wrong slot costs nothing but time.
}

}  // namespace mmdb_writer
