// Parallel insertion: one tree per range of addresses over an overlay of the frozen value store,
// then the ranges' records joined under a crown built as the tree would have built it.
#include "mmdb/parallel_insertion.h"

#include <pthread.h>
#include <sys/resource.h>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/mapped_array.h"
#include "mmdb/network_tree_internal.h"
#include "mmdb/overlay_store.h"
#include "mmdb/value_store_internal.h"

namespace mmdb {
namespace {

// A placed address of the IPv6 tree, IPv4 ones under ::/96.
__extension__ using Address = unsigned __int128;
constexpr Address kAllOnes = ~Address{0};

// The addresses of a network, first to last.
struct AddressSpan {
  Address first = 0;
  Address last = kAllOnes;
};

// A network that is not one (a bad length or prefix) spans everything, so that every slice meets it
// and fails on it.
AddressSpan spanOf(const NetworkKey& key) {
  Address first = 0;
  int prefix = 0;
  if (key.length == 4 && key.prefix <= 32) {
    first = common::loadBigEndian64(key.address.data()) >> 32;
    prefix = key.prefix + 96;
  } else if (key.length == 16 && key.prefix <= 128) {
    first = Address{common::loadBigEndian64(key.address.data())} << 64 |
            common::loadBigEndian64(key.address.data() + 8);
    prefix = key.prefix;
  } else {
    return {};
  }
  const Address hostMask = prefix == 0 ? kAllOnes : (Address{1} << (128 - prefix)) - 1;
  return {first & ~hostMask, first | hostMask};
}

// The networks sampled for the split, and the fewest sampled networks a slice is given.
constexpr size_t kSamples = 4096;
constexpr size_t kFewestSamplesPerSlice = 64;

// An aligned block of addresses, address/prefix, that a slice's range is tiled with, and the record
// at its top: a value or empty record covering it, or the node whose subtree holds it.
struct Tile {
  Address address = 0;
  int prefix = 0;
  RecordWord word = 0;
};

int trailingZeros(Address address) {
  const auto low = static_cast<uint64_t>(address);
  if (low != 0) return std::countr_zero(low);
  const auto high = static_cast<uint64_t>(address >> 64);
  return high != 0 ? 64 + std::countr_zero(high) : 128;
}

int floorLog2(Address nonZero) {
  const auto high = static_cast<uint64_t>(nonZero >> 64);
  if (high != 0) return 127 - std::countl_zero(high);
  return 63 - std::countl_zero(static_cast<uint64_t>(nonZero));
}

// The largest aligned blocks that tile [first, last], in address order.
std::vector<Tile> tilesOf(AddressSpan range) {
  std::vector<Tile> tiles;
  Address at = range.first;
  for (;;) {
    const int alignment = trailingZeros(at);
    const Address rest = range.last - at;  // addresses after `at` that the range still holds
    const int fitting = rest == kAllOnes ? 128 : floorLog2(rest + 1);
    const int hostBits = std::min(alignment, fitting);
    tiles.push_back(Tile{at, 128 - hostBits, 0});
    const Address blockLast = at | (hostBits == 128 ? kAllOnes : (Address{1} << hostBits) - 1);
    if (blockLast == range.last) return tiles;
    at = blockLast + 1;
  }
}

unsigned bitAt(Address address, int depth) {
  return static_cast<unsigned>(address >> (127 - depth)) & 1u;
}

// The record word of `nodes` at the top of the block: the record at its depth, or the value or
// empty record above that covers it.
RecordWord recordAt(std::span<const StoredNode> nodes, Address address, int prefix) {
  NodeIndex node = kRootNode;
  for (int depth = 0;; ++depth) {
    const RecordWord word = nodes[node].records[bitAt(address, depth)];
    if (depth + 1 == prefix || !holdsNode(word)) return word;
    node = wordNode(word);
  }
}

constexpr RecordWord nodeWord(NodeIndex node) {
  return node << 1;
}
constexpr RecordWord valueWord(DatabaseValue value) {
  return value.id << 1 | 1;
}

// One range of addresses and the tree that takes the networks meeting it.
struct Slice {
  AddressSpan range;
  std::optional<OverlayStore> store;
  std::optional<OverlayTree> tree;
  bool failed = false;
  std::vector<Tile> tiles;
  std::vector<DatabaseValue> ownMapsHeld;  // by the tiles, whose members hold references
  std::exception_ptr thrown;
};

// Inserts the slice's networks and finds its tiles' records.
void buildSlice(Slice& slice, const WriterSettings& settings, const ValueStore& values,
                const NetworkSequence& networks) {
  slice.store.emplace(values);
  Result<OverlayTree> created = OverlayTree::create(settings, *slice.store);
  if (!created.ok()) {
    slice.failed = true;
    return;
  }
  OverlayTree& tree = slice.tree.emplace(std::move(created).value());
  NetworkKey key;
  DatabaseValue value;
  for (size_t index = 0; index < networks.size(); ++index) {
    if (!networks.item(index, key, value)) continue;
    const AddressSpan span = spanOf(key);
    if (span.first > slice.range.last || span.last < slice.range.first) continue;
    if (!tree.insertNetwork(key, value).ok()) {
      slice.failed = true;
      return;
    }
  }
  if (!tree.applyPendingMerges().ok()) {
    slice.failed = true;
    return;
  }

  slice.tiles = tilesOf(slice.range);
  for (Tile& tile : slice.tiles) tile.word = recordAt(tree.nodes(), tile.address, tile.prefix);
}

// Appends the subtrees below the slice's tiles to `out`, each value in base ids, and gives each
// tile the word of its copy. Own maps go into the store as they are met; `made` keeps the
// reference that making each gave, and each record that holds one takes one.
void joinSlice(Slice& slice, ValueStore& values, common::MappedArray<StoredNode>& out,
               std::vector<DatabaseValue>& made) {
  const std::span<const StoredNode> nodes = slice.tree->nodes();
  const OverlayStore& store = *slice.store;
  const uint32_t firstOwnId = store.firstOwnId();
  std::vector<uint32_t> baseIds(store.mostOwnMaps(), 0);  // by own id - firstOwnId, 0 until made
  std::vector<MapEntry> scratch;
  auto inBase = [&](RecordWord word) {
    if (!holdsValue(word) || wordValue(word).id < firstOwnId) return word;
    uint32_t& id = baseIds[wordValue(word).id - firstOwnId];
    if (id == 0) {
      const std::span<const MapEntry> entries = store.mapEntries(wordValue(word));
      scratch.assign(entries.begin(), entries.end());
      const DatabaseValue map = makeCountedMap(values, scratch);
      made.push_back(map);
      id = map.id;
    }
    retain(values, DatabaseValue{id});  // the record's reference
    return valueWord(DatabaseValue{id});
  };
  struct Copy {
    NodeIndex from;
    NodeIndex to;
  };
  std::vector<Copy> pending;
  auto copyOf = [&](NodeIndex from) {
    const auto to = static_cast<NodeIndex>(out.size());
    out.pushBack(StoredNode{});
    pending.push_back({from, to});
    return nodeWord(to);
  };
  for (Tile& tile : slice.tiles) {
    if (!holdsNode(tile.word)) {
      tile.word = inBase(tile.word);
      continue;
    }
    tile.word = copyOf(wordNode(tile.word));
    while (!pending.empty()) {
      const Copy copy = pending.back();
      pending.pop_back();
      for (unsigned side = 0; side < 2; ++side) {
        const RecordWord word = nodes[copy.from].records[side];
        const RecordWord copied = holdsNode(word) ? copyOf(wordNode(word)) : inBase(word);
        out[copy.to].records[side] = copied;
      }
    }
  }
}

// Each record of a base value that the slice's tiles hold takes a reference to it, as the tree's
// records do, and each own map they hold one to each of its members, until the map is in the
// store: the networks' references can then go before the join.
void retainBaseValues(Slice& slice, ValueStore& values) {
  const std::span<const StoredNode> nodes = slice.tree->nodes();
  const OverlayStore& store = *slice.store;
  std::vector<bool> held(store.mostOwnMaps(), false);
  auto take = [&](RecordWord word) {
    if (!holdsValue(word)) return;
    const DatabaseValue value = wordValue(word);
    if (!store.isOwn(value)) {
      retain(values, value);
      return;
    }
    if (held[value.id - store.firstOwnId()]) return;
    held[value.id - store.firstOwnId()] = true;
    slice.ownMapsHeld.push_back(value);
    for (const MapEntry& member : store.mapEntries(value)) retain(values, member.value);
  };
  std::vector<NodeIndex> pending;
  for (const Tile& tile : slice.tiles) {
    if (!holdsNode(tile.word)) {
      take(tile.word);
      continue;
    }
    pending.push_back(wordNode(tile.word));
    while (!pending.empty()) {
      const NodeIndex node = pending.back();
      pending.pop_back();
      for (const RecordWord word : nodes[node].records) {
        if (holdsNode(word)) {
          pending.push_back(wordNode(word));
        } else {
          take(word);
        }
      }
    }
  }
}

// What a slice's thread runs: the slice's insertion, any exception kept for the calling thread.
struct SliceWork {
  Slice* slice;
  const WriterSettings* settings;
  const ValueStore* values;
  const NetworkSequence* networks;

  void operator()() const {
    try {
      buildSlice(*slice, *settings, *values, *networks);
    } catch (...) {
      slice->thrown = std::current_exception();
    }
  }
  static void* run(void* work) {
    (*static_cast<const SliceWork*>(work))();
    return nullptr;
  }
};

// The slices' threads get small stacks, as the tree's recursions are bounded by its depth, so that
// many of them fit in a limited address space.
constexpr size_t kSliceStackBytes = size_t{1} << 20;

// Builds every slice, slice 0 on this thread, the others on threads of their own or here when no
// thread can be started; rethrows the first exception of any.
void buildSlices(std::vector<Slice>& slices, const WriterSettings& settings,
                 const ValueStore& values, const NetworkSequence& networks) {
  std::vector<SliceWork> works;
  works.reserve(slices.size());
  for (Slice& slice : slices) works.push_back(SliceWork{&slice, &settings, &values, &networks});
  std::vector<pthread_t> threads;
  std::vector<size_t> here{0};
  pthread_attr_t attributes;
  const bool sized = pthread_attr_init(&attributes) == 0 &&
                     pthread_attr_setstacksize(&attributes, kSliceStackBytes) == 0;
  for (size_t index = 1; index < slices.size(); ++index) {
    pthread_t thread;
    if (sized && pthread_create(&thread, &attributes, SliceWork::run, &works[index]) == 0) {
      threads.push_back(thread);
    } else {
      here.push_back(index);
    }
  }
  (void)pthread_attr_destroy(&attributes);
  for (const size_t index : here) works[index]();
  for (const pthread_t thread : threads) (void)pthread_join(thread, nullptr);
  for (const Slice& slice : slices) {
    if (slice.thrown) std::rethrow_exception(slice.thrown);
  }
}

// The ranges of the slices: split where the sampled networks divide into equal shares.
std::vector<AddressSpan> rangesOf(NetworkSequence& networks, unsigned threads) {
  std::vector<Address> samples;
  const size_t count = networks.size();
  const size_t taken = std::min(count, kSamples);
  samples.reserve(taken);
  NetworkKey key;
  DatabaseValue value;
  for (size_t sample = 0; sample < taken; ++sample) {
    const size_t index = static_cast<size_t>(static_cast<Address>(sample) * count / taken);
    if (networks.item(index, key, value)) samples.push_back(spanOf(key).first);
  }
  std::sort(samples.begin(), samples.end());
  const size_t slices = std::min<size_t>(threads, samples.size() / kFewestSamplesPerSlice);
  std::vector<AddressSpan> ranges;
  Address first = 0;
  for (size_t slice = 1; slice < slices; ++slice) {
    const Address split = samples[slice * samples.size() / slices];
    if (split <= first) continue;
    ranges.push_back({first, split - 1});
    first = split;
  }
  ranges.push_back({first, kAllOnes});
  return ranges;
}

// The record over the block address/depth, from the tiles in order from `next` on: the tile
// itself, or the records of its two halves, collapsed into one when they hold the same value or
// are both empty, as the tree keeps no node whose halves are alike. The root stays a node.
RecordWord crownOver(const std::vector<Tile>& tiles, size_t& next, Address address, int depth,
                     common::MappedArray<StoredNode>& nodes, ValueStore& values) {
  if (tiles[next].prefix == depth) return tiles[next++].word;
  const RecordWord left = crownOver(tiles, next, address, depth + 1, nodes, values);
  const RecordWord right =
      crownOver(tiles, next, address | Address{1} << (127 - depth), depth + 1, nodes, values);
  if (depth == 0) {
    nodes[kRootNode].records = {left, right};
    return 0;
  }
  if (left == right && !holdsNode(left)) {
    if (holdsValue(left)) release(values, wordValue(left));  // two records became one
    return left;
  }
  const auto node = static_cast<NodeIndex>(nodes.size());
  nodes.pushBack(StoredNode{{left, right}});
  return nodeWord(node);
}

// Whether the process may map only so much memory (RLIMIT_AS): the parallel insertion needs more
// than inserting in order (the entries stay until every slice has succeeded, and each thread
// maps memory of its own), so a process held to a limit inserts in order.
bool addressSpaceLimited() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

std::optional<NetworkTree> insertInParallel(const WriterSettings& settings, ValueStore& values,
                                            NetworkSequence& networks, unsigned threads) {
  if (threads < 2 || settings.ip_version != 6 || addressSpaceLimited()) return std::nullopt;
  std::vector<AddressSpan> ranges = rangesOf(networks, threads);
  if (ranges.size() < 2) return std::nullopt;
  Result<NetworkTree> tree = NetworkTree::create(settings, values);
  if (!tree.ok()) return std::nullopt;
  prepareForSharedReads(values);

  std::vector<Slice> slices(ranges.size());
  for (size_t index = 0; index < slices.size(); ++index) slices[index].range = ranges[index];
  const ValueStore& frozen = values;
  buildSlices(slices, settings, frozen, networks);

  // The one-thread insertion would have held no more nodes or values at once than all the slices
  // together (and the crown): within the limits there, it cannot have failed on them either.
  uint64_t mostNodes = 1;
  uint64_t mostValues = valueCount(values);
  for (const Slice& slice : slices) {
    if (slice.failed) return std::nullopt;
    mostNodes += slice.tree->nodes().size() + uint64_t{128} * slice.tiles.size();
    mostValues += slice.store->mostOwnMaps();
  }
  if (mostNodes > kMaxNodeIndex || mostValues > kMaxPackedIndex) return std::nullopt;
  for (Slice& slice : slices) retainBaseValues(slice, values);
  networks.itemsRead();

  // In range order, each slice's nodes and maps join the tree's, and its memory goes before the
  // next one's is copied.
  common::MappedArray<StoredNode> nodes;
  nodes.pushBack(StoredNode{});  // the root
  std::vector<DatabaseValue> made;
  for (Slice& slice : slices) {
    joinSlice(slice, values, nodes, made);
    // The maps in the store hold their members now.
    for (const DatabaseValue map : slice.ownMapsHeld) {
      for (const MapEntry& member : slice.store->mapEntries(map)) release(values, member.value);
    }
    slice.tree.reset();
    slice.store.reset();
  }

  std::vector<Tile> tiles;
  for (const Slice& slice : slices)
    tiles.insert(tiles.end(), slice.tiles.begin(), slice.tiles.end());
  size_t next = 0;
  crownOver(tiles, next, 0, 0, nodes, values);

  adoptNodes(tree.value(), std::move(nodes));
  for (const DatabaseValue map : made) release(values, map);
  return std::move(tree).value();
}

}  // namespace mmdb
