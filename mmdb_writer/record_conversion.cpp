// toMMDBValue: builds MMDB values from the events of a JSON walk, bottom up, without recursion.
#include "mmdb_writer/record_conversion.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/hash.h"
#include "mmdb_writer/repeat_cache.h"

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
    mmdb::ErrorCode code = mmdb::ErrorCode::kInvalidRecord;
    std::string message;
    std::vector<DatabaseValue> path;
    size_t member = 0;  // index in mapChildren of the placeholder that stands for it
    std::optional<int64_t> integerBelowRange;  // when it is that integer literal's failure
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
  // Where in `failures` the failure of each member name of an open object stands, keyed by the
  // object's level above the name's id: a later failure of the name takes its place, since only
  // the last member of a name counts, so an object keeps one failure per name however many fail.
  std::unordered_map<uint64_t, size_t> failureOfName;
  std::vector<uint64_t> memberOrder;  // scratch of resolveRepeats
  // The outermost container, between a failure and the object that takes it, that has failed: an
  // array around the failing value, or a container too deep for readers. It is built on to its end
  // (so that events need no check) and then gives way to `pendingFailure`.
  size_t failedLevel = SIZE_MAX;
  Failure pendingFailure;
  DatabaseValue result;
  mmdb::Status failure;   // of the record, once nothing can replace it
  Failure recordFailure;  // the same in parts
  std::string scratch;    // for the walk's decoded strings

  ~Builder() { releaseChildren(); }

  // The builder holds a reference to each value among the children; what it drops it releases.
  void release(DatabaseValue value) {
    if (value != kFailedMember) values.release(value);
  }
  void dropMapChildren(size_t first) {
    for (size_t i = first; i < mapChildren.size(); ++i) release(mapChildren[i].value);
    mapChildren.resize(first);
  }
  void dropArrayChildren(size_t first) {
    for (size_t i = first; i < arrayChildren.size(); ++i) release(arrayChildren[i]);
    arrayChildren.resize(first);
  }
  // Those of a record that failed before its end.
  void releaseChildren() {
    dropMapChildren(0);
    dropArrayChildren(0);
  }

  void reset() {
    frames.clear();
    releaseChildren();
    failures.clear();
    failureOfName.clear();
    failedLevel = SIZE_MAX;
    result = mmdb::kEmptyValue;
    failure = mmdb::Status();
  }

  bool deliver(DatabaseValue value) {
    // One unsigned comparison covers both the record itself and a value too deep for readers.
    if (frames.size() - 1 >= mmdb::kMaxNestingLevels - 1) {
      if (!frames.empty()) {
        values.release(value);
        return fail(mmdb::ErrorCode::kTooDeep, tooDeepMessage());
      }
      result = value;
    } else if (frames.back().isMap) {
      mapChildren.push_back(MapEntry{frames.back().memberName, value});
    } else {
      arrayChildren.push_back(value);
    }
    return true;
  }

  [[gnu::noinline]] bool fail(mmdb::ErrorCode code, std::string_view message) {
    return raise(Failure{code, std::string(message), {}, 0, std::nullopt});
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
      failure =
          mmdb::Status::failure(failed.code, failureMessage(values, failed.path, failed.message));
      recordFailure = std::move(failed);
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
    const auto [known, added] =
        failureOfName.try_emplace(nameKey(frames.size(), map.memberName), failures.size());
    if (added) {
      failures.push_back(std::move(failed));
    } else {
      failures[known->second] = std::move(failed);
    }
    return true;
  }

  static uint64_t nameKey(size_t level, DatabaseValue name) {
    return uint64_t{level} << 32 | name.id;
  }

  // Forgets the failures of the object at `level` (one above its index in `frames`), those from
  // `first` on.
  void dropFailures(size_t level, size_t first) {
    forgetNames(level, first);
    failures.resize(first);
  }
  void forgetNames(size_t level, size_t first) {
    for (size_t i = first; i < failures.size(); ++i) {
      failureOfName.erase(nameKey(level, failures[i].path.back()));
    }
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
        DatabaseValue& replaced = members[memberOrder[i] & UINT32_MAX].value;
        release(replaced);
        replaced = mmdb::kEmptyValue;
      }
    }
    // A later failure of a name takes the place of an earlier one, so the first failure left in
    // member order can stand anywhere among them.
    size_t firstLeft = SIZE_MAX;
    for (size_t i = firstFailure; i < failures.size(); ++i) {
      if (mapChildren[failures[i].member].value == kFailedMember &&
          (firstLeft == SIZE_MAX || failures[i].member < failures[firstLeft].member)) {
        firstLeft = i;
      }
    }
    if (firstLeft != SIZE_MAX) return firstLeft;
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
    return raise(Failure{mmdb::ErrorCode::kTooDeep, tooDeepMessage(), {}, 0, std::nullopt}, 1);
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
    const size_t level = frames.size();
    const bool failed = failedLevel == level - 1;
    frames.pop_back();
    const size_t firstFailure = firstFailureOf(frame);
    if (failed) {
      dropFailures(level, firstFailure);
      dropMapChildren(frame.firstChild);
      failedLevel = SIZE_MAX;
      return raise(std::move(pendingFailure));
    }
    size_t count = 0;
    const size_t firstLeft = resolveRepeats(frame, firstFailure, count);
    if (firstLeft != SIZE_MAX) {
      forgetNames(level, firstFailure);
      Failure first = std::move(failures[firstLeft]);
      failures.resize(firstFailure);
      dropMapChildren(frame.firstChild);
      return raise(std::move(first));
    }
    dropFailures(level, firstFailure);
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
      dropArrayChildren(first);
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
      cached = CachedName{hash, values.makeKey(name)};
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
    if (!number.ok()) return failNumber(literal, number.code(), number.message());
    return deliver(number.value());
  }
  // A literal that reads as a 64-bit integer fails only for being below the int32 range; such a
  // failure keeps the integer, from which its message is made again.
  [[gnu::noinline]] bool failNumber(std::string_view literal, mmdb::ErrorCode code,
                                    std::string_view message) {
    Failure failed{code, std::string(message), {}, 0, std::nullopt};
    int64_t integer = 0;
    const char* end = literal.data() + literal.size();
    const std::from_chars_result parsed = std::from_chars(literal.data(), end, integer);
    if (parsed.ec == std::errc() && parsed.ptr == end && std::to_string(integer) == literal) {
      failed.integerBelowRange = integer;
    }
    return raise(std::move(failed));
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
    return fail(mmdb::ErrorCode::kInvalidRecord, "null is not supported as an array element");
  }
};

RecordConverter::RecordConverter(mmdb::ValueStore& values)
    : builder_(std::make_unique<Builder>(values)),
      repeats_(std::make_unique<RepeatCache>(&values)) {}
RecordConverter::~RecordConverter() = default;

void RecordConverter::upcoming(std::span<const json::Member> members,
                               std::span<const uint64_t> recordHashes) {
  repeats_->upcoming(members, recordHashes);
}

void RecordConverter::forgetUpcoming() {
  repeats_->forgetUpcoming();
}

RecordConverter::FailureParts RecordConverter::lastFailure() const {
  const Builder::Failure& failed = builder_->recordFailure;
  return FailureParts{failed.code, failed.path, failed.message, failed.integerBelowRange};
}

std::string failureMessage(const mmdb::ValueStore& values, std::span<const DatabaseValue> path,
                           std::string_view message) {
  std::string text;
  for (auto name = path.rbegin(); name != path.rend(); ++name) {
    text.append(values.stringText(*name)).append(": ");
  }
  text.append(message);
  return text;
}

mmdb::ProbeStatistics RecordConverter::repeatCacheProbes() const {
  return repeats_->probes();
}

bool RecordConverter::repeatCacheEnabled() const {
  return repeats_->enabled();
}

mmdb::Result<DatabaseValue> RecordConverter::toMMDBValue(const json::Value& record) {
  mmdb::ValueStore& values = builder_->values;
  if (std::optional<DatabaseValue> known = repeats_->find(record)) {
    values.retain(*known);
    return *known;
  }
  builder_->reset();
  values.setCounting(counted_);
  const bool converted = record.walk(*builder_, builder_->scratch);
  values.setCounting(false);
  if (!converted) return std::move(builder_->failure);
  repeats_->remember(record, builder_->result);
  return builder_->result;
}

mmdb::Result<DatabaseValue> toMMDBValue(const json::Value& record, mmdb::ValueStore& values) {
  RecordConverter converter(values);
  return converter.toMMDBValue(record);
}

}  // namespace mmdb_writer
