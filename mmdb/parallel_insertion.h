// Inserting a sequence of networks on several threads, each taking ranges spread over the address
// space, into the tree that inserting them in order on one thread gives.
#pragma once

#include <cstddef>
#include <optional>

#include "mmdb/database_value.h"
#include "mmdb/network_tree.h"
#include "mmdb/status.h"
#include "mmdb/writer_settings.h"

namespace mmdb {

// The networks to insert, in order, as their owner keeps them. Read from several threads at once.
class NetworkSequence {
 public:
  virtual ~NetworkSequence() = default;
  virtual size_t size() const = 0;
  // The network and value of item `index`, or false for an item to pass over.
  virtual bool item(size_t index, NetworkKey& key, DatabaseValue& value) const = 0;
  // Called once the items have all been read and the tree holds references to their values: they
  // are not read again, and their owner may give back their memory and their references.
  virtual void itemsRead() {}
  // Called, perhaps from several threads at once, when the items before `index` will not be read
  // again, only where no insertion can fail, so that nothing inserts them in order afterwards:
  // their owner may give back their memory at once. Of their references it may give back all but
  // the last one of each value (see releaseUnlessLast), while the other threads still read the
  // values; the rest waits for itemsRead().
  virtual void discardBefore(size_t /*index*/) {}
};

// Whether the parallel insertion may hold every network until it is done, as it must when an
// insertion could fail: the caller then inserts them in order to find the failure. Holding them
// takes more memory at once than inserting in order, where the tree grows into the memory of the
// networks inserted; without it the parallel insertion is done only where the networks can go as
// they are read.
enum class Holding { kAllowed, kNotAllowed };

// The tree that a new NetworkTree of `settings` over `values` holds after inserting every item of
// `networks` in order, with its waiting merges applied, built on up to `threads` threads. Nothing
// when this cannot give that tree, with the items all still there: when an insertion fails, when
// the tree would come near its limits of nodes or values, or for settings or sizes it leaves to
// the one-thread insertion (an IPv4 tree, too few networks to share, a process whose address space
// is limited, networks it would have to hold without `holding`); the caller then inserts in order,
// which finds the failure. Where every network is valid and its value a map that can be encoded,
// and the networks are too few to bring the tree near its limits, no insertion can fail:
// the items are then discarded as they are read (see NetworkSequence::discardBefore), and a
// failure all the same is an internal one. Meanwhile `values` is only read (its lookup tables
// built again if they were given back); the merged maps of the tree are added to it at the end,
// and must not be counting (see setCounting).
Result<std::optional<NetworkTree>> insertInParallel(const WriterSettings& settings,
                                                    ValueStore& values, NetworkSequence& networks,
                                                    unsigned threads,
                                                    Holding holding = Holding::kAllowed);

}  // namespace mmdb
