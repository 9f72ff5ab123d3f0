// RecordConverter: conversion of records to MMDB values, earlier conversions of the same text
// reused.
#include "mmdb_writer/record_conversion.h"

#include <optional>
#include <string>

#include "mmdb/value_store_internal.h"
#include "mmdb_writer/repeat_cache.h"
#include "mmdb_writer/value_builder.h"

namespace mmdb_writer {

using mmdb::DatabaseValue;

RecordConverter::RecordConverter(mmdb::ValueStore& values)
    : values_(values),
      builder_(std::make_unique<ValueBuilder>(values)),
      repeats_(std::make_unique<RepeatCache>(&values)) {}
// A map still waiting here belongs to a reading that failed, whose record bytes may be gone: it is
// made for its references to settle, and let go.
RecordConverter::~RecordConverter() {
  if (!waiting_) return;
  const auto [waiting, map] = makeWaiting();
  if (waiting.counted) mmdb::release(values_, map);
}

// The map that waits, made in the counting mode of its record, and what waited for it.
std::pair<RecordConverter::Waiting, DatabaseValue> RecordConverter::makeWaiting() {
  const Waiting waiting = *waiting_;
  waiting_.reset();
  mmdb::setCounting(values_, waiting.counted);
  const DatabaseValue map = builder_->makeRecordMap();
  mmdb::setCounting(values_, false);
  return {waiting, map};
}

void RecordConverter::letRecordMapsWait() {
  builder_->letRecordMapsWait();
}

// The repeat cache takes the map as find() left it: no record was remembered since.
void RecordConverter::makeWaitingMap() {
  if (!waiting_) return;
  const auto [waiting, map] = makeWaiting();
  made_ = map;
  repeats_->remember(waiting.record, map, waiting.textHash);
}

void RecordConverter::upcoming(std::span<const json::Member> members,
                               std::span<const uint64_t> recordHashes,
                               std::span<const std::optional<DatabaseValue>> known) {
  repeats_->upcoming(members, recordHashes, known);
}

void RecordConverter::forgetUpcoming() {
  makeWaitingMap();
  repeats_->forgetUpcoming();
}

RecordConverter::FailureParts RecordConverter::lastFailure() const {
  const ConversionFailure& failed = builder_->recordFailure();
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
  return convert(record, nullptr);
}

mmdb::Result<DatabaseValue> RecordConverter::toMMDBValue(const json::Value& record,
                                                         const RecordTape& tape) {
  return convert(record, &tape);
}

mmdb::Result<DatabaseValue> RecordConverter::convert(const json::Value& record,
                                                     const RecordTape* tape) {
  // A record that the repeat cache answers without its table leaves the waiting map waiting.
  if (waiting_ && !repeats_->knownAhead(record)) makeWaitingMap();
  if (std::optional<DatabaseValue> known = repeats_->find(record)) {
    // Values made while not counting are permanent, and a retain would only wait for memory.
    if (counted_) mmdb::retain(values_, *known);
    return *known;
  }
  builder_->startRecord(counted_);
  mmdb::setCounting(values_, counted_);
  const bool converted =
      tape != nullptr ? builder_->replay(*tape) : record.walk(*builder_, builder_->scratch());
  mmdb::setCounting(values_, false);
  if (!converted) return builder_->takeFailure();
  if (builder_->recordMapWaits()) {
    waiting_ = Waiting{record, repeats_->lookedHash(), counted_};
    return kWaitingMap;
  }
  repeats_->remember(record, builder_->result());
  return builder_->result();
}

mmdb::Result<DatabaseValue> toMMDBValue(const json::Value& record, mmdb::ValueStore& values) {
  RecordConverter converter(values);
  return converter.toMMDBValue(record);
}

}  // namespace mmdb_writer
