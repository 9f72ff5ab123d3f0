// Inserting a sequence of networks on several threads, each taking ranges spread over the address
// space, into the tree that inserting them in order on one thread gives.
#pragma once

#include <cstddef>
#include <optional>

#include "mmdb/database_value.h"
#include "mmdb/network_tree.h"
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
};

// The tree that a new NetworkTree of `settings` over `values` holds after inserting every item of
// `networks` in order, with its waiting merges applied, built on up to `threads` threads. Nothing
// when this cannot give that tree: when an insertion fails, when the tree would come near its
// limits of nodes or values, or for settings or sizes it leaves to the one-thread insertion (an
// IPv4 tree, too few networks to share, a process whose address space is limited); the caller then
// inserts in order, which finds the failure. Meanwhile `values` is only read (its lookup tables
// built again if they were given back); the merged maps of the tree are added to it at the end, and
// must not be counting (see setCounting).
std::optional<NetworkTree> insertInParallel(const WriterSettings& settings, ValueStore& values,
                                            NetworkSequence& networks, unsigned threads);

}  // namespace mmdb
