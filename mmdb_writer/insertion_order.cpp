// Sorting entries by address, and the test that the sorted order merges as document order does.
#include "mmdb_writer/insertion_order.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace mmdb_writer {
namespace {

__extension__ typedef unsigned __int128 UInt128;

// An entry's network as a range of the tree's 128-bit addresses (IPv4 lies under ::/96).
struct Range {
  UInt128 first;
  UInt128 last;
};

Range rangeOf(const mmdb::NetworkKey& key) {
  UInt128 first = 0;
  for (size_t i = 0; i < key.length; ++i) first = first << 8 | key.address[i];
  const int bits = key.length * 8 - key.prefix;  // host bits
  const UInt128 hostMask = bits == 128 ? ~UInt128{0} : (UInt128{1} << bits) - 1;
  return {first, first | hostMask};
}

// Puts the `count` words in the order of their byte at `shift`, in place: each word is swapped
// straight into the next free place of its bucket. With 256 buckets the places being filled stay
// in cache, where a pass over more buckets would miss it for nearly every word.
void sortByByte(uint64_t* words, size_t count, int shift) {
  constexpr size_t kBuckets = 256;
  const auto bucketOf = [shift](uint64_t word) { return (word >> shift) & (kBuckets - 1); };
  // Fewer words than buckets are sorted whole.
  if (count < kBuckets || shift < 0) {
    std::sort(words, words + count);
    return;
  }
  std::array<size_t, kBuckets + 1> starts{};
  for (size_t i = 0; i < count; ++i) ++starts[bucketOf(words[i]) + 1];
  for (size_t bucket = 0; bucket < kBuckets; ++bucket) starts[bucket + 1] += starts[bucket];
  std::array<size_t, kBuckets> next;
  std::copy(starts.begin(), starts.end() - 1, next.begin());
  for (size_t bucket = 0; bucket < kBuckets; ++bucket) {
    while (next[bucket] < starts[bucket + 1]) {
      uint64_t word = words[next[bucket]];
      for (size_t home = bucketOf(word); home != bucket; home = bucketOf(word)) {
        std::swap(word, words[next[home]++]);
      }
      words[next[bucket]++] = word;
    }
  }
  for (size_t bucket = 0; bucket < kBuckets; ++bucket) {
    sortByByte(words + starts[bucket], starts[bucket + 1] - starts[bucket], shift - 8);
  }
}

// IPv4 networks, the most common, sort as one 64-bit word each: the address above the index, so
// that the indices of one address stay increasing. In place, since the entries and their values
// are all still held: a byte at a time from the top, each bucket on its own.
void sortByAddress(std::vector<uint64_t>& words) {
  sortByByte(words.data(), words.size(), 56);
}

struct IPv6Item {
  UInt128 first;
  uint32_t index;
  friend bool operator<(const IPv6Item& left, const IPv6Item& right) {
    return left.first != right.first ? left.first < right.first : left.index < right.index;
  }
};

// Networks already placed that contain the ones to come, widest first, each with the latest
// document position of it and every network containing it.
class EnclosingNetworks {
 public:
  // Whether the network at `index` may go in now: it does not lie inside a network placed
  // before it that follows it in the document.
  bool admit(const Range& range, uint32_t index) {
    // Ranges of aligned networks either nest or do not meet. Sorted by first address, a network
    // that ends before this one starts contains nothing to come, nor need one that lies inside
    // this one be kept: what comes inside it comes inside this one too.
    while (!open_.empty() &&
           (open_.back().range.last < range.first ||
            (open_.back().range.first == range.first && open_.back().range.last <= range.last))) {
      open_.pop_back();
    }
    const uint32_t latest = open_.empty() ? index : std::max(index, open_.back().latest);
    open_.push_back({range, latest});
    return latest == index;
  }

 private:
  struct Open {
    Range range;
    uint32_t latest;
  };
  std::vector<Open> open_;
};

}  // namespace

std::vector<uint32_t> addressOrder(const EntryCollector& collector, size_t end) {
  const common::MappedArray<Entry>& entries = collector.entries();
  std::vector<uint64_t> ipv4;
  std::vector<IPv6Item> ipv6;
  std::vector<uint8_t> ipv4Prefixes(end);
  for (size_t i = 0; i < end; ++i) {
    const Entry& entry = entries[i];
    if ((entry.flags & kReplaced) != 0) continue;
    const auto index = static_cast<uint32_t>(i);
    if (entry.length == 4) {
      std::array<uint8_t, 4> bytes;
      std::memcpy(bytes.data(), &entry.address, 4);
      const uint32_t address =
          uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
      ipv4.push_back(uint64_t{address} << 32 | index);
      ipv4Prefixes[i] = entry.prefix;
    } else {
      ipv6.push_back({rangeOf(collector.key(entry)).first, index});
    }
  }
  sortByAddress(ipv4);
  std::sort(ipv6.begin(), ipv6.end());

  std::vector<uint32_t> order;
  order.reserve(ipv4.size() + ipv6.size());
  // Networks that share addresses form clusters of overlapping ranges; clusters share none, so
  // they may go in any order, and each goes in by address or, when that would change a merge, in
  // document order.
  EnclosingNetworks enclosing;
  size_t clusterBegin = 0;
  UInt128 clusterLast = 0;
  bool clusterInOrder = true;
  auto endCluster = [&] {
    if (!clusterInOrder)
      std::sort(order.begin() + static_cast<ptrdiff_t>(clusterBegin), order.end());
    clusterBegin = order.size();
    clusterInOrder = true;
  };
  size_t next4 = 0;
  size_t next6 = 0;
  while (next4 < ipv4.size() || next6 < ipv6.size()) {
    Range range;
    uint32_t index;
    // IPv4 networks lie under ::/96, so their first address in the tree is the IPv4 address.
    const bool takeIPv4 =
        next6 == ipv6.size() ||
        (next4 < ipv4.size() &&
         IPv6Item{ipv4[next4] >> 32, static_cast<uint32_t>(ipv4[next4])} < ipv6[next6]);
    if (takeIPv4) {
      index = static_cast<uint32_t>(ipv4[next4]);
      const UInt128 first = ipv4[next4] >> 32;
      const int hostBits = 32 - ipv4Prefixes[index];
      range = {first, first | ((UInt128{1} << hostBits) - 1)};
      ++next4;
    } else {
      index = ipv6[next6].index;
      range = rangeOf(collector.key(entries[index]));
      ++next6;
    }
    if (order.empty() || range.first > clusterLast) {
      endCluster();
      clusterLast = range.last;
    } else {
      clusterLast = std::max(clusterLast, range.last);
    }
    if (!enclosing.admit(range, index)) clusterInOrder = false;
    order.push_back(index);
  }
  endCluster();
  return order;
}

}  // namespace mmdb_writer
