// RepeatCache: a hash table of record texts, with loads started ahead of lookups.
#include "mmdb_writer/repeat_cache.h"

namespace mmdb_writer {

RepeatCache::RepeatCache(mmdb::ValueStore* values) : values_(values) {}

RepeatCache::~RepeatCache() {
  releaseHeld();
}

void RepeatCache::releaseHeld() {
  if (values_ == nullptr) return;
  slots_.forEach([this](const Slot& slot) { mmdb::release(*values_, slot.value); });
}

uint64_t RepeatCache::textHash(const json::Value& record) {
  const std::string_view text = record.text();
  return common::tableHash(text);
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
  __builtin_prefetch(slots_.home(hash));
  ++announced_;
}

// Starts loading the earlier text that the lookup of an announced record will compare with; by
// now its slot has arrived.
void RepeatCache::prefetchText(size_t index) const {
  const uint64_t hash = ring_[index % kRing];
  const std::string_view text = upcoming_[index].value.text();
  const Slot& slot = *slots_.home(hash);
  if (slots_.isFree(slot) || slot.sizeAndTag != sizeAndTagOf(text.size(), hash)) return;
  // A hit retains the value at once.
  if (values_ != nullptr) mmdb::prefetchReferences(*values_, slot.value);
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
  const Slot* slot = slots_.find(hash, [&](const Slot& candidate) {
    return candidate.sizeAndTag == sizeAndTag && textOf(candidate) == text;
  });
  if (slots_.isFree(*slot)) return std::nullopt;
  ++hits_;
  return slot->value;
}

void RepeatCache::remember(const json::Value& record, mmdb::DatabaseValue value) {
  const std::string_view text = record.text();
  if (!enabled_ || text.size() > kMaxSize || text.empty()) return;
  const uint64_t hash = looked_ == record ? lookedHash_ : textHash(record);
  // The trial is long because repeats drawn from a large pool of records are rare at first (after
  // n draws from p distinct records about n * n / 2p have repeated).
  if (slots_.size() == kTrialEntries && hits_ < kTrialEntries / 8) {
    enabled_ = false;
    releaseHeld();
    slots_.clear();
    texts_ = {};
    forgetUpcoming();
    return;
  }
  if (texts_.size() + text.size() > kMaxTextBytes) return;
  // find() missed this record, so the first free slot of its run is where it goes; no text
  // needs comparing on the way.
  Slot* freeSlot = slots_.find(hash, [](const Slot&) { return false; });
  // Offsets count from 1 so that 0 marks a free slot.
  const auto offset = static_cast<uint32_t>(texts_.size() + 1);
  texts_.append(text.data(), text.size());
  // Hashes in the ring stay valid when the table grows; only the slots they point to move, and a
  // late prefetch of the wrong slot costs nothing but time.
  slots_.fill(freeSlot,
              Slot{offset, sizeAndTagOf(text.size(), hash), static_cast<uint32_t>(hash), value},
              hashOf);
  if (values_ != nullptr) mmdb::retain(*values_, value);
}

mmdb::ProbeStatistics RepeatCache::probes() const {
  mmdb::ProbeStatistics statistics;
  slots_.addProbes(hashOf, statistics);
  return statistics;
}

}  // namespace mmdb_writer
