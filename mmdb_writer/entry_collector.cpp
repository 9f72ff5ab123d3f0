// EntryCollector: turning members into entries, and the names and failures kept for later.
#include "mmdb_writer/entry_collector.h"

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mmdb/value_store_internal.h"
#include "mmdb_writer/number_conversion.h"
#include "mmdb_writer/record_tape.h"

namespace mmdb_writer {

ParsedName parseName(std::string_view name, bool withNameHash) {
  ParsedName parsed;
  if (const std::optional<NetworkName> network = parseNetworkName(name)) {
    parsed.network = network->key;
    parsed.isNetwork = true;
    parsed.isUsualText = network->isUsualText;
  }
  if (withNameHash) {
    parsed.hasNameHash = true;
    parsed.nameHash = nameHashOf(parsed.isUsualText ? &parsed.network : nullptr, name);
  }
  return parsed;
}

// How many members ahead the store's slots for a tape are loaded.
constexpr size_t kTapeLookAhead = 2;
// How many members ahead the slot for a name among the recent ones is loaded.
constexpr size_t kNameLookAhead = 8;

EntryCollector::EntryCollector(mmdb::ValueStore& values) : values_(values) {
  converter_.emplace(values);
  converter_->letRecordMapsWait();
}

// The entry whose record's map waited takes the map once it is made.
void EntryCollector::takeMadeMap() {
  if (const std::optional<mmdb::DatabaseValue> made = converter_->takeMadeMap()) {
    entries_[waitingEntry_].value = made->id;
  }
}

void EntryCollector::members(std::span<const json::Member> batch, std::string_view /*input*/) {
  converter_->upcoming(batch);
  // Names repeat only in documents out of order; sorted ones need no hashes of them. Out of
  // order, names are parsed a few members ahead, so that their slots among the recent names
  // arrive in time.
  std::array<ParsedName, kNameLookAhead> ahead;
  size_t parsed = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (increasing() && parsed == i) {
      add(batch[i], parseName(batch[i].name, false), nullptr);
      ++parsed;
      continue;
    }
    while (parsed < batch.size() && parsed < i + kNameLookAhead) {
      ParsedName& next = ahead[parsed % kNameLookAhead];
      next = parseName(batch[parsed].name, true);
      prefetchRecent(next.nameHash);
      ++parsed;
    }
    add(batch[i], ahead[i % kNameLookAhead], nullptr);
  }
  converter_->forgetUpcoming();
  takeMadeMap();
}

void EntryCollector::addPrepared(std::span<const json::Member> batch,
                                 std::span<const ParsedName> names,
                                 std::span<const uint64_t> recordHashes, const RecordTapes* tapes,
                                 std::span<const uint32_t> tapeOf,
                                 std::span<const std::optional<mmdb::DatabaseValue>> known) {
  converter_->upcoming(batch, recordHashes, known);
  for (size_t i = 0; i < batch.size(); ++i) {
    // Tapes are of records seen for the first time, which most likely need converting.
    if (i + kTapeLookAhead < tapeOf.size() && tapeOf[i + kTapeLookAhead] != RecordTapes::kNoTape) {
      tapes->tape(tapeOf[i + kTapeLookAhead], batch[i + kTapeLookAhead].value).prefetch(values_);
    }
    if (i + kNameLookAhead < names.size() && names[i + kNameLookAhead].hasNameHash) {
      prefetchRecent(names[i + kNameLookAhead].nameHash);
    }
    if (tapeOf.empty() || tapeOf[i] == RecordTapes::kNoTape) {
      add(batch[i], names[i], nullptr);
    } else {
      const RecordTape tape = tapes->tape(tapeOf[i], batch[i].value);
      add(batch[i], names[i], &tape);
    }
  }
  converter_->forgetUpcoming();
  takeMadeMap();
}

bool EntryCollector::wantsRecordHashes() const {
  return converter_.has_value() && converter_->repeatCacheEnabled();
}

void EntryCollector::releaseBefore(size_t index, size_t addresses) {
  entries_.discardBefore(index);
  addresses_.discardBefore(addresses);
}

size_t EntryCollector::firstFailed() const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint8_t flags = entries_[i].flags;
    if ((flags & kReplaced) == 0 && (flags & (kKeyFailed | kRecordFailed)) != 0) return i;
  }
  return entries_.size();
}

// Into a new array, read at random but many entries at a time, where following the permutation's
// cycles in place would wait for memory at every step; the old array goes at once.
void EntryCollector::arrange(std::span<const uint32_t> order) {
  common::MappedArray<Entry> arranged(common::Access::kInOrder);
  arranged.reserveExactly(order.size());
  arranged.resize(order.size());
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) __builtin_prefetch(&entries_[order[i + kAhead]]);
    arranged[i] = entries_[order[i]];
  }
  entries_ = std::move(arranged);
}

void EntryCollector::releaseValue(const Entry& entry) {
  if ((entry.flags & (kKeyFailed | kRecordFailed)) == 0)
    releaseValue(mmdb::DatabaseValue{entry.value});
}

void EntryCollector::releaseValue(mmdb::DatabaseValue value) {
  mmdb::release(values_, value);
}

bool EntryCollector::releaseValueUnlessLast(const Entry& entry) {
  return (entry.flags & (kKeyFailed | kRecordFailed)) != 0 ||
         mmdb::releaseUnlessLast(values_, mmdb::DatabaseValue{entry.value});
}

mmdb::NetworkKey EntryCollector::key(const Entry& entry) const {
  mmdb::NetworkKey key;
  key.length = entry.length;
  key.prefix = entry.prefix;
  if (entry.length == 4) {
    std::memcpy(key.address.data(), &entry.address, 4);
  } else {
    key.address = addresses_[entry.address];
  }
  return key;
}

std::string_view EntryCollector::name(const Entry& entry,
                                      std::array<char, kMaxNetworkText>& scratch) const {
  if (entry.name == 0) return {scratch.data(), networkText(key(entry), scratch.data())};
  const uint64_t offset = nameOffsets_[entry.name - 1];
  uint32_t size;
  std::memcpy(&size, names_.data() + offset, sizeof size);
  return {names_.data() + offset + sizeof size, size};
}

mmdb::Status EntryCollector::failure(const Entry& entry) const {
  const uint32_t header = failureWords_[entry.value];
  std::vector<mmdb::DatabaseValue> path(header >> 1);
  uint64_t at = entry.value + 1;
  for (mmdb::DatabaseValue& name : path) name.id = failureWords_[at++];
  std::string inner;
  if ((header & 1) != 0) {
    const uint64_t bits = failureWords_[at] | uint64_t{failureWords_[at + 1]} << 32;
    inner = integerBelowRangeMessage(std::to_string(static_cast<int64_t>(bits)));
  } else {
    inner = failureTexts_.stringText(mmdb::DatabaseValue{failureWords_[at]});
  }
  return mmdb::Status::failure(entry.failure, failureMessage(values_, path, inner));
}

void EntryCollector::add(const json::Member& member, const ParsedName& parsed,
                         const RecordTape* tape) {
  // Entry indices, 1 + index included, stay within 32 bits.
  if (entries_.size() >= UINT32_MAX - 1) throw std::bad_alloc();
  Entry entry{};
  if (!parsed.isNetwork) {
    // The record of a member whose name fails is never looked at.
    entry.flags = kKeyFailed;
    entry.name = keepName(member.name);
    notIncreasing();  // such names can repeat too
    fewRuns_ = false;
    replaceRecent(entry, entries_.size(), nameHash(member, parsed));
    entries_.pushBack(entry);
    return;
  }
  const mmdb::NetworkKey& network = parsed.network;
  noteOrder(network);
  entry.length = network.length;
  entry.prefix = network.prefix;
  if (network.length == 4) {
    std::memcpy(&entry.address, network.address.data(), 4);
  } else {
    entry.address = static_cast<uint32_t>(addresses_.size());
    addresses_.pushBack(network.address);
  }
  if (!parsed.isUsualText) entry.name = keepName(member.name);
  mmdb::Result<mmdb::DatabaseValue> record = tape != nullptr
                                                 ? converter_->toMMDBValue(member.value, *tape)
                                                 : converter_->toMMDBValue(member.value);
  takeMadeMap();
  if (record.ok()) {
    entry.value = record.value().id;
    if (record.value() == RecordConverter::kWaitingMap) waitingEntry_ = entries_.size();
  } else {
    entry.flags = kRecordFailed;
    entry.failure = record.code();
    entry.value = keepFailure(converter_->lastFailure());
  }
  if (!increasing()) replaceRecent(entry, entries_.size(), nameHash(member, parsed));
  entries_.pushBack(entry);
}

uint64_t EntryCollector::nameHash(const json::Member& member, const ParsedName& parsed) {
  if (parsed.hasNameHash) return parsed.nameHash;
  return nameHashOf(parsed.isUsualText ? &parsed.network : nullptr, member.name);
}

// Counts the entry out of order unless its network comes after the last one of its family, by
// address and then by prefix.
void EntryCollector::noteOrder(const mmdb::NetworkKey& network) {
  mmdb::NetworkKey& last = network.length == 4 ? lastIPv4_ : lastIPv6_;
  if (networkOrder(network, last) <= 0) {
    notIncreasing();
    std::vector<uint32_t>& starts = runStarts_[network.length == 4 ? 0 : 1];
    if (starts.size() >= kMostRunStarts && starts.size() * kLeastAverageRun > entries_.size()) {
      fewRuns_ = false;
    }
    if (fewRuns_) starts.push_back(static_cast<uint32_t>(entries_.size()));
  }
  last = network;
}

// A failure waiting for the end of the document is kept in a few words from which its message is
// made again, so that a failing document needs no more memory than a valid one: a header (the
// path's length above a bit for an integer), the ids of the member names on its path, innermost
// first, then the integer whose range it is about or the id of its innermost message in
// failureTexts_, which keeps each distinct text once.
uint32_t EntryCollector::keepFailure(const RecordConverter::FailureParts& parts) {
  const uint64_t at = failureWords_.size();
  if (at + parts.path.size() + 3 > UINT32_MAX) throw std::bad_alloc();
  const bool integer = parts.integerBelowRange.has_value();
  failureWords_.pushBack(static_cast<uint32_t>(parts.path.size() << 1) | (integer ? 1u : 0u));
  for (const mmdb::DatabaseValue name : parts.path) failureWords_.pushBack(name.id);
  if (integer) {
    const auto bits = static_cast<uint64_t>(*parts.integerBelowRange);
    failureWords_.pushBack(static_cast<uint32_t>(bits));
    failureWords_.pushBack(static_cast<uint32_t>(bits >> 32));
  } else {
    failureWords_.pushBack(failureTexts_.makeString(parts.message).id);
  }
  return static_cast<uint32_t>(at);
}

uint32_t EntryCollector::keepName(std::string_view name) {
  nameOffsets_.pushBack(names_.size());
  const uint32_t size = static_cast<uint32_t>(name.size());
  names_.append(reinterpret_cast<const char*>(&size), sizeof size);
  names_.append(name.data(), name.size());
  return static_cast<uint32_t>(nameOffsets_.size());
}

}  // namespace mmdb_writer
