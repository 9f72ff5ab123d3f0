// InsertedEntries: the collector's entries before the first failure, read from any thread.
#include "mmdb_writer/inserted_entries.h"

namespace mmdb_writer {

InsertedEntries::InsertedEntries(EntryCollector& collector, size_t count, bool addressesInOrder)
    : collector_(collector), count_(count), addressesInOrder_(addressesInOrder) {
  if (!addressesInOrder) return;
  const common::MappedArray<Entry>& entries = collector.entries();
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].length == 16) ++ipv6Addresses_;
  }
}

bool InsertedEntries::item(size_t index, mmdb::NetworkKey& key, mmdb::DatabaseValue& value) const {
  const Entry& entry = collector_.entries()[index];
  if ((entry.flags & kReplaced) != 0) return false;
  key = collector_.key(entry);
  value = mmdb::DatabaseValue{entry.value};
  return true;
}

void InsertedEntries::itemsRead() {
  const common::MappedArray<Entry>& entries = collector_.entries();
  for (size_t i = 0; i < count_; ++i) {
    if ((entries[i].flags & kReplaced) == 0) collector_.releaseValue(entries[i]);
  }
  collector_.releaseBefore(count_, addressesInOrder_ ? ipv6Addresses_ : 0);
}

}  // namespace mmdb_writer
