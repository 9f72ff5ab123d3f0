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
  for (const mmdb::DatabaseValue value : discardedReferences_) collector_.releaseValue(value);
  discardedReferences_ = common::MappedArray<mmdb::DatabaseValue>();
  const common::MappedArray<Entry>& entries = collector_.entries();
  for (size_t i = discarded_; i < count_; ++i) {
    if ((entries[i].flags & kReplaced) == 0) collector_.releaseValue(entries[i]);
  }
  collector_.releaseBefore(count_, addressesInOrder_ ? ipv6Addresses_ : 0);
}

void InsertedEntries::discardBefore(size_t index) {
  std::lock_guard lock(discarding_);
  if (index <= discarded_) return;
  discardedReferences_.reserveExactly(count_);
  const common::MappedArray<Entry>& entries = collector_.entries();
  for (size_t i = discarded_; i < index; ++i) {
    // Only the last reference to a value waits: its release would take the value apart, which
    // the threads still reading the store must not see.
    if ((entries[i].flags & kReplaced) == 0 && !collector_.releaseValueUnlessLast(entries[i])) {
      discardedReferences_.pushBack(mmdb::DatabaseValue{entries[i].value});
    }
  }
  // The IPv6 addresses stay until itemsRead: which of them lie before `index` would take counting.
  collector_.releaseBefore(index, 0);
  discarded_ = index;
}

}  // namespace mmdb_writer
