// toMMDBValue: builds MMDB values from the events of a JSON walk, bottom up, without recursion.
#include "mmdb_writer/record_conversion.h"

#include <algorithm>
#include <array>
#include <cstdint>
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
//
// Within one object the last member of a name is the only one that counts, so neither the value nor
// the failure of an earlier member of that name may reach the result. A failing member value is
// therefore not the end of the record: it stands in its object as a placeholder. A null member
// stands there as a placeholder too, so that it removes an earlier member of its name. When an
// object with placeholders closes, the members that a later one of the same name replaced are
// dropped; if a failure is left, the object fails in turn, as a member of the object around it.
struct RecordConverter::Builder final : json::Handler {
  // A failure on its way out of the record: the innermost message and the member names on its path,
  // innermost first, so that passing it out one level costs one name rather than a longer message.
  struct Failure {
    std::string message;
    std::vector<DatabaseValue> path;
    size_t member = 0;  // index in mapChildren of the placeholder that stands for it
  };

  struct Frame {
    size_t firstChild;         // index into mapChildren or arrayChildren
    DatabaseValue memberName;  // of the member being read, for maps
    bool isMap;
    bool hasPlaceholders;  // a null or failed member stands among the children
  };

  // Placeholder values of members that failed. Null members stand as kEmptyValue, which no
  // converted member holds either. The store never comes near this many values.
  static constexpr DatabaseValue kFailedMember{UINT32_MAX};

  explicit Builder(mmdb::ValueStore& store) : values(store) {}

  mmdb::ValueStore& values;
  std::vector<Frame> frames;
  std::vector<MapEntry> mapChildren;
  std::vector<DatabaseValue> arrayChildren;
  // Failures of the open objects' members, in member order. Only the innermost open object can
  // be taking failures, so those of an object are the ones from its first child on.
  std::vector<Failure> failures;
  std::vector<uint64_t> memberOrder;  // scratch of resolveRepeats
  // The outermost container, between a failure and the object that takes it, that has failed: an
  // array around the failing value, or a container too deep for readers. It is built on to its end
  // (so that events need no check) and then gives way to `pendingFailure`.
  size_t failedLevel = SIZE_MAX;
  Failure pendingFailure;
  DatabaseValue result;
  std::string failure;
  std::string scratch;  // for the walk's decoded strings

  void reset() {
    frames.clear();
    mapChildren.clear();
    arrayChildren.clear();
    failures.clear();
    failedLevel = SIZE_MAX;
    result = mmdb::kEmptyValue;
    failure.clear();
  }

  bool deliver(DatabaseValue value) {
    // One unsigned comparison covers both the record itself and a value too deep for readers.
    if (frames.size() - 1 >= mmdb::kMaxNestingLevels - 1) {
      if (!frames.empty()) return fail(tooDeepMessage());
      result = value;
    } else if (frames.back().isMap) {
      mapChildren.push_back(MapEntry{frames.back().memberName, value});
    } else {
      arrayChildren.push_back(value);
    }
    return true;
  }

  [[gnu::noinline]] bool fail(std::string_view message) {
    return raise(Failure{std::string(message), {}, 0});
  }

  // The innermost object around the failing value takes the failure as its current member's value.
  // Arrays on the way fail as a whole: there is no later element to replace an earlier one.
  // `opened` is the number of frames on top that belong to the failing value itself.
  bool raise(Failure&& failed, size_t opened = 0) {
    if (failedLevel < frames.size()) return true;  // the container's first failure stands
    size_t level = frames.size() - opened;
    while (level != 0 && !frames[level - 1].isMap) --level;
    if (level == 0) {
      // Nothing can replace it any more: the record fails.
      for (auto name = failed.path.rbegin(); name != failed.path.rend(); ++name) {
        failure.append(values.stringText(*name)).append(": ");
      }
      failure.append(failed.message);
      return false;
    }
    if (level != frames.size()) {
      failedLevel = level;
      pendingFailure = std::move(failed);
      return true;
    }
    Frame& map = frames.back();
    failed.path.push_back(map.memberName);
    failed.member = mapChildren.size();
    mapChildren.push_back(MapEntry{map.memberName, kFailedMember});
    map.hasPlaceholders = true;
    failures.push_back(std::move(failed));
    return true;
  }

  size_t firstFailureOf(const Frame& frame) const {
    size_t first = failures.size();
    while (first != 0 && failures[first - 1].member >= frame.firstChild) --first;
    return first;
  }

  // Drops the members of the closing object that a later member of the same name replaces, then
  // its null members. Returns the index in `failures` of the first failed member left, in member
  // order, or SIZE_MAX when none is left; then the first `kept` children are the object's members.
  size_t resolveRepeats(const Frame& frame, size_t firstFailure, size_t& kept) {
    MapEntry* members = mapChildren.data() + frame.firstChild;
    const size_t count = mapChildren.size() - frame.firstChild;
    // Names are interned, so equal names have equal ids; sorting by id and position puts the
    // members of one name together with the last of them at the end.
    memberOrder.clear();
    for (size_t i = 0; i < count; ++i) {
      memberOrder.push_back(uint64_t{members[i].key.id} << 32 | i);
    }
    std::sort(memberOrder.begin(), memberOrder.end());
    for (size_t i = 0; i + 1 < count; ++i) {
      if (memberOrder[i] >> 32 == memberOrder[i + 1] >> 32) {
        members[memberOrder[i] & UINT32_MAX].value = mmdb::kEmptyValue;
      }
    }
    for (size_t i = firstFailure; i < failures.size(); ++i) {
      if (mapChildren[failures[i].member].value == kFailedMember) return i;
    }
    kept = 0;
    for (size_t i = 0; i < count; ++i) {
      if (members[i].value != mmdb::kEmptyValue) members[kept++] = members[i];
    }
    return SIZE_MAX;
  }

  // Readers refuse data nested deeper than kMaxNestingLevels, so such a record would make a
  // database whose lookups fail. The container is still opened, so that the events of its
  // contents find it, and it fails as a whole.
  static std::string tooDeepMessage() {
    return "nested more than " + std::to_string(mmdb::kMaxNestingLevels) +
           " levels deep; MMDB readers refuse deeper data";
  }
  [[gnu::noinline]] bool openTooDeep(bool isMap) {
    frames.push_back(
        Frame{isMap ? mapChildren.size() : arrayChildren.size(), mmdb::kEmptyValue, isMap, true});
    return raise(Failure{tooDeepMessage(), {}, 0}, 1);
  }

  bool objectStart() override {
    if (frames.size() >= mmdb::kMaxNestingLevels) return openTooDeep(true);
    frames.push_back(Frame{mapChildren.size(), mmdb::kEmptyValue, true, false});
    return true;
  }
  bool objectEnd() override {
    if (frames.back().hasPlaceholders) return closeObjectWithPlaceholders();
    const size_t first = frames.back().firstChild;
    frames.pop_back();
    DatabaseValue map =
        values.makeMap(std::span<MapEntry>(mapChildren.data() + first, mapChildren.size() - first));
    mapChildren.resize(first);
    return deliver(map);
  }
  [[gnu::noinline]] bool closeObjectWithPlaceholders() {
    const Frame frame = frames.back();
    const bool failed = failedLevel == frames.size() - 1;
    frames.pop_back();
    const size_t firstFailure = firstFailureOf(frame);
    if (failed) {
      failures.resize(firstFailure);
      mapChildren.resize(frame.firstChild);
      failedLevel = SIZE_MAX;
      return raise(std::move(pendingFailure));
    }
    size_t count = 0;
    const size_t firstLeft = resolveRepeats(frame, firstFailure, count);
    if (firstLeft != SIZE_MAX) {
      Failure first = std::move(failures[firstLeft]);
      failures.resize(firstFailure);
      mapChildren.resize(frame.firstChild);
      return raise(std::move(first));
    }
    failures.resize(firstFailure);
    DatabaseValue map =
        values.makeMap(std::span<MapEntry>(mapChildren.data() + frame.firstChild, count));
    mapChildren.resize(frame.firstChild);
    return deliver(map);
  }
  bool arrayStart() override {
    if (frames.size() >= mmdb::kMaxNestingLevels) return openTooDeep(false);
    frames.push_back(Frame{arrayChildren.size(), mmdb::kEmptyValue, false, false});
    return true;
  }
  bool arrayEnd() override {
    size_t first = frames.back().firstChild;
    if (failedLevel == frames.size() - 1) {
      arrayChildren.resize(first);
      frames.pop_back();
      failedLevel = SIZE_MAX;
      return raise(std::move(pendingFailure));
    }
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
    // A null member means "no value": it is left out, and so is any earlier member of its name.
    // A null element cannot be left out without moving the elements after it, so it is refused.
    Frame& frame = frames.back();
    if (frame.isMap) {
      mapChildren.push_back(MapEntry{frame.memberName, mmdb::kEmptyValue});
      frame.hasPlaceholders = true;
      return true;
    }
    return fail("null is not supported as an array element");
  }
};

// Records that repeat byte for byte convert to the same value; inputs with few distinct records
// (an ASN or a country per network) skip most conversions this way. The cache keeps its own copies
// of the texts, since the input is released as it is read; once they fill kMaxTextBytes no more
// are added, and the records already held go on being found.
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
    if (slot.text == 0 || slot.sizeAndTag != sizeAndTagOf(text.size(), hash)) return;
    const char* held = textAt(slot);
    for (size_t at = 0; at < text.size(); at += 64) __builtin_prefetch(held + at);
    __builtin_prefetch(held + text.size() - 1);
  }

  // The value converted earlier from exactly these bytes, if any.
  std::optional<DatabaseValue> find(std::string_view text, uint64_t hash) const {
    if (!enabled_ || text.size() > kMaxSize) return std::nullopt;
    const uint32_t sizeAndTag = sizeAndTagOf(text.size(), hash);
    const size_t mask = slots_.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask) {
      const Slot& slot = slots_[index];
      if (slot.text == 0) return std::nullopt;
      if (slot.sizeAndTag == sizeAndTag &&
          std::memcmp(textAt(slot), text.data(), text.size()) == 0) {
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
      if (slot.text == 0) continue;
      const uint64_t hash = hashText(std::string_view(textAt(slot), slot.sizeAndTag & kMaxSize));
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
      texts_ = {};
      return;
    }
    if (texts_.size() + text.size() > kMaxTextBytes) return;
    if ((used_ + 1) * 2 > slots_.size()) grow();
    // Offsets count from 1 so that 0 marks a free slot.
    const uint64_t offset = texts_.size() + 1;
    texts_.append(text.data(), text.size());
    place(Slot{offset, sizeAndTagOf(text.size(), hash), value}, hash);
    ++used_;
  }

 private:
  static constexpr size_t kTrialEntries = size_t{1} << 20;
  static constexpr size_t kInitialSlots = 1024;
  static constexpr size_t kMaxTextBytes = size_t{256} << 20;
  // Sizes take the low 24 bits of a slot's size field, 8 bits of the hash the rest, so that a probe
  // seldom reads a text that cannot match.
  static constexpr size_t kMaxSize = (size_t{1} << 24) - 1;

  struct Slot {
    uint64_t text;  // 1 + the offset of the text in texts_; 0 marks a free slot
    uint32_t sizeAndTag;
    DatabaseValue value;
  };
  static_assert(sizeof(Slot) == 16);

  static uint32_t sizeAndTagOf(size_t size, uint64_t hash) {
    return static_cast<uint32_t>(size) | static_cast<uint32_t>(hash >> 56) << 24;
  }
  const char* textAt(const Slot& slot) const { return texts_.data() + (slot.text - 1); }
  // Hash bits of a stored slot are gone; its text gives them again.
  void place(const Slot& slot, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t index = hash & mask;
    while (slots_[index].text != 0) index = (index + 1) & mask;
    slots_[index] = slot;
  }
  void grow() {
    common::MappedArray<Slot> old = std::move(slots_);
    slots_ = common::MappedArray<Slot>();
    slots_.resizeForRandomAccess(old.size() * 2);  // fresh pages are zero: every slot free
    for (const Slot& slot : old) {
      if (slot.text == 0) continue;
      place(slot, hashText(std::string_view(textAt(slot), slot.sizeAndTag & kMaxSize)));
    }
  }

  common::MappedArray<Slot> slots_;
  common::MappedArray<char> texts_;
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

// Whether two values are the same bytes. json::Value has no comparison; its representation (a
// pointer and a size, no padding) identifies it.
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

void RecordConverter::forgetAnnounced() {
  repeats_->announcedCount = 0;
}

mmdb::ProbeStatistics RecordConverter::repeatCacheProbes() const {
  return repeats_->probes();
}

mmdb::Result<DatabaseValue> RecordConverter::toMMDBValue(const json::Value& record) {
  RepeatCache& repeats = *repeats_;
  if (!repeats.enabled()) {
    builder_->reset();
    if (!record.walk(*builder_, builder_->scratch))
      return mmdb::Status::failure(std::move(builder_->failure));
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
  if (!record.walk(*builder_, builder_->scratch))
    return mmdb::Status::failure(std::move(builder_->failure));
  repeats.remember(text, hash, builder_->result);
  return builder_->result;
}

mmdb::Result<DatabaseValue> toMMDBValue(const json::Value& record, mmdb::ValueStore& values) {
  RecordConverter converter(values);
  return converter.toMMDBValue(record);
}

}  // namespace mmdb_writer
