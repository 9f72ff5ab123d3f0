// toMMDBValue: builds MMDB values from the events of a JSON walk, bottom up, without recursion.
#include "mmdb_writer/record_conversion.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace mmdb_writer {

using mmdb::DatabaseValue;
using mmdb::MapEntry;

namespace {

uint64_t hashText(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xC2B2AE3D27D4EB4FULL);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    h = (h ^ word) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  if (n != 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 29;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return h;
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
  // The value converted earlier from exactly these bytes, if any.
  std::optional<DatabaseValue> find(std::string_view text, uint64_t hash) const {
    if (!enabled_) return std::nullopt;
    for (size_t index = hash & mask();; index = (index + 1) & mask()) {
      const uint32_t slot = slots_[index];
      if (slot == 0) return std::nullopt;
      const Entry& entry = entries_[slot - 1];
      if (entry.hash == static_cast<uint32_t>(hash) && entry.size == text.size() &&
          std::memcmp(entry.text, text.data(), text.size()) == 0) {
        ++hits_;
        return entry.value;
      }
    }
  }

  void remember(std::string_view text, uint64_t hash, DatabaseValue value) {
    if (!enabled_) return;
    if (text.size() > UINT32_MAX) return;
    // Stop remembering when records hardly repeat: the table would cost more than it saves.
    if (entries_.size() == kTrialEntries && hits_ < kTrialEntries / 8) {
      enabled_ = false;
      entries_ = {};
      slots_ = {};
      return;
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    entries_.push_back(
        Entry{text.data(), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(hash), value});
    place(static_cast<uint32_t>(entries_.size()));
  }

 private:
  static constexpr size_t kTrialEntries = 1 << 16;
  struct Entry {
    const char* text;
    uint32_t size;
    uint32_t hash;
    DatabaseValue value;
  };

  size_t mask() const { return slots_.size() - 1; }
  void place(uint32_t slot) {
    size_t index = entries_[slot - 1].hash & mask();
    while (slots_[index] != 0) index = (index + 1) & mask();
    slots_[index] = slot;
  }
  void grow() {
    slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    for (uint32_t slot = 1; slot <= entries_.size(); ++slot) place(slot);
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_ = std::vector<uint32_t>(1024, 0);  // entry index + 1; 0 is free
  mutable size_t hits_ = 0;
  bool enabled_ = true;
};

RecordConverter::RecordConverter(mmdb::ValueStore& values)
    : builder_(std::make_unique<Builder>(values)), repeats_(std::make_unique<RepeatCache>()) {}
RecordConverter::~RecordConverter() = default;

mmdb::Result<DatabaseValue> RecordConverter::toMMDBValue(const json::Value& record) {
  const std::string_view text = record.text();
  const uint64_t hash = hashText(text);
  if (std::optional<DatabaseValue> known = repeats_->find(text, hash)) return *known;
  builder_->reset();
  if (!record.walk(*builder_)) return mmdb::Status::failure(std::move(builder_->failure));
  repeats_->remember(text, hash, builder_->result);
  return builder_->result;
}

mmdb::Result<DatabaseValue> toMMDBValue(const json::Value& record, mmdb::ValueStore& values) {
  RecordConverter converter(values);
  return converter.toMMDBValue(record);
}

}  // namespace mmdb_writer
