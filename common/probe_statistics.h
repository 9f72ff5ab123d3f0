// How long the lookups of a hash table's entries are: a diagnostic for tests and benchmarks.
#pragma once

#include <cstddef>

namespace common {

// How many slots a lookup of each stored entry visits in a hash table, over all its entries: the
// most and the total. Inputs chosen to make many hashes collide would show as long lookups here.
struct ProbeStatistics {
  size_t entries = 0;
  size_t longest = 0;
  size_t total = 0;

  double mean() const {
    return entries == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(entries);
  }
  void add(size_t probes) {
    ++entries;
    total += probes;
    if (probes > longest) longest = probes;
  }
};

}  // namespace common
