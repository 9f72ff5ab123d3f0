// ValueBuilder: makes the MMDB value of one record from the events of its JSON walk, bottom up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "mmdb/status.h"
#include "mmdb_writer/member_failures.h"

namespace mmdb_writer {

struct RecordTape;

// Each open object or array is a frame; its finished children wait on a shared stack until it
// closes, so no container costs an allocation of its own, and the working memory stays from one
// record to the next.
//
// Within one object the last member of a name is the only one that counts, so neither the value nor
// the failure of an earlier member of that name may reach the result. A failing member value is
// therefore not the end of the record: it stands in its object as a placeholder. A null member
// stands there as a placeholder too, so that it removes an earlier member of its name. When an
// object with placeholders closes, the members that a later one of the same name replaced are
// dropped; if a failure is left, the object fails in turn, as a member of the object around it.
class ValueBuilder final : public json::Handler {
 public:
  explicit ValueBuilder(mmdb::ValueStore& values);
  ~ValueBuilder() override;
  ValueBuilder(const ValueBuilder&) = delete;
  ValueBuilder& operator=(const ValueBuilder&) = delete;

  // Before the walk of a record: whether its values are counted values of the store.
  void startRecord(bool counted);
  // After a walk that went to its end: the record's value, unless recordMapWaits().
  mmdb::DatabaseValue result() const { return result_; }
  // From now on a record that is a map, and closes without a failure, leaves its map waiting, its
  // lookup on the way, until makeRecordMap(): the lookup then overlaps with what the caller does
  // in between. The next record is converted only after that.
  void letRecordMapsWait() { recordMapsWait_ = true; }
  // Whether the last record's map waits.
  bool recordMapWaits() const { return recordMapWaits_; }
  // Makes the map that waits, as its record's end would have made it, in the store's current
  // counting mode, which is to be the mode of that record.
  mmdb::DatabaseValue makeRecordMap();
  // After a walk that the builder stopped: why, as a whole and in parts.
  mmdb::Status takeFailure() { return std::move(failure_); }
  const ConversionFailure& recordFailure() const { return recordFailure_; }
  // Where the walk decodes strings.
  std::string& scratch() { return scratch_; }

  // The events of a record's tape, as its walk would report them, with the hashes and numbers of
  // the tape; false when the builder stopped.
  bool replay(const RecordTape& tape);

  bool objectStart() override;
  bool objectEnd() override;
  bool arrayStart() override;
  bool arrayEnd() override;
  bool key(std::string_view name) override;
  bool string(std::string_view text) override;
  bool number(std::string_view literal) override;
  bool boolean(bool value) override;
  bool null() override;

 private:
  struct Frame {
    size_t firstChild;               // index into mapChildren_ or arrayChildren_
    mmdb::DatabaseValue memberName;  // of the member being read, for maps
    bool isMap;
    bool hasPlaceholders;  // a null or failed member stands among the children
    bool pastSizeLimit;    // an array whose elements are counted in elementsPastLimit_, not kept
  };
  struct CachedName {
    uint64_t hash = 0;
    mmdb::DatabaseValue value;
  };
  // A nested map whose making waits until the container around it closes, its sorted entries
  // kept and the store's slot for it on the way: the lookups of sibling maps then overlap instead
  // of each waiting for memory in turn. Its place among the container's children holds
  // kWaitingMap meanwhile.
  struct WaitingMap {
    size_t firstEntry;  // in waitingEntries_
    uint32_t count;
    uint32_t hash;
    size_t child;  // index into mapChildren_ or arrayChildren_
    bool inMap;
  };

  bool deliver(mmdb::DatabaseValue value);
  void passSizeLimit(Frame& array);
  bool fail(mmdb::ErrorCode code, std::string_view message);
  bool failNumber(std::string_view literal, mmdb::ErrorCode code, std::string_view message);
  bool raise(ConversionFailure&& failed, size_t opened = 0);
  bool openTooDeep(bool isMap);
  bool closeObjectWithPlaceholders();
  bool closeArrayPastSizeLimit();
  void dropReplacedMembers(const Frame& frame);
  size_t compactMembers(const Frame& frame);
  static uint64_t namePlace(std::string_view name);
  mmdb::DatabaseValue internName(std::string_view name);
  void release(mmdb::DatabaseValue value);
  void dropMapChildren(size_t first);
  void dropArrayChildren(size_t first);
  bool closeNestedMap(size_t first);
  bool closeRecordMap(size_t first);
  void makeWaitingMaps(const Frame& frame);
  void makeWaitingMapsFrom(size_t first);

  mmdb::ValueStore& values_;
  std::vector<Frame> frames_;
  std::vector<mmdb::MapEntry> mapChildren_;
  std::vector<mmdb::DatabaseValue> arrayChildren_;
  std::vector<WaitingMap> waitingMaps_;  // innermost container's last
  std::vector<mmdb::MapEntry> waitingEntries_;
  bool recordMapsWait_ = false;
  bool recordMapWaits_ = false;
  std::vector<mmdb::MapEntry> recordEntries_;  // sorted, of the record map that waits
  uint32_t recordHash_ = 0;
  MemberFailures failures_;
  std::vector<uint64_t> memberOrder_;  // scratch of dropReplacedMembers
  // The element counts of the open arrays that have more elements than the format's size field can
  // express, innermost last. Such an array cannot be stored, only refused when it is inserted, so
  // it keeps no elements: its count is all that its message needs.
  std::vector<uint64_t> elementsPastLimit_;
  bool countedRecord_ = false;
  // The outermost container, between a failure and the object that takes it, that has failed: an
  // array around the failing value, or a container too deep for readers. It is built on to its end
  // (so that events need no check) and then gives way to pendingFailure_.
  size_t failedLevel_ = SIZE_MAX;
  ConversionFailure pendingFailure_;
  mmdb::DatabaseValue result_;
  mmdb::Status failure_;             // of the record, once nothing can replace it
  ConversionFailure recordFailure_;  // the same in parts
  std::string scratch_;
  // Records repeat a few member names over and over; a small cache in front of the store keeps
  // their lookups out of its large table.
  CachedName names_[256];  // two places a name: bits 56-63 and 48-55 of its namePlace
};

}  // namespace mmdb_writer
