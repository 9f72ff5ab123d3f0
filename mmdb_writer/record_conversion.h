// Conversion of JSON records into MMDB values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "mmdb/status.h"
#include "mmdb/value_store_internal.h"

namespace mmdb_writer {

class RepeatCache;
struct RecordTape;
class ValueBuilder;

// Converts records one after another, reusing its working memory between them.
class RecordConverter {
 public:
  explicit RecordConverter(mmdb::ValueStore& values);
  ~RecordConverter();
  RecordConverter(const RecordConverter&) = delete;
  RecordConverter& operator=(const RecordConverter&) = delete;

  // Whether the values made from now on are counted values of the store (see
  // mmdb::setCounting), each result with one reference for the caller; off at first, when
  // results are permanent.
  void countValues(bool counted) { counted_ = counted; }

  // As the free function toMMDBValue below. The record's bytes need to last only for the call,
  // or, with record maps let wait, until the map of the record is made.
  mmdb::Result<mmdb::DatabaseValue> toMMDBValue(const json::Value& record);
  // The same, from the record's tape where it has to be converted.
  mmdb::Result<mmdb::DatabaseValue> toMMDBValue(const json::Value& record, const RecordTape& tape);
  // The records that the next conversions will be of, in order (some may be skipped), so that the
  // memory their conversion reads is on its way by then; see RepeatCache::upcoming.
  void upcoming(std::span<const json::Member> members, std::span<const uint64_t> recordHashes = {},
                std::span<const std::optional<mmdb::DatabaseValue>> known = {});
  // Forgets the upcoming records, before their bytes are reused; makes the map that waits.
  void forgetUpcoming();

  // From now on a record that converts to a map may give kWaitingMap instead of its value: the
  // map is made, its lookup having overlapped with other work, when the next record's conversion
  // needs the store, at makeWaitingMap() or at forgetUpcoming(), while the record's bytes last.
  // takeMadeMap() then gives its value, once.
  void letRecordMapsWait();
  static constexpr mmdb::DatabaseValue kWaitingMap{UINT32_MAX - 1};
  void makeWaitingMap();
  std::optional<mmdb::DatabaseValue> takeMadeMap() { return std::exchange(made_, std::nullopt); }

  // What made the last call of toMMDBValue fail, in parts, so that a caller holding many failures
  // can keep them compactly and give the message again with failureMessage. Valid until the next
  // conversion.
  struct FailureParts {
    mmdb::ErrorCode code = mmdb::ErrorCode::kInvalidRecord;
    std::span<const mmdb::DatabaseValue> path;  // member names, innermost first
    std::string_view message;                   // the innermost message
    std::optional<int64_t> integerBelowRange;   // the integer whose range the message is about
  };
  FailureParts lastFailure() const;

  // Of the table of records converted before, while it is in use (empty once it gave up).
  mmdb::ProbeStatistics repeatCacheProbes() const;
  // Whether the table of records converted before is still in use.
  bool repeatCacheEnabled() const;
  // That table, for other threads to look records up in (see RepeatCache::shareLookups).
  RepeatCache& repeatCache() { return *repeats_; }

 private:
  mmdb::Result<mmdb::DatabaseValue> convert(const json::Value& record, const RecordTape* tape);

  mmdb::ValueStore& values_;
  std::unique_ptr<ValueBuilder> builder_;
  std::unique_ptr<RepeatCache> repeats_;
  bool counted_ = false;
  // The record whose map waits, the hash its lookup in the repeat cache had, and whether its
  // values are counted.
  struct Waiting {
    json::Value record;
    uint64_t textHash;
    bool counted;
  };
  std::optional<Waiting> waiting_;
  std::optional<mmdb::DatabaseValue> made_;
  std::pair<Waiting, mmdb::DatabaseValue> makeWaiting();
};

// The message of a conversion failure: the member names on its path (innermost first, names of
// `values`), each followed by ": ", outermost first, then the innermost message.
std::string failureMessage(const mmdb::ValueStore& values,
                           std::span<const mmdb::DatabaseValue> path, std::string_view message);

// A JSON value as an MMDB value: objects become maps (null members left out), arrays arrays (a null
// element is refused), strings UTF-8 strings, numbers by jsonNumberToMMDB, booleans booleans and
// null the empty value. A failure inside an object is prefixed with the member's name and ": ".
mmdb::Result<mmdb::DatabaseValue> toMMDBValue(const json::Value& record, mmdb::ValueStore& values);

}  // namespace mmdb_writer
