// toMMDBValue: builds MMDB values from the events of a JSON walk, bottom up, without recursion.
#include "mmdb_writer/record_conversion.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/hash.h"
#include "common/mapped_array.h"

namespace mmdb_writer {

using mmdb::DatabaseValue;
using mmdb::MapEntry;

namespace {

uint64_t hashText(std::string_view text) {
  return common::hashBytes(text.data(), text.size());
}

}  // namespace

// Each open object or array is a frame; its finished children wait on a shared stack until it
// closes, so no container costs an allocation of its own.
struct RecordConverter::Builder final : json::Handler {
  struct Frame {
    bool isMap;
    size_t firstChild;         // index into mapChildren or arrayChildren
    DatabaseValue memberName;  // of the member being read, for maps
  };

  explicit Builder(mmdb::ValueStore& store) : values(store) {}

  mmdb::ValueStore& values;
  std::vector<Frame> frames;
  std::vector<MapEntry> mapChildren;
  std::vector<DatabaseValue> arrayChildren;
  DatabaseValue result;
  std::string failure;

  void reset() {
    frames.clear();
    mapChildren.clear();
    arrayChildren.clear();
    result = mmdb::kEmptyValue;
    failure.clear();
  }

  bool deliver(DatabaseValue value) {
    if (frames.empty()) {
      result = value;
    } else if (frames.back().isMap) {
      mapChildren.push_back(MapEntry{frames.back().memberName, value});
    } else {
      arrayChildren.push_back(value);
    }
    return true;
  }

  // The member names on the path to the failing value, outermost first, as "name: " each.
  bool fail(std::string_view message) {
    for (const Frame& frame : frames) {
      if (!frame.isMap) continue;
      failure.append(values.stringText(frame.memberName)).append(": ");
    }
    failure.append(message);
    return false;
  }

  bool objectStart() override {
    frames.push_back(Frame{true, mapChildren.size(), mmdb::kEmptyValue});
    return true;
  }
  bool objectEnd() override {
    size_t first = frames.back().firstChild;
    frames.pop_back();
    DatabaseValue map =
        values.makeMap(std::span<MapEntry>(mapChildren.data() + first, mapChildren.size() - first));
    mapChildren.resize(first);
    return deliver(map);
  }
  bool arrayStart() override {
    frames.push_back(Frame{false, arrayChildren.size(), mmdb::kEmptyValue});
    return true;
  }
  bool arrayEnd() override {
    size_t first = frames.back().firstChild;
    frames.pop_back();
    DatabaseValue array = values.makeArray(
        std::span<const DatabaseValue>(arrayChildren.data() + first, arrayChildren.size() - first));
    arrayChildren.resize(first);
    return deliver(array);
  }
  bool key(std::string_view name) override {
    frames.back().memberName = internName(name);
    return true;
  }

  // Records repeat a few member names over and over; a small cache in front of the store keeps
  // their lookups out of its large table.
  DatabaseValue internName(std::string_view name) {
    const uint64_t hash = hashText(name);
    CachedName& cached = names[hash % std::size(names)];
    if (cached.hash != hash || cached.value == mmdb::kEmptyValue ||
        values.stringText(cached.value) != name) {
      cached = CachedName{hash, values.makeString(name)};
    }
    return cached.value;
  }

  struct CachedName {
    uint64_t hash = 0;
    DatabaseValue value;
  };
  CachedName names[256];
  bool string(std::string_view text) override { return deliver(values.makeString(text)); }
  bool number(std::string_view literal) override {
    mmdb::Result<DatabaseValue> number = jsonNumberToMMDB(literal, values);
    if (!number.ok()) return fail(number.message());
    return deliver(number.value());
  }
  bool boolean(bool value) override { return deliver(values.makeBoolean(value)); }
  bool null() override {
    if (frames.empty()) return deliver(mmdb::kEmptyValue);
    // A null member means "no value": the member is left out. A null element cannot be left out
    // without moving the elements after it, so it is refused.
    if (frames.back().isMap) return true;
    return fail("null is not supported as an array element");
  }
};

// Records that repeat byte for byte convert to the same value; inputs with few distinct records
// (an ASN or a country per network) skip most conversions this way. The texts stay in the input
// document, which outlives the converter.
class RecordConverter::RepeatCache {
 public:
  RepeatCache() { slots_.resize(kInitialSlots); }

  bool enabled() const { return enabled_; }

  // Starts loading the slot where a lookup of this hash begins.
  void prefetchSlot(uint64_t hash) const {
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  // Starts loading the earlier text that a lookup of these bytes will compare with, once the slot
  // is at hand.
  void prefetchText(std::string_view text, uint64_t hash) const {
    const Slot& slot = slots_[hash & (slots_.size() - 1)];
    if (slot.text == nullptr || slot.sizeAndTag != sizeAndTagOf(text.size(), hash)) return;
    __builtin_prefetch(slot.text);
    __builtin_prefetch(slot.text + text.size() - 1);
  }

  // The value converted earlier from exactly these bytes, if any.
  std::optional<DatabaseValue> find(std::string_view text, uint64_t hash) const {
    if (!enabled_ || text.size() > kMaxSize) return std::nullopt;
    const uint32_t sizeAndTag = sizeAndTagOf(text.size(), hash);
    const size_t mask = slots_.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask) {
      const Slot& slot = slots_[index];
      if (slot.text == nullptr) return std::nullopt;
      if (slot.sizeAndTag == sizeAndTag && std::memcmp(slot.text, text.data(), text.size()) == 0) {
        ++hits_;
        return slot.value;
      }
    }
  }

  mmdb::ProbeStatistics probes() const {
    mmdb::ProbeStatistics statistics;
    const size_t mask = slots_.size() - 1;
    for (size_t index = 0; index < slots_.size(); ++index) {
      const Slot& slot = slots_[index];
      if (slot.text == nullptr) continue;
      const uint64_t hash = hashText(std::string_view(slot.text, slot.sizeAndTag & kMaxSize));
      statistics.add(((index - hash) & mask) + 1);
    }
    return statistics;
  }

  void remember(std::string_view text, uint64_t hash, DatabaseValue value) {
    if (!enabled_ || text.size() > kMaxSize || text.empty()) return;
    // Stop remembering when records hardly repeat: the table would cost more than it saves. The
    // trial is long because repeats drawn from a large pool of records are rare at first (after n
    // draws from p distinct records about n * n / 2p have repeated).
    if (used_ == kTrialEntries && hits_ < kTrialEntries / 8) {
      enabled_ = false;
      slots_ = {};
      return;
    }
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place(Slot{text.data(), sizeAndTagOf(text.size(), hash), value}, hash);
    ++used_;
  }

 private:
  static constexpr size_t kTrialEntries = size_t{1} << 20;
  static constexpr size_t kInitialSlots = 1024;
  // Sizes take the low 24 bits of a slot's size field, 8 bits of the hash the rest, so that a probe
  // seldom reads a text that cannot match.
  static constexpr size_t kMaxSize = (size_t{1} << 24) - 1;

  // The text where it stands in the input, so that a hit costs the slot and the text, no more.
  struct Slot {
    const char* text;  // nullptr marks a free slot
    uint32_t sizeAndTag;
    DatabaseValue value;
  };
  static_assert(sizeof(Slot) == 16);

  static uint32_t sizeAndTagOf(size_t size, uint64_t hash) {
    return static_cast<uint32_t>(size) | static_cast<uint32_t>(hash >> 56) << 24;
  }
  // Hash bits of a stored slot are gone; its text gives them again.
  void place(const Slot& slot, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t index = hash & mask;
    while (slots_[index].text != nullptr) index = (index + 1) & mask;
    slots_[index] = slot;
  }
  void grow() {
    common::MappedArray<Slot> old = std::move(slots_);
    slots_ = common::MappedArray<Slot>();
    slots_.resizeForRandomAccess(old.size() * 2);  // fresh pages are zero: every slot free
    for (const Slot& slot : old) {
      if (slot.text == nullptr) continue;
      place(slot, hashText(std::string_view(slot.text, slot.sizeAndTag & kMaxSize)));
    }
  }

  common::MappedArray<Slot> slots_;
  size_t used_ = 0;
  mutable size_t hits_ = 0;
  bool enabled_ = true;

 public:
  // Records announced by prefetch() and not converted yet, oldest first, with their texts and
  // hashes, so that converting them does not compute those again.
  struct Announced {
    std::optional<json::Value> record;
    std::string_view text;
    uint64_t hash = 0;
  };
  static constexpr size_t kAnnounced = 16;
  std::array<Announced, kAnnounced> announced;
  size_t firstAnnounced = 0;
  size_t announcedCount = 0;
};

namespace {

// Whether two values are the same value of the same document. json::Value has no comparison; its
// representation (a document and an offset, no padding) identifies it.
bool sameRecord(const json::Value& left, const json::Value& right) {
  static_assert(std::is_trivially_copyable_v<json::Value> &&
                std::has_unique_object_representations_v<json::Value>);
  return std::memcmp(&left, &right, sizeof(json::Value)) == 0;
}

}  // namespace

RecordConverter::RecordConverter(mmdb::ValueStore& values)
    : builder_(std::make_unique<Builder>(values)), repeats_(std::make_unique<RepeatCache>()) {}
RecordConverter::~RecordConverter() = default;

void RecordConverter::prefetch(const json::Value& record) {
  RepeatCache& repeats = *repeats_;
  if (!repeats.enabled()) return;
  if (repeats.announcedCount == RepeatCache::kAnnounced) {
    repeats.firstAnnounced = (repeats.firstAnnounced + 1) % RepeatCache::kAnnounced;
    --repeats.announcedCount;
  }
  RepeatCache::Announced& entry =
      repeats
          .announced[(repeats.firstAnnounced + repeats.announcedCount) % RepeatCache::kAnnounced];
  ++repeats.announcedCount;
  entry.record = record;
  entry.text = record.text();
  entry.hash = hashText(entry.text);
  repeats.prefetchSlot(entry.hash);
}

mmdb::ProbeStatistics RecordConverter::repeatCacheProbes() const {
  return repeats_->probes();
}

mmdb::Result<DatabaseValue> RecordConverter::toMMDBValue(const json::Value& record) {
  RepeatCache& repeats = *repeats_;
  if (!repeats.enabled()) {
    builder_->reset();
    if (!record.walk(*builder_)) return mmdb::Status::failure(std::move(builder_->failure));
    return builder_->result;
  }
  std::string_view text;
  uint64_t hash;
  RepeatCache::Announced& oldest = repeats.announced[repeats.firstAnnounced];
  if (repeats.announcedCount != 0 && sameRecord(*oldest.record, record)) {
    text = oldest.text;
    hash = oldest.hash;
    repeats.firstAnnounced = (repeats.firstAnnounced + 1) % RepeatCache::kAnnounced;
    --repeats.announcedCount;
    // By now the slots of records announced a few conversions ago have arrived; their texts are
    // the second wait of a lookup.
    constexpr size_t kTextDistance = 3;
    if (repeats.announcedCount > kTextDistance) {
      const RepeatCache::Announced& ahead =
          repeats.announced[(repeats.firstAnnounced + kTextDistance) % RepeatCache::kAnnounced];
      repeats.prefetchText(ahead.text, ahead.hash);
    }
  } else {
    repeats.announcedCount = 0;
    text = record.text();
    hash = hashText(text);
  }
  if (std::optional<DatabaseValue> known = repeats.find(text, hash)) return *known;
  builder_->reset();
  if (!record.walk(*builder_)) return mmdb::Status::failure(std::move(builder_->failure));
  repeats.remember(text, hash, builder_->result);
  return builder_->result;
}

mmdb::Result<DatabaseValue> toMMDBValue(const json::Value& record, mmdb::ValueStore& values) {
  RecordConverter converter(values);
  return converter.toMMDBValue(record);
}

}  // namespace mmdb_writer
