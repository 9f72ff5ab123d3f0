// RepeatCache: a hash table of record texts, with loads started ahead of lookups, which other
// threads may read while it fills.
#include "mmdb_writer/repeat_cache.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/hash_table.h"

namespace mmdb_writer {

RepeatCache::RepeatCache(mmdb::ValueStore* values) : values_(values) {
  slots_.resizeForRandomAccess(kInitialSlots);
  mostUsed_ = kInitialSlots * kMaxLoadPercent / 100;
}

RepeatCache::~RepeatCache() {
  releaseHeld();
}

void RepeatCache::releaseHeld() {
  if (values_ == nullptr) return;
  for (const Slot& slot : slots_) {
    if (!slot.isFree()) mmdb::release(*values_, slot.value);
  }
}

uint64_t RepeatCache::textHash(const json::Value& record) {
  const std::string_view text = record.text();
  return common::tableHash(text);
}

bool RepeatCache::shareLookups(unsigned readers) {
  if (readers == 0 || used_ != 0 || !enabled_ || common::addressSpaceLimited()) return false;
  try {
    texts_.reserveExactly(kMaxTextBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  epochs_ = std::make_unique<std::atomic<uint64_t>[]>(readers);
  readers_ = readers;
  shared_ = true;
  publish({slots_.data(), slots_.size() - 1, texts_.data()});
  return true;
}

void RepeatCache::findShared(unsigned reader, std::span<const json::Member> members,
                             std::span<const uint64_t> hashes,
                             std::span<std::optional<mmdb::DatabaseValue>> found) {
  std::atomic<uint64_t>& epoch = epochs_[reader];
  epoch.fetch_add(1, std::memory_order_seq_cst);  // odd: looking up
  // Sequentially consistent, with the epochs: a reader that loads a table the owning thread has
  // replaced is one whose odd epoch the owning thread saw when it retired that table.
  const Table& table = tables_[current_.load(std::memory_order_seq_cst)];
  if (table.slots == nullptr) {  // the cache is off
    std::fill(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(members.size()),
              std::nullopt);
    epoch.fetch_add(1, std::memory_order_seq_cst);
    return;
  }
  // As in the owning thread's lookups, slots are loaded a few records ahead, then the texts they
  // point to.
  const auto home = [&](size_t index) -> const Slot& {
    return table.slots[hashes[index] & table.mask];
  };
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + kSlotDistance < members.size()) __builtin_prefetch(&home(i + kSlotDistance));
    if (i + kTextDistance < members.size()) {
      const Slot& slot = home(i + kTextDistance);
      const std::string_view text = members[i + kTextDistance].value.text();
      const uint32_t offset = __atomic_load_n(&slot.text, __ATOMIC_ACQUIRE);
      if (offset != 0 && slot.sizeAndTag == sizeAndTagOf(text.size(), hashes[i + kTextDistance])) {
        const char* held = table.texts + (offset - 1);
        for (size_t at = 0; at < text.size(); at += 64) __builtin_prefetch(held + at);
        __builtin_prefetch(held + text.size() - 1);
      }
    }
    found[i] = findIn(table, members[i].value.text(), hashes[i]);
  }
  faultInTextsAhead(table);
  epoch.fetch_add(1, std::memory_order_seq_cst);  // even: out of the tables
}

// Called within a reader's lookups, while texts that the cache gives up stay mapped.
void RepeatCache::faultInTextsAhead(const Table& table) {
  // No further ahead than the texts reach, so that a cache of few texts holds little more.
  const size_t end = textsEnd_.load(std::memory_order_relaxed);
  const size_t wanted = std::min(end + std::min(end, kTextsFaultedAhead), kMaxTextBytes);
  size_t faulted = textsFaultedIn_.load(std::memory_order_relaxed);
  while (faulted < wanted) {
    const size_t next = std::min(faulted + kTextsFaultStep, kMaxTextBytes);
    // One reader takes each step; the others go on to the next.
    if (!textsFaultedIn_.compare_exchange_weak(faulted, next, std::memory_order_relaxed)) continue;
    common::faultInWritable(table.texts + faulted, next - faulted);
    faulted = next;
  }
}

std::optional<mmdb::DatabaseValue> RepeatCache::findIn(const Table& table, std::string_view text,
                                                       uint64_t hash) {
  if (text.size() > kMaxSize) return std::nullopt;
  const Probed probed = probe(table, text, hash);
  if (!probed.holds) return std::nullopt;
  return probed.slot->value;
}

RepeatCache::Probed RepeatCache::probe(const Table& table, std::string_view text, uint64_t hash) {
  const uint32_t sizeAndTag = sizeAndTagOf(text.size(), hash);
  for (size_t index = hash & table.mask;; index = (index + 1) & table.mask) {
    const Slot& slot = table.slots[index];
    const uint32_t offset = __atomic_load_n(&slot.text, __ATOMIC_ACQUIRE);
    if (offset == 0) return {&slot, false};
    if (slot.sizeAndTag == sizeAndTag &&
        std::string_view(table.texts + (offset - 1), text.size()) == text) {
      return {&slot, true};
    }
  }
}

void RepeatCache::endSharing() {
  retired_.clear();
  shared_ = false;
}

void RepeatCache::publish(Table table) {
  tables_[published_] = table;
  current_.store(published_, std::memory_order_seq_cst);
  ++published_;
}

void RepeatCache::retire(common::MappedArray<Slot> slots, common::MappedArray<char> texts) {
  Retired retired{std::move(slots), std::move(texts), std::vector<uint64_t>(readers_)};
  for (unsigned reader = 0; reader < readers_; ++reader) {
    retired.epochs[reader] = epochs_[reader].load(std::memory_order_seq_cst);
  }
  retired_.push_back(std::move(retired));
}

// Memory goes once no reader is in the lookups it was in when the memory was retired.
void RepeatCache::reclaim() {
  std::erase_if(retired_, [this](const Retired& retired) {
    for (unsigned reader = 0; reader < readers_; ++reader) {
      const uint64_t then = retired.epochs[reader];
      if (then % 2 == 1 && epochs_[reader].load(std::memory_order_seq_cst) == then) return false;
    }
    return true;
  });
}

void RepeatCache::upcoming(std::span<const json::Member> members, std::span<const uint64_t> hashes,
                           std::span<const std::optional<mmdb::DatabaseValue>> known) {
  if (shared_) reclaim();
  upcoming_ = members;
  upcomingHashes_ = hashes;
  upcomingKnown_ = known;
  next_ = 0;
  announced_ = 0;
  if (!enabled_) return;
  while (announced_ < members.size() && announced_ < kSlotDistance) announce(announced_);
}

void RepeatCache::forgetUpcoming() {
  upcoming_ = {};
  upcomingHashes_ = {};
  upcomingKnown_ = {};
  next_ = 0;
  announced_ = 0;
  looked_.reset();
}

// Hashes an upcoming record and starts loading the slot where its lookup begins, or for a record
// already found, what a hit reads of its value.
void RepeatCache::announce(size_t index) {
  ++announced_;
  if (!upcomingKnown_.empty() && upcomingKnown_[index]) {
    if (values_ != nullptr) mmdb::prefetchReferences(*values_, *upcomingKnown_[index]);
    return;
  }
  const uint64_t hash =
      upcomingHashes_.empty() ? textHash(upcoming_[index].value) : upcomingHashes_[index];
  ring_[index % kRing] = hash;
  __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

// Starts loading the earlier text that the lookup of an announced record will compare with; by
// now its slot has arrived.
void RepeatCache::prefetchText(size_t index) const {
  if (!upcomingKnown_.empty() && upcomingKnown_[index]) return;
  const uint64_t hash = ring_[index % kRing];
  const std::string_view text = upcoming_[index].value.text();
  const Slot& slot = slots_[hash & (slots_.size() - 1)];
  if (slot.isFree() || slot.sizeAndTag != sizeAndTagOf(text.size(), hash)) return;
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
  next_ = upcomingIndex(record);
  uint64_t hash;
  if (next_ < upcoming_.size()) {
    const size_t index = next_;
    if (announced_ < next_) announced_ = next_;
    if (announced_ == next_) announce(announced_);
    ++next_;
    if (announced_ < upcoming_.size()) announce(announced_);
    if (next_ + kTextDistance < announced_) prefetchText(next_ + kTextDistance);
    if (!upcomingKnown_.empty() && upcomingKnown_[index]) {
      ++hits_;
      return upcomingKnown_[index];
    }
    hash = ring_[index % kRing];
  } else {
    hash = textHash(record);
  }
  looked_ = record;
  lookedHash_ = hash;

  const std::string_view text = record.text();
  if (text.size() > kMaxSize) return std::nullopt;
  const Slot* slot = slotOf(text, hash);
  if (slot->isFree()) return std::nullopt;
  ++hits_;
  return slot->value;
}

size_t RepeatCache::upcomingIndex(const json::Value& record) const {
  size_t index = next_;
  while (index < upcoming_.size() && !(upcoming_[index].value == record)) ++index;
  return index;
}

bool RepeatCache::knownAhead(const json::Value& record) const {
  if (!enabled_ || upcomingKnown_.empty()) return false;
  const size_t index = upcomingIndex(record);
  return index < upcoming_.size() && upcomingKnown_[index].has_value();
}

void RepeatCache::remember(const json::Value& record, mmdb::DatabaseValue value) {
  if (!enabled_) return;
  remember(record, value, looked_ == record ? lookedHash_ : textHash(record));
}

void RepeatCache::remember(const json::Value& record, mmdb::DatabaseValue value, uint64_t hash) {
  const std::string_view text = record.text();
  if (!enabled_ || text.size() > kMaxSize || text.empty()) return;
  // The trial is long because repeats drawn from a large pool of records are rare at first (after
  // n draws from p distinct records about n * n / 2p have repeated).
  if (used_ == kTrialEntries && hits_ < kTrialEntries / 8) {
    turnOff();
    return;
  }
  if (texts_.size() + text.size() > kMaxTextBytes) return;
  // find() missed this record, so the first free slot of its run is where it goes.
  Slot& slot = const_cast<Slot&>(*slotOf(text, hash));
  // Offsets count from 1 so that 0 marks a free slot.
  const auto offset = static_cast<uint32_t>(texts_.size() + 1);
  texts_.append(text.data(), text.size());
  if (shared_) textsEnd_.store(texts_.size(), std::memory_order_relaxed);
  slot.sizeAndTag = sizeAndTagOf(text.size(), hash);
  slot.hash = static_cast<uint32_t>(hash);
  slot.value = value;
  // Last, so that a reader that sees the offset sees the rest of the slot and the text.
  __atomic_store_n(&slot.text, offset, __ATOMIC_RELEASE);
  if (values_ != nullptr) mmdb::retain(*values_, value);
  // Hashes in the ring stay valid when the table grows; only the slots they point to move, and a
  // late prefetch of the wrong slot costs nothing but time.
  if (++used_ > mostUsed_) grow();
}

// Into a table twice the size; fresh pages are zero, every slot free. The hash's low 32 bits,
// kept in the slot, place it in every table up to 2^32 slots.
void RepeatCache::grow() {
  common::MappedArray<Slot> bigger;
  bigger.resizeForRandomAccess(slots_.size() * 2);
  const size_t mask = bigger.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.isFree()) continue;
    size_t index = slot.hash & mask;
    while (!bigger[index].isFree()) index = (index + 1) & mask;
    bigger[index] = slot;
  }
  std::swap(slots_, bigger);
  mostUsed_ = slots_.size() * kMaxLoadPercent / 100;
  if (shared_) {
    publish({slots_.data(), mask, texts_.data()});
    retire(std::move(bigger), {});
  }
}

// The values held go, and the memory of the table and the texts with them (once readers are out
// of it).
void RepeatCache::turnOff() {
  enabled_ = false;
  releaseHeld();
  common::MappedArray<Slot> slots = std::exchange(slots_, {});
  common::MappedArray<char> texts = std::exchange(texts_, {});
  used_ = 0;
  if (shared_) {
    publish({});
    retire(std::move(slots), std::move(texts));
  }
  forgetUpcoming();
}

mmdb::ProbeStatistics RepeatCache::probes() const {
  mmdb::ProbeStatistics statistics;
  const size_t mask = slots_.size() - 1;
  for (size_t index = 0; index < slots_.size(); ++index) {
    if (slots_[index].isFree()) continue;
    statistics.add(((index - slots_[index].hash) & mask) + 1);
  }
  return statistics;
}

}  // namespace mmdb_writer
