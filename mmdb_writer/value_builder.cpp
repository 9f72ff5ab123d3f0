// ValueBuilder: MMDB values from the events of a JSON walk, bottom up, without recursion.
#include "mmdb_writer/value_builder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <iterator>
#include <optional>
#include <utility>

#include "common/bytes.h"
#include "common/hash.h"
#include "mmdb/value_store_internal.h"
#include "mmdb_writer/number_conversion.h"
#include "mmdb_writer/record_conversion.h"
#include "mmdb_writer/record_tape.h"

namespace mmdb_writer {

using mmdb::DatabaseValue;
using mmdb::MapEntry;

namespace {

// Placeholder values of members that failed. Null members stand as kEmptyValue, which no converted
// member holds either. The store never comes near this many values.
constexpr DatabaseValue kFailedMember{UINT32_MAX};
// The place of a nested map that is made when its container closes (see WaitingMap).
constexpr DatabaseValue kWaitingMap{UINT32_MAX - 1};

// Readers refuse data nested deeper than kMaxNestingLevels, so such a record would make a database
// whose lookups fail.
std::string tooDeepMessage() {
  return "nested more than " + std::to_string(mmdb::kMaxNestingLevels) +
         " levels deep; MMDB readers refuse deeper data";
}

}  // namespace

ValueBuilder::ValueBuilder(mmdb::ValueStore& values) : values_(values) {}

// The children of a record that failed before its end.
ValueBuilder::~ValueBuilder() {
  makeWaitingMapsFrom(0);
  dropMapChildren(0);
  dropArrayChildren(0);
}

void ValueBuilder::startRecord(bool counted) {
  frames_.clear();
  makeWaitingMapsFrom(0);
  dropMapChildren(0);
  dropArrayChildren(0);
  elementsPastLimit_.clear();
  failures_.clear();
  failedLevel_ = SIZE_MAX;
  result_ = mmdb::kEmptyValue;
  failure_ = mmdb::Status();
  countedRecord_ = counted;
}

// The builder holds a reference to each value among the children; what it drops it releases.
inline void ValueBuilder::release(DatabaseValue value) {
  if (value != kFailedMember) mmdb::release(values_, value);
}
inline void ValueBuilder::dropMapChildren(size_t first) {
  for (size_t i = first; i < mapChildren_.size(); ++i) release(mapChildren_[i].value);
  mapChildren_.resize(first);
}
inline void ValueBuilder::dropArrayChildren(size_t first) {
  for (size_t i = first; i < arrayChildren_.size(); ++i) release(arrayChildren_[i]);
  arrayChildren_.resize(first);
}

// Every event ends here, so it is inlined into each.
[[gnu::always_inline]] inline bool ValueBuilder::deliver(DatabaseValue value) {
  // One unsigned comparison covers both the record itself and a value too deep for readers.
  if (frames_.size() - 1 >= mmdb::kMaxNestingLevels - 1) {
    if (!frames_.empty()) {
      mmdb::release(values_, value);
      return fail(mmdb::ErrorCode::kTooDeep, tooDeepMessage());
    }
    result_ = value;
  } else if (frames_.back().isMap) {
    mapChildren_.push_back(MapEntry{frames_.back().memberName, value});
  } else {
    Frame& array = frames_.back();
    if (array.pastSizeLimit) {
      release(value);
      ++elementsPastLimit_.back();
      return true;
    }
    arrayChildren_.push_back(value);
    if (arrayChildren_.size() - array.firstChild > mmdb::kMaxSizeField) passSizeLimit(array);
  }
  return true;
}

// The elements so far go, and the later ones are only counted. Failures among them still count, as
// they come before the size is refused. Whatever the later ones are made of is counted too, so that
// it goes as soon as they are counted; nothing made there outlives the array.
[[gnu::noinline]] void ValueBuilder::passSizeLimit(Frame& array) {
  makeWaitingMaps(array);
  if (elementsPastLimit_.empty()) mmdb::setCounting(values_, true);
  elementsPastLimit_.push_back(arrayChildren_.size() - array.firstChild);
  dropArrayChildren(array.firstChild);
  array.pastSizeLimit = true;
}

[[gnu::noinline]] bool ValueBuilder::fail(mmdb::ErrorCode code, std::string_view message) {
  return raise(ConversionFailure{code, std::string(message), {}, std::nullopt});
}

// The innermost object around the failing value takes the failure as its current member's value.
// Arrays on the way fail as a whole: there is no later element to replace an earlier one. `opened`
// is the number of frames on top that belong to the failing value itself.
bool ValueBuilder::raise(ConversionFailure&& failed, size_t opened) {
  if (failedLevel_ < frames_.size()) return true;  // the container's first failure stands
  size_t level = frames_.size() - opened;
  while (level != 0 && !frames_[level - 1].isMap) --level;
  if (level == 0) {
    // Nothing can replace it any more: the record fails. The maps still waiting are made now, as
    // they would have been, while the record's values are counted as it said.
    makeWaitingMapsFrom(0);
    failure_ =
        mmdb::Status::failure(failed.code, failureMessage(values_, failed.path, failed.message));
    recordFailure_ = std::move(failed);
    return false;
  }
  if (level != frames_.size()) {
    failedLevel_ = level;
    pendingFailure_ = std::move(failed);
    return true;
  }
  Frame& map = frames_.back();
  failed.path.push_back(map.memberName);
  failures_.add(frames_.size(), mapChildren_.size(), std::move(failed));
  mapChildren_.push_back(MapEntry{map.memberName, kFailedMember});
  map.hasPlaceholders = true;
  return true;
}

// The container is still opened, so that the events of its contents find it, and it fails as a
// whole.
[[gnu::noinline]] bool ValueBuilder::openTooDeep(bool isMap) {
  frames_.push_back(Frame{isMap ? mapChildren_.size() : arrayChildren_.size(), mmdb::kEmptyValue,
                          isMap, true, false});
  return raise(ConversionFailure{mmdb::ErrorCode::kTooDeep, tooDeepMessage(), {}, std::nullopt}, 1);
}

bool ValueBuilder::objectStart() {
  if (frames_.size() >= mmdb::kMaxNestingLevels) return openTooDeep(true);
  frames_.push_back(Frame{mapChildren_.size(), mmdb::kEmptyValue, true, false, false});
  return true;
}

bool ValueBuilder::objectEnd() {
  makeWaitingMaps(frames_.back());
  if (frames_.back().hasPlaceholders) return closeObjectWithPlaceholders();
  const size_t first = frames_.back().firstChild;
  frames_.pop_back();
  // A map that an array only counts is made at once, and so is the record's own unless the
  // caller lets it wait.
  if (!frames_.empty() && (frames_.back().isMap || !frames_.back().pastSizeLimit)) {
    return closeNestedMap(first);
  }
  if (frames_.empty() && recordMapsWait_) return closeRecordMap(first);
  DatabaseValue map = values_.makeMap(
      std::span<MapEntry>(mapChildren_.data() + first, mapChildren_.size() - first));
  mapChildren_.resize(first);
  return deliver(map);
}

// The map of the children from `first` waits, in its place among the children of the container
// around it, until that container closes.
bool ValueBuilder::closeNestedMap(size_t first) {
  const std::span<MapEntry> entries(mapChildren_.data() + first, mapChildren_.size() - first);
  const size_t count = mmdb::sortMapEntries(values_, entries);
  const uint32_t hash = mmdb::mapHash(entries.first(count));
  mmdb::prefetchMapSlot(values_, hash);
  const bool inMap = frames_.back().isMap;
  waitingMaps_.push_back(WaitingMap{waitingEntries_.size(), static_cast<uint32_t>(count), hash,
                                    inMap ? first : arrayChildren_.size(), inMap});
  waitingEntries_.insert(waitingEntries_.end(), entries.begin(),
                         entries.begin() + static_cast<std::ptrdiff_t>(count));
  mapChildren_.resize(first);
  return deliver(kWaitingMap);
}

// The record's map waits for makeRecordMap, its entries kept apart from the children of the
// records after it.
bool ValueBuilder::closeRecordMap(size_t first) {
  const std::span<MapEntry> entries(mapChildren_.data() + first, mapChildren_.size() - first);
  const size_t count = mmdb::sortMapEntries(values_, entries);
  recordHash_ = mmdb::mapHash(entries.first(count));
  mmdb::prefetchMapSlot(values_, recordHash_);
  recordEntries_.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count));
  mapChildren_.resize(first);
  recordMapWaits_ = true;
  result_ = kWaitingMap;
  return true;
}

DatabaseValue ValueBuilder::makeRecordMap() {
  recordMapWaits_ = false;
  mmdb::prefetchMapCandidate(values_, recordHash_);
  return mmdb::makeSortedMap(values_, recordEntries_, recordHash_);
}

// Makes the waiting maps among the children of a container about to close (the last ones
// waiting: those of the containers inside it were made when those closed), in order.
void ValueBuilder::makeWaitingMaps(const Frame& frame) {
  size_t first = waitingMaps_.size();
  while (first != 0 && waitingMaps_[first - 1].inMap == frame.isMap &&
         waitingMaps_[first - 1].child >= frame.firstChild) {
    --first;
  }
  makeWaitingMapsFrom(first);
}

// Makes the waiting maps from number `first` on. Their slots were asked for when they waited;
// a first pass brings in the entries of the maps found there, which the lookups compare.
void ValueBuilder::makeWaitingMapsFrom(size_t first) {
  if (first == waitingMaps_.size()) return;
  for (size_t i = first; i < waitingMaps_.size(); ++i) {
    mmdb::prefetchMapCandidate(values_, waitingMaps_[i].hash);
  }
  for (size_t i = first; i < waitingMaps_.size(); ++i) {
    const WaitingMap& waiting = waitingMaps_[i];
    const DatabaseValue map = mmdb::makeSortedMap(
        values_,
        std::span<const MapEntry>(waitingEntries_.data() + waiting.firstEntry, waiting.count),
        waiting.hash);
    if (waiting.inMap) {
      mapChildren_[waiting.child].value = map;
    } else {
      arrayChildren_[waiting.child] = map;
    }
  }
  waitingEntries_.resize(waitingMaps_[first].firstEntry);
  waitingMaps_.resize(first);
}

[[gnu::noinline]] bool ValueBuilder::closeObjectWithPlaceholders() {
  const Frame frame = frames_.back();
  const size_t level = frames_.size();
  frames_.pop_back();
  const size_t firstFailure = failures_.firstOf(frame.firstChild);
  if (failedLevel_ == level - 1) {
    failures_.dropFrom(level, firstFailure);
    dropMapChildren(frame.firstChild);
    failedLevel_ = SIZE_MAX;
    return raise(std::move(pendingFailure_));
  }
  dropReplacedMembers(frame);
  if (std::optional<ConversionFailure> first =
          failures_.takeFirstLeft(level, firstFailure, mapChildren_, kFailedMember)) {
    dropMapChildren(frame.firstChild);
    return raise(std::move(*first));
  }
  DatabaseValue map = values_.makeMap(
      std::span<MapEntry>(mapChildren_.data() + frame.firstChild, compactMembers(frame)));
  mapChildren_.resize(frame.firstChild);
  return deliver(map);
}

// The members of the closing object that a later member of the same name replaces become empty.
void ValueBuilder::dropReplacedMembers(const Frame& frame) {
  MapEntry* members = mapChildren_.data() + frame.firstChild;
  const size_t count = mapChildren_.size() - frame.firstChild;
  // Names are interned, so equal names have equal ids; sorting by id and position puts the members
  // of one name together with the last of them at the end.
  memberOrder_.clear();
  for (size_t i = 0; i < count; ++i) memberOrder_.push_back(uint64_t{members[i].key.id} << 32 | i);
  std::sort(memberOrder_.begin(), memberOrder_.end());
  for (size_t i = 0; i + 1 < count; ++i) {
    if (memberOrder_[i] >> 32 == memberOrder_[i + 1] >> 32) {
      DatabaseValue& replaced = members[memberOrder_[i] & UINT32_MAX].value;
      release(replaced);
      replaced = mmdb::kEmptyValue;
    }
  }
}

// Moves the members of the closing object that hold values to its front and returns their number;
// the empty ones, replaced or null, go.
size_t ValueBuilder::compactMembers(const Frame& frame) {
  MapEntry* members = mapChildren_.data() + frame.firstChild;
  const size_t count = mapChildren_.size() - frame.firstChild;
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (members[i].value != mmdb::kEmptyValue) members[kept++] = members[i];
  }
  return kept;
}

bool ValueBuilder::arrayStart() {
  if (frames_.size() >= mmdb::kMaxNestingLevels) return openTooDeep(false);
  frames_.push_back(Frame{arrayChildren_.size(), mmdb::kEmptyValue, false, false, false});
  return true;
}

bool ValueBuilder::arrayEnd() {
  makeWaitingMaps(frames_.back());
  const size_t first = frames_.back().firstChild;
  if (frames_.back().pastSizeLimit) [[unlikely]]
    return closeArrayPastSizeLimit();
  if (failedLevel_ == frames_.size() - 1) {
    dropArrayChildren(first);
    frames_.pop_back();
    failedLevel_ = SIZE_MAX;
    return raise(std::move(pendingFailure_));
  }
  frames_.pop_back();
  DatabaseValue array = values_.makeArray(
      std::span<const DatabaseValue>(arrayChildren_.data() + first, arrayChildren_.size() - first));
  arrayChildren_.resize(first);
  return deliver(array);
}

[[gnu::noinline]] bool ValueBuilder::closeArrayPastSizeLimit() {
  const uint64_t count = elementsPastLimit_.back();
  elementsPastLimit_.pop_back();
  if (elementsPastLimit_.empty()) mmdb::setCounting(values_, countedRecord_);
  frames_.pop_back();
  if (failedLevel_ == frames_.size()) {
    failedLevel_ = SIZE_MAX;
    return raise(std::move(pendingFailure_));
  }
  return deliver(values_.makeOversizedArray(count));
}

// The place of a member name in the small cache, from its length and its first and last eight
// bytes. The cache is direct-mapped and every hit compares the text, so names chosen to share a
// place cost only misses, which the store's keyed table serves as it would without the cache.
inline uint64_t ValueBuilder::namePlace(std::string_view name) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  uint64_t word;
  if (name.size() >= 8) {
    word = common::loadLittleEndian64(bytes) ^
           std::rotl(common::loadLittleEndian64(bytes + name.size() - 8), 29);
  } else {
    word = common::detail::loadTail(bytes, name.size());
  }
  return (word + name.size()) * 0x9E3779B97F4A7C15ULL;
}

// Each name has two places, so that the few names of a document seldom push each other out: of
// two dozen names in 256 places, two most likely share one.
inline DatabaseValue ValueBuilder::internName(std::string_view name) {
  const uint64_t hash = namePlace(name);
  const auto holds = [&](const CachedName& cached) {
    return cached.hash == hash && cached.value != mmdb::kEmptyValue &&
           values_.stringText(cached.value) == name;
  };
  CachedName& first = names_[hash >> 56];
  if (holds(first)) return first.value;
  CachedName& second = names_[(hash >> 48) & 255];
  if (holds(second)) return second.value;
  CachedName& free =
      first.value == mmdb::kEmptyValue || second.value != mmdb::kEmptyValue ? first : second;
  free = CachedName{hash, mmdb::makeKey(values_, name)};
  return free.value;
}

bool ValueBuilder::key(std::string_view name) {
  frames_.back().memberName = internName(name);
  return true;
}

bool ValueBuilder::string(std::string_view text) {
  return deliver(values_.makeString(text));
}

bool ValueBuilder::number(std::string_view literal) {
  mmdb::Result<DatabaseValue> number = jsonNumberToMMDB(literal, values_);
  if (!number.ok()) return failNumber(literal, number.code(), number.message());
  return deliver(number.value());
}

// A literal that reads as a 64-bit integer fails only for being below the int32 range; such a
// failure keeps the integer, from which its message is made again.
[[gnu::noinline]] bool ValueBuilder::failNumber(std::string_view literal, mmdb::ErrorCode code,
                                                std::string_view message) {
  ConversionFailure failed{code, std::string(message), {}, std::nullopt};
  int64_t integer = 0;
  const char* end = literal.data() + literal.size();
  const std::from_chars_result parsed = std::from_chars(literal.data(), end, integer);
  if (parsed.ec == std::errc() && parsed.ptr == end && std::to_string(integer) == literal) {
    failed.integerBelowRange = integer;
  }
  return raise(std::move(failed));
}

bool ValueBuilder::replay(const RecordTape& tape) {
  for (const TapeItem& item : tape.items) {
    bool goesOn = true;
    switch (item.op) {
      case TapeOp::kObjectStart:
        goesOn = objectStart();
        break;
      case TapeOp::kObjectEnd:
        goesOn = objectEnd();
        break;
      case TapeOp::kArrayStart:
        goesOn = arrayStart();
        break;
      case TapeOp::kArrayEnd:
        goesOn = arrayEnd();
        break;
      case TapeOp::kKey:
        goesOn = key(tape.textOf(item));
        break;
      case TapeOp::kString:
        goesOn = deliver(mmdb::makeStringOfHash(values_, tape.textOf(item), item.hash));
        break;
      case TapeOp::kNumber: {
        const uint64_t bits = RecordTape::numberBits(item);
        goesOn = deliver(item.kind == mmdb::ValueKind::Uint16
                             ? values_.makeUint16(static_cast<uint16_t>(bits))
                             : mmdb::makeScalarOfHash(values_, item.kind, bits, item.hash));
        break;
      }
      case TapeOp::kTrue:
        goesOn = boolean(true);
        break;
      case TapeOp::kFalse:
        goesOn = boolean(false);
        break;
      case TapeOp::kNull:
        goesOn = null();
        break;
    }
    if (!goesOn) return false;
  }
  return true;
}

bool ValueBuilder::boolean(bool value) {
  return deliver(values_.makeBoolean(value));
}

bool ValueBuilder::null() {
  if (frames_.empty()) return deliver(mmdb::kEmptyValue);
  // A null member means "no value": it is left out, and so is any earlier member of its name. A
  // null element cannot be left out without moving the elements after it, so it is refused.
  Frame& frame = frames_.back();
  if (frame.isMap) {
    mapChildren_.push_back(MapEntry{frame.memberName, mmdb::kEmptyValue});
    frame.hasPlaceholders = true;
    return true;
  }
  return fail(mmdb::ErrorCode::kInvalidRecord, "null is not supported as an array element");
}

}  // namespace mmdb_writer
