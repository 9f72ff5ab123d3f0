// The entries that go into the tree before the first one that fails, as a sequence of networks
// that the parallel insertion reads.
#pragma once

#include <cstddef>
#include <mutex>

#include "common/mapped_array.h"
#include "mmdb/parallel_insertion.h"
#include "mmdb_writer/entry_collector.h"

namespace mmdb_writer {

class InsertedEntries final : public mmdb::NetworkSequence {
 public:
  // The first `count` entries, none of which failed (see EntryCollector::firstFailed). When the
  // entries were arranged out of document order (`addressesInOrder` false), the IPv6 addresses
  // they refer to are not in theirs, and stay.
  InsertedEntries(EntryCollector& collector, size_t count, bool addressesInOrder);

  size_t size() const override { return count_; }
  // Replaced entries are passed over.
  bool item(size_t index, mmdb::NetworkKey& key, mmdb::DatabaseValue& value) const override;
  // Gives back the entries' references and memory.
  void itemsRead() override;
  // Gives back the memory of the entries before `index`, and their references but the last of a
  // value, which wait in a list for itemsRead.
  void discardBefore(size_t index) override;

 private:
  EntryCollector& collector_;
  size_t count_ = 0;
  std::mutex discarding_;  // discardBefore may be called from several threads
  size_t discarded_ = 0;   // the entries before this one are discarded
  // The values whose last references the entries discarded held, one for each entry; room for all
  // of them is mapped at once, and only what they fill takes memory.
  common::MappedArray<mmdb::DatabaseValue> discardedReferences_{common::Access::kInOrder};
  size_t ipv6Addresses_ = 0;  // of the entries in the sequence, for EntryCollector::releaseBefore
  bool addressesInOrder_;
};

}  // namespace mmdb_writer
