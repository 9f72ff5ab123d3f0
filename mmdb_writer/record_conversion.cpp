// toMMDBValue: builds MMDB values from the events of a JSON walk, bottom up, without recursion.
#include "mmdb_writer/record_conversion.h"

#include <string>
#include <vector>

namespace mmdb_writer {

using mmdb::DatabaseValue;
using mmdb::MapEntry;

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
    frames.back().memberName = values.makeString(name);
    return true;
  }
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

RecordConverter::RecordConverter(mmdb::ValueStore& values)
    : builder_(std::make_unique<Builder>(values)) {}
RecordConverter::~RecordConverter() = default;

mmdb::Result<DatabaseValue> RecordConverter::toMMDBValue(const json::Value& record) {
  builder_->reset();
  if (!record.walk(*builder_)) return mmdb::Status::failure(std::move(builder_->failure));
  return builder_->result;
}

mmdb::Result<DatabaseValue> toMMDBValue(const json::Value& record, mmdb::ValueStore& values) {
  RecordConverter converter(values);
  return converter.toMMDBValue(record);
}

}  // namespace mmdb_writer
