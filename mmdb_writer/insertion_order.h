// The order in which entries go into the tree: by address, when that builds the tree that document
// order builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mmdb_writer/entry_collector.h"

namespace mmdb_writer {

// The indices of the entries before `end`, none of which failed, that no later entry replaces,
// in an order that builds the tree document order builds: by the first address of their network
// in the tree (and, for one first address, in document order), except that a cluster of networks
// sharing addresses goes in document order when in address order a network would come after a
// later one that contains it, and the merges would differ. Networks that share no address give
// the same tree in any order, and by address the insertions walk the tree's memory in one sweep
// rather than all over it.
std::vector<uint32_t> addressOrder(const EntryCollector& collector, size_t end);

}  // namespace mmdb_writer
