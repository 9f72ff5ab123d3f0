// The entries that go into the tree before the first one that fails, as a sequence of networks
// that the parallel insertion reads.
#pragma once

#include <cstddef>

#include "mmdb/parallel_insertion.h"
#include "mmdb_writer/entry_collector.h"

namespace mmdb_writer {

class InsertedEntries final : public mmdb::NetworkSequence {
 public:
  // The entries up to the first one that is not replaced and whose name or record failed. When
  // the entries were arranged out of document order (`addressesInOrder` false), the IPv6
  // addresses they refer to are not in theirs, and stay.
  InsertedEntries(EntryCollector& collector, bool addressesInOrder);

  size_t size() const override { return count_; }
  // Replaced entries are passed over.
  bool item(size_t index, mmdb::NetworkKey& key, mmdb::DatabaseValue& value) const override;
  // Gives back the entries' references and memory.
  void itemsRead() override;

  // IPv6 addresses of the entries in the sequence, for EntryCollector::releaseBefore.
  size_t ipv6Addresses() const { return ipv6Addresses_; }

 private:
  EntryCollector& collector_;
  size_t count_ = 0;
  size_t ipv6Addresses_ = 0;
  bool addressesInOrder_;
};

}  // namespace mmdb_writer
