// Parallel insertion: one tree per range of addresses over an overlay of the frozen value store,
// then the ranges' records joined under a crown built as the tree would have built it.
#include "mmdb/parallel_insertion.h"

#include <pthread.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/hash_table.h"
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
// There are this many slices for each thread where the samples allow (see SliceTurns).
constexpr size_t kSlicesPerThread = 4;
// The networks are tagged in this many parts for each thread.
constexpr size_t kTaggedPartsPerThread = 4;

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

constexpr RecordWord nodeWord(NodeIndex node) {
  return node << 1;
}
constexpr RecordWord valueWord(DatabaseValue value) {
  return value.id << 1 | 1;
}

// A counted value of the base and how many references to it a slice's join takes: one for each
// record that holds it and one for each own map that it is a member of.
struct HeldValue {
  uint32_t id = 0;
  uint32_t records = 0;  // 0 in a free slot
  bool isFree() const { return records == 0; }
};

// The nodes of a slice's tree that one word of its plan covers: one bit each, and one count of
// the nodes kept before them.
constexpr size_t kBlockNodes = 64;

// One range of addresses and the tree that takes the networks meeting it.
struct Slice {
  AddressSpan range;
  std::optional<OverlayStore> store;
  std::optional<OverlayTree> tree;
  bool failed = false;
  std::vector<Tile> tiles;

  // The plan of the join, made on the thread that built the slice. The nodes below the tiles keep
  // their order in the joined array, from firstJoined on; free slots and the nodes above the tiles
  // (the crown's part) are left out.
  std::vector<uint64_t> leftOut;     // a bit by node, kBlockNodes to a word
  std::vector<uint32_t> keptBefore;  // by word of leftOut: the nodes kept before it
  uint32_t keptNodes = 0;
  NodeIndex firstJoined = 0;
  // The counted values of the base that the records at and below the tiles hold, each record one
  // reference, and that the own maps those records hold have as members, each map one reference;
  // the own maps, in the order first met, and by own id how many records hold each; then by own id
  // the store's id of the map.
  common::HashTable<HeldValue> baseHeld{64, 50};
  std::vector<DatabaseValue> ownMapsMet;
  std::vector<uint32_t> ownRecords;
  std::vector<uint32_t> baseIds;
  uint32_t firstOwnId = 0;

  void leaveOut(NodeIndex node) {
    leftOut[node / kBlockNodes] |= uint64_t{1} << (node % kBlockNodes);
  }
  // The index in the joined array of a kept node.
  NodeIndex joinedIndex(NodeIndex node) const {
    const uint64_t keptBelow =
        ~leftOut[node / kBlockNodes] & ((uint64_t{1} << (node % kBlockNodes)) - 1);
    return firstJoined + keptBefore[node / kBlockNodes] +
           static_cast<uint32_t>(std::popcount(keptBelow));
  }
};

// The record word of the slice's tree at the top of the tile: the record at its depth, or the
// value or empty record above that covers it. The nodes passed on the way are above the tile.
RecordWord recordAtTile(Slice& slice, const Tile& tile) {
  const std::span<const StoredNode> nodes = slice.tree->nodes();
  NodeIndex node = kRootNode;
  for (int depth = 0;; ++depth) {
    slice.leaveOut(node);
    const RecordWord word = nodes[node].records[bitAt(tile.address, depth)];
    if (depth + 1 == tile.prefix || !holdsNode(word)) return word;
    node = wordNode(word);
  }
}

// Counts the references that the records kept hold, for the store to take at the join: runs of
// one value are counted at once, then each value once.
class HeldCounter {
 public:
  HeldCounter(Slice& slice, const ValueStore& base) : slice_(slice), base_(base) {}

  void hold(RecordWord word) {
    if (!holdsValue(word)) return;
    if (word == runWord_) {
      ++runLength_;
      return;
    }
    flush();
    runWord_ = word;
    runLength_ = 1;
  }
  // Counts the last run.
  void flush() {
    if (runLength_ == 0) return;
    const DatabaseValue value = wordValue(runWord_);
    const OverlayStore& store = *slice_.store;
    if (store.isOwn(value)) {
      uint32_t& records = slice_.ownRecords[value.id - store.firstOwnId()];
      if (records == 0) slice_.ownMapsMet.push_back(value);
      records += runLength_;
    } else {
      holdBase(value, runLength_);
    }
    runLength_ = 0;
  }
  // Counts a reference to each value of the own maps met, once they are all met: the store takes
  // those with the records' (see makeOwnMaps).
  void holdMembers() {
    const OverlayStore& store = *slice_.store;
    for (const DatabaseValue own : slice_.ownMapsMet) {
      for (const MapEntry& member : store.mapEntries(own)) holdBase(member.value, 1);
    }
  }

 private:
  void holdBase(DatabaseValue value, uint32_t references) {
    if (!isCounted(base_, value)) return;
    const auto same = [&](const HeldValue& held) { return held.id == value.id; };
    const uint64_t hash = common::tableHash(value.id);
    HeldValue* slot = slice_.baseHeld.find(hash, same);
    if (slot->isFree()) {
      slice_.baseHeld.fill(slot, HeldValue{value.id, references},
                           [](const HeldValue& held) { return common::tableHash(held.id); });
    } else {
      slot->records += references;
    }
  }

  Slice& slice_;
  const ValueStore& base_;
  RecordWord runWord_ = 0;
  uint32_t runLength_ = 0;
};

// Finds the tiles' records, which nodes go into the joined array and where, and what their records
// hold; only reads the base.
void planJoin(Slice& slice, const ValueStore& base) {
  const std::span<const StoredNode> nodes = slice.tree->nodes();
  slice.leftOut.assign((nodes.size() + kBlockNodes - 1) / kBlockNodes, 0);
  for (NodeIndex free = slice.tree->firstFreeNode(); free != 0; free = nodes[free].records[0]) {
    slice.leaveOut(free);
  }
  slice.tiles = tilesOf(slice.range);
  for (Tile& tile : slice.tiles) tile.word = recordAtTile(slice, tile);
  if (nodes.size() % kBlockNodes != 0) {
    slice.leftOut.back() |= ~uint64_t{0} << (nodes.size() % kBlockNodes);  // past the last node
  }

  slice.keptBefore.resize(slice.leftOut.size());
  slice.ownRecords.assign(slice.store->mostOwnMaps(), 0);
  HeldCounter counter(slice, base);
  uint32_t kept = 0;
  for (size_t block = 0; block < slice.leftOut.size(); ++block) {
    slice.keptBefore[block] = kept;
    for (uint64_t keptBits = ~slice.leftOut[block]; keptBits != 0; keptBits &= keptBits - 1) {
      const StoredNode& node =
          nodes[block * kBlockNodes + static_cast<size_t>(std::countr_zero(keptBits))];
      counter.hold(node.records[0]);
      counter.hold(node.records[1]);
      ++kept;
    }
  }
  slice.keptNodes = kept;
  for (const Tile& tile : slice.tiles) counter.hold(tile.word);
  counter.flush();
  counter.holdMembers();
}

// The slices, their networks' tags, and what the slices have read of them. The tags are found by
// `groups` threads, which take parts of the sequence in turn.
struct SliceGroups {
  std::vector<Address> firsts;  // the first address of each slice's range
  size_t groups = 1;
  // By network of the sequence: the slice holding its first address, with kSpansSlices when its
  // last one lies in a later slice; kPassedOver for a network to pass over. Found once, so that
  // each thread looks at the networks of the others only as a byte.
  common::MappedArray<uint8_t> tags{common::Access::kInOrder};
  static constexpr uint8_t kSpansSlices = 0x80;
  static constexpr uint8_t kPassedOver = 0xFF;
  // By slice, the tags it has read up to; the tags before every slice's go back as the slices'
  // trees grow into the memory.
  std::unique_ptr<std::atomic<size_t>[]> read;
  // The networks, when they go as they are read (see NetworkSequence::discardBefore).
  NetworkSequence* discarding = nullptr;
  // By part, what the networks tagged there come to: whether each of them is one whose insertion
  // cannot fail (see insertsSafely), and at most how many nodes their insertions add to the
  // slices' trees (see newNodes).
  struct Tagged {
    bool safe = true;
    uint64_t nodes = 0;
  };
  std::vector<Tagged> tagged;

  // The slice whose range holds the address.
  size_t sliceOf(Address address) const {
    return static_cast<size_t>(std::upper_bound(firsts.begin(), firsts.end(), address) -
                               firsts.begin()) -
           1;
  }
  void startReading() {
    read = std::make_unique<std::atomic<size_t>[]>(firsts.size());  // zeros
  }
  // The slice has read the tags before `index`.
  void passed(size_t slice, size_t index) {
    read[slice].store(index, std::memory_order_release);
    size_t least = index;
    for (size_t other = 0; other < firsts.size(); ++other) {
      least = std::min(least, read[other].load(std::memory_order_acquire));
    }
    tags.discardBefore(least);
    if (discarding != nullptr) discarding->discardBefore(least);
  }
  // Tags the networks from `begin` to `end`, as part `part`.
  void tag(const NetworkSequence& networks, const ValueStore& values, size_t part, size_t begin,
           size_t end) {
    NetworkKey key;
    DatabaseValue value;
    Tagged found;
    std::vector<Path> last(firsts.size());  // by slice, the path of the network tagged last there
    for (size_t index = begin; index < end; ++index) {
      if (!networks.item(index, key, value)) {
        tags[index] = kPassedOver;
        continue;
      }
      found.safe = found.safe && insertsSafely(key, value, values);
      const AddressSpan span = spanOf(key);
      const size_t first = sliceOf(span.first);
      const bool spans = first + 1 < firsts.size() && span.last >= firsts[first + 1];
      tags[index] = static_cast<uint8_t>(first | (spans ? kSpansSlices : 0));
      const Path path{span.first, key.length == 4 ? key.prefix + 96 : key.prefix};
      if (spans) {
        found.nodes += (sliceOf(span.last) - first + 1) * uint64_t{128};
      } else {
        found.nodes += newNodes(path, last[first]);
        last[first] = path;
      }
    }
    tagged[part] = found;
  }

  // A network's path through a tree: its first address, as placed, and how deep it goes.
  struct Path {
    Address first = 0;
    int depth = 0;
  };
  // At most how many nodes the insertion of a network adds to a tree that holds the path of one
  // inserted before it: a node for each depth of its path that the two do not share. Every node
  // lies on the path of a network inserted into the tree, above its prefix, and the nodes that a
  // collapse frees are used again before the tree grows; so over the networks of a slice in order
  // these add up to at least the most nodes its tree holds at once.
  static uint64_t newNodes(const Path& network, const Path& before) {
    const Address differing = network.first ^ before.first;
    const auto high = static_cast<uint64_t>(differing >> 64);
    const int shared = high != 0 ? std::countl_zero(high)
                                 : 64 + std::countl_zero(static_cast<uint64_t>(differing));
    return static_cast<uint64_t>(network.depth - std::min({shared, network.depth, before.depth}));
  }

  // Whether the insertion of the network cannot fail whatever it meets in the tree, as long as the
  // tree stays within its limits: a valid network with a map that can be encoded, which merges
  // only with maps like it.
  static bool insertsSafely(const NetworkKey& key, DatabaseValue value, const ValueStore& values) {
    const bool valid = (key.length == 4 || key.length == 16) && key.prefix <= key.length * 8;
    return valid && values.kind(value) == ValueKind::Map && values.checkEncodable(value).ok();
  }
};

// The most tiles that tile a slice's range: two blocks at each depth.
constexpr uint64_t kMostTilesPerSlice = uint64_t{2} * 128;

// Whether no insertion of the tagged networks can fail, so that they can go as they are read: each
// inserts safely, and the trees stay far within their limits. The slices' trees hold their roots
// and at most the nodes that the tagging found the insertions to add (a network over several
// slices counted with its whole path in each); the join adds a node for each depth of each tile;
// and a map of its own lives only in a record or a waiting merge of a node, or briefly during an
// insertion (a few for each node, counted generously). A merged map has each of its keys once, of
// the store's strings, so that its size fits wherever the store's values are at most a size
// field's worth.
bool cannotFail(const SliceGroups& groups, size_t slices, const ValueStore& values) {
  uint64_t added = 0;
  for (const SliceGroups::Tagged& tagged : groups.tagged) {
    if (!tagged.safe) return false;
    added += tagged.nodes;
  }
  const uint64_t stored = valueCount(values);
  const uint64_t mostNodes = 1 + added + slices * (1 + 128 * kMostTilesPerSlice);
  constexpr uint64_t kOwnMapsPerNode = 8;
  return stored <= kMaxSizeField && mostNodes <= kMaxNodeIndex &&
         stored + kOwnMapsPerNode * mostNodes <= kMaxPackedIndex;
}
static_assert(kSamples / kFewestSamplesPerSlice <
                  (SliceGroups::kPassedOver & ~SliceGroups::kSpansSlices),
              "a slice's number fits below the tags' marks");

// The networks that meet a slice, in order; each is found a few networks before it is inserted
// so that its value, seldom in cache, can be fetched meanwhile.
class SliceNetworks {
 public:
  struct Network {
    NetworkKey key;
    DatabaseValue value;
    size_t index;  // in the sequence
  };

  SliceNetworks(const SliceGroups& groups, size_t slice, const ValueStore& values,
                const NetworkSequence& networks)
      : groups_(groups), slice_(slice), values_(values), networks_(networks) {
    while (found_ < kAhead && find()) {
    }
  }

  // The next network before item `end` of the sequence, or null when there is none; valid until
  // the next call.
  const Network* next(size_t end) {
    if (refill_) find();  // into the place of the network given out last
    refill_ = false;
    if (taken_ == found_) return nullptr;
    const Network& network = ring_[taken_ % kAhead];
    if (network.index >= end) return nullptr;
    refill_ = true;
    const size_t halfway = taken_ + kAhead / 2;
    if (halfway < found_) prefetchMembers(values_, ring_[halfway % kAhead].value);
    ++taken_;
    return &network;
  }
  // The tags before this one are read.
  size_t scanned() const { return index_; }

 private:
  static constexpr size_t kAhead = 16;

  // Whether any of eight tags may be this slice's: one that is its number, or one that spans
  // slices (or is passed over). Most tags are another slice's, and go eight at a time.
  bool mayMeet(uint64_t tags) const {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    const uint64_t differing = tags ^ (kOnes * slice_);
    const uint64_t hasMine = (differing - kOnes) & ~differing & kHighs;
    return (hasMine | (tags & kHighs)) != 0;
  }

  bool find() {
    NetworkKey key;
    DatabaseValue value;
    const uint8_t* const tags = groups_.tags.data();
    const size_t count = networks_.size();
    while (index_ < count) {
      if (index_ % 8 == 0 && index_ + 8 <= count) {
        uint64_t eight;
        std::memcpy(&eight, tags + index_, sizeof eight);
        if (!mayMeet(eight)) {
          index_ += 8;
          continue;
        }
      }
      const size_t index = index_++;
      const uint8_t tag = tags[index];
      if ((tag & SliceGroups::kSpansSlices) == 0) {
        if (tag != slice_) continue;
        (void)networks_.item(index, key, value);
      } else {
        if (tag == SliceGroups::kPassedOver || (tag & ~SliceGroups::kSpansSlices) > slice_) {
          continue;
        }
        (void)networks_.item(index, key, value);
        if (groups_.sliceOf(spanOf(key).last) < slice_) continue;
      }
      ring_[found_ % kAhead] = {key, value, index};
      ++found_;
      prefetchValue(values_, value);
      return true;
    }
    return false;
  }

  const SliceGroups& groups_;
  size_t slice_;
  const ValueStore& values_;
  const NetworkSequence& networks_;
  std::array<Network, kAhead> ring_{};
  size_t index_ = 0;  // the next network of the sequence to look at
  size_t found_ = 0;  // networks found so far
  size_t taken_ = 0;  // networks given out so far
  bool refill_ = false;
};

// The threads build the slices a stretch of the sequence at a time: a thread takes the slice that
// has come least far of those no thread holds, inserts its networks of the next stretch, and gives
// it back. So the threads end together however fast each one runs (on a shared machine one may
// run a quarter slower than another, and which one changes from run to run) and whatever a part
// of the address space costs to insert; and the slices read the sequence at about the same place,
// so that what they have all read can go.
class SliceTurns {
 public:
  // A stretch keeps a thread on one slice for a millisecond or more, so that the turns cost little
  // beside the insertions, and still gives each slice of a document of 2^20 networks (the fewest
  // inserted this way while held) 16 turns.
  static constexpr size_t kStretch = size_t{1} << 16;

  // A slice to build and the item of the sequence where its stretch ends.
  struct Turn {
    size_t slice;
    size_t end;
  };

  explicit SliceTurns(size_t slices) : stretches_(slices, 0), held_(slices, false) {
    left_ = slices;
  }

  // The next turn, or nothing once every slice is done or the building stopped; waits while every
  // slice left is held.
  std::optional<Turn> take() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped_ || left_ == 0) return std::nullopt;
      size_t best = kNone;
      for (size_t slice = 0; slice < held_.size(); ++slice) {
        if (held_[slice] || stretches_[slice] == kDone) continue;
        if (best == kNone || stretches_[slice] < stretches_[best]) best = slice;
      }
      if (best != kNone) {
        held_[best] = true;
        return Turn{best, (stretches_[best] + 1) * kStretch};
      }
      changed_.wait(lock);
    }
  }
  // Gives a slice back, its stretch inserted; `done` once it has had its last.
  void giveBack(size_t slice, bool done) {
    std::lock_guard lock(mutex_);
    held_[slice] = false;
    if (done) {
      stretches_[slice] = kDone;
      --left_;
    } else {
      ++stretches_[slice];
    }
    changed_.notify_all();
  }
  // Ends the building: a slice failed, or a thread did.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kDone = SIZE_MAX;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<size_t> stretches_;  // by slice, the stretches inserted, kDone when all are
  std::vector<bool> held_;
  size_t left_ = 0;
  bool stopped_ = false;
};

// One thread's part in building the slices: inserts stretches of networks into the slices it takes
// until every slice is done, each slice's tree made at its first stretch and its part of the join
// planned after its last. A failing slice ends the building.
void buildSlices(std::vector<Slice>& slices, std::vector<std::optional<SliceNetworks>>& ahead,
                 SliceGroups& groups, SliceTurns& turns, const WriterSettings& settings,
                 const ValueStore& values, const NetworkSequence& networks) {
  try {
    while (const std::optional<SliceTurns::Turn> turn = turns.take()) {
      const size_t index = turn->slice;
      Slice& slice = slices[index];
      const auto fail = [&] {
        slice.failed = true;
        turns.stop();
      };
      if (!slice.tree) {
        slice.store.emplace(values);
        Result<OverlayTree> created = OverlayTree::create(settings, *slice.store);
        if (!created.ok()) {
          fail();
          return;
        }
        slice.tree.emplace(std::move(created).value());
        ahead[index].emplace(groups, index, values, networks);
      }
      SliceNetworks& sliceNetworks = *ahead[index];
      while (const SliceNetworks::Network* network = sliceNetworks.next(turn->end)) {
        if (!slice.tree->insertNetwork(network->key, network->value).ok()) {
          fail();
          return;
        }
      }
      groups.passed(index, sliceNetworks.scanned());
      const bool done = turn->end >= networks.size();
      if (done) {
        ahead[index].reset();
        if (!slice.tree->applyPendingMerges().ok()) {
          fail();
          return;
        }
        planJoin(slice, values);
      }
      turns.giveBack(index, done);
    }
  } catch (...) {
    turns.stop();
    throw;
  }
}

// The store takes a reference for each record that holds one of its counted values, and one for
// each member of the slice's own maps until the maps are in the store: the networks' references
// can then go before the maps are made. Each value takes its count at once, as the slice's thread
// found it, where a retain for each reference would reach the store at random again and again.
void takeReferences(Slice& slice, ValueStore& values) {
  slice.baseHeld.forEach(
      [&](const HeldValue& held) { retainTimes(values, DatabaseValue{held.id}, held.records); });
  slice.baseHeld.clear();
}

// The store makes the slice's own maps, each with the reference that making gives (which `made`
// keeps until the crown is built) and one for each record that holds it; each takes over the
// references to its members that takeReferences took. The slice's store goes.
void makeOwnMaps(Slice& slice, ValueStore& values, std::vector<DatabaseValue>& made) {
  const OverlayStore& store = *slice.store;
  slice.firstOwnId = store.firstOwnId();
  slice.baseIds.assign(slice.ownRecords.size(), 0);
  // The store's slot of a map is fetched a few maps before the map is made there.
  constexpr size_t kAhead = 8;
  const std::vector<DatabaseValue>& met = slice.ownMapsMet;
  for (size_t index = 0; index < met.size(); ++index) {
    if (index + kAhead < met.size()) prefetchMapSlot(values, store.hashOf(met[index + kAhead]));
    const DatabaseValue own = met[index];
    // The slice's store keeps its maps sorted by key, each key once, as the store takes them.
    const std::span<const MapEntry> entries = store.mapEntries(own);
    const DatabaseValue map = makeCountedMapAdopting(values, entries, store.hashOf(own));
    made.push_back(map);
    const uint32_t ownIndex = own.id - slice.firstOwnId;
    slice.baseIds[ownIndex] = map.id;
    retainTimes(values, map, slice.ownRecords[ownIndex]);
  }
  slice.ownMapsMet = {};
  slice.ownRecords = {};
  // The tree, which only the copy reads from here on, does not reach its store again.
  slice.store.reset();
}

// After this many nodes copied, the memory of the copied part of a slice's tree goes.
constexpr NodeIndex kNodesBetweenDiscards = NodeIndex{1} << 16;

// Copies the slice's kept nodes to their places in `joined`, their records rewritten to the
// joined indices and the store's ids, rewrites the tiles' records alike, and lets the slice's tree
// go. Only reads what makeOwnMaps left; each slice writes its own part of `joined`. Inlined into
// the two builds of copySlice below.
[[gnu::always_inline]] inline void copySliceNodes(Slice& slice, StoredNode* joined) {
  const std::span<const StoredNode> nodes = slice.tree->nodes();
  const uint32_t firstOwnId = slice.firstOwnId;
  const auto rewritten = [&](RecordWord word) {
    if (holdsNode(word)) return nodeWord(slice.joinedIndex(wordNode(word)));
    if (holdsValue(word) && wordValue(word).id >= firstOwnId) {
      return valueWord(DatabaseValue{slice.baseIds[wordValue(word).id - firstOwnId]});
    }
    return word;
  };
  StoredNode* to = joined + slice.firstJoined;
  for (size_t block = 0; block < slice.leftOut.size(); ++block) {
    for (uint64_t keptBits = ~slice.leftOut[block]; keptBits != 0; keptBits &= keptBits - 1) {
      const StoredNode& node =
          nodes[block * kBlockNodes + static_cast<size_t>(std::countr_zero(keptBits))];
      *to++ = StoredNode{{rewritten(node.records[0]), rewritten(node.records[1])}};
    }
    const size_t next = (block + 1) * kBlockNodes;
    if (next % kNodesBetweenDiscards == 0) {
      slice.tree->discardNodesBefore(static_cast<NodeIndex>(next));
    }
  }
  for (Tile& tile : slice.tiles) tile.word = rewritten(tile.word);
  slice.tree.reset();
  slice.leftOut = {};
  slice.keptBefore = {};
  slice.baseIds = {};
}

// Each record of a node counts kept nodes with a popcount, which x86-64 has as an instruction only
// where the processor says so (asked once): without it the count is a call for every record.
#if defined(__x86_64__)
bool popcountAvailable() {
  static const bool kAvailable = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return kAvailable;
}
[[gnu::target("popcnt")]] void copySliceWithPopcount(Slice& slice, StoredNode* joined) {
  copySliceNodes(slice, joined);
}
#endif

void copySlice(Slice& slice, StoredNode* joined) {
#if defined(__x86_64__)
  if (popcountAvailable()) {
    copySliceWithPopcount(slice, joined);
    return;
  }
#endif
  copySliceNodes(slice, joined);
}

// The slices' threads get small stacks, as the tree's recursions are bounded by its depth, so that
// many of them fit in a limited address space.
constexpr size_t kSliceStackBytes = size_t{1} << 20;

// Runs `work(group)` for every group, group 0 on this thread, the others on threads of their own
// or here when no thread can be started; rethrows the first exception of any.
template <class Work>
void onEveryGroup(size_t groups, const Work& work) {
  struct Task {
    const Work* work;
    size_t group;
    std::exception_ptr thrown;
    void operator()() {
      try {
        (*work)(group);
      } catch (...) {
        thrown = std::current_exception();
      }
    }
    static void* run(void* task) {
      (*static_cast<Task*>(task))();
      return nullptr;
    }
  };
  std::vector<Task> tasks;
  tasks.reserve(groups);
  for (size_t group = 0; group < groups; ++group) tasks.push_back(Task{&work, group, nullptr});
  std::vector<pthread_t> threads;
  std::vector<size_t> here{0};
  pthread_attr_t attributes;
  const bool sized = pthread_attr_init(&attributes) == 0 &&
                     pthread_attr_setstacksize(&attributes, kSliceStackBytes) == 0;
  for (size_t group = 1; group < groups; ++group) {
    pthread_t thread;
    if (sized && pthread_create(&thread, &attributes, Task::run, &tasks[group]) == 0) {
      threads.push_back(thread);
    } else {
      here.push_back(group);
    }
  }
  (void)pthread_attr_destroy(&attributes);
  for (const size_t group : here) tasks[group]();
  for (const pthread_t thread : threads) (void)pthread_join(thread, nullptr);
  for (const Task& task : tasks) {
    if (task.thrown) std::rethrow_exception(task.thrown);
  }
}

// Runs `work(part)` for every part from 0 to `parts`, on `threads` threads (as onEveryGroup) that
// take the parts in turn, so that a thread that runs slower takes fewer of them.
template <class Work>
void onEveryPartInTurn(size_t threads, size_t parts, const Work& work) {
  std::atomic<size_t> next{0};
  onEveryGroup(threads, [&](size_t /*thread*/) {
    for (size_t part = next++; part < parts; part = next++) work(part);
  });
}

// The ranges of the slices: split where the sampled networks divide into equal shares.
std::vector<AddressSpan> rangesOf(NetworkSequence& networks, size_t most) {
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
  const size_t slices = std::min(most, samples.size() / kFewestSamplesPerSlice);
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

// What leaves the insertion to the caller, in order, with the networks all there.
Result<std::optional<NetworkTree>> insertingInOrder() {
  return std::optional<NetworkTree>();
}

}  // namespace

Result<std::optional<NetworkTree>> insertInParallel(const WriterSettings& settings,
                                                    ValueStore& values, NetworkSequence& networks,
                                                    unsigned threads, Holding holding) {
  // The parallel insertion needs more memory than inserting in order (each thread maps memory of
  // its own, and the networks may have to stay until every slice has succeeded), so a process held
  // to a limit inserts in order.
  if (threads < 2 || settings.ip_version != 6 || common::addressSpaceLimited())
    return insertingInOrder();
  std::vector<AddressSpan> ranges = rangesOf(networks, size_t{threads} * kSlicesPerThread);
  if (ranges.size() < 2) return insertingInOrder();
  Result<NetworkTree> tree = NetworkTree::create(settings, values);
  if (!tree.ok()) return insertingInOrder();
  prepareForSharedReads(values);

  std::vector<Slice> slices(ranges.size());
  SliceGroups groups;
  groups.groups = std::min<size_t>(threads, ranges.size());
  for (size_t index = 0; index < slices.size(); ++index) {
    slices[index].range = ranges[index];
    groups.firsts.push_back(ranges[index].first);
  }
  const ValueStore& frozen = values;
  const size_t count = networks.size();
  groups.tags.resize(count);
  // A few parts for each thread, taken in turn, so that the threads end together.
  const size_t parts = groups.groups * kTaggedPartsPerThread;
  groups.tagged.resize(parts);
  onEveryPartInTurn(groups.groups, parts, [&](size_t part) {
    groups.tag(networks, frozen, part, count * part / parts, count * (part + 1) / parts);
  });
  if (cannotFail(groups, slices.size(), values)) {
    groups.discarding = &networks;
  } else if (holding == Holding::kNotAllowed) {
    return insertingInOrder();
  }
  groups.startReading();
  {
    SliceTurns turns(slices.size());
    std::vector<std::optional<SliceNetworks>> ahead(slices.size());
    onEveryGroup(groups.groups, [&](size_t /*thread*/) {
      buildSlices(slices, ahead, groups, turns, settings, frozen, networks);
    });
  }
  groups.tags = {};

  // The one-thread insertion would have held no more nodes or values at once than all the slices
  // together (and the crown): within the limits there, it cannot have failed on them either.
  uint64_t mostNodes = 1;
  uint64_t mostValues = valueCount(values);
  bool built = true;
  for (const Slice& slice : slices) {
    if (slice.failed || !slice.tree) {
      built = false;
      break;
    }
    mostNodes += slice.tree->nodes().size() + uint64_t{128} * slice.tiles.size();
    mostValues += slice.store->mostOwnMaps();
  }
  if (!built || mostNodes > kMaxNodeIndex || mostValues > kMaxPackedIndex) {
    if (groups.discarding == nullptr) return insertingInOrder();
    return Status::failure(
        ErrorCode::kInternal,
        "internal error: the parallel insertion failed where no insertion can fail");
  }

  // Only the store's part of the join runs here, slice by slice, in range order.
  for (Slice& slice : slices) takeReferences(slice, values);
  networks.itemsRead();
  std::vector<DatabaseValue> made;
  NodeIndex joinedNodes = 1;  // the root
  size_t tileCount = 0;
  for (Slice& slice : slices) {
    makeOwnMaps(slice, values, made);
    slice.firstJoined = joinedNodes;
    joinedNodes += slice.keptNodes;
    tileCount += slice.tiles.size();
  }

  common::MappedArray<StoredNode> nodes(common::Access::kInOrder);
  nodes.reserveExactly(size_t{joinedNodes} + tileCount);  // the crown has fewer nodes than tiles
  nodes.resize(joinedNodes);
  nodes[kRootNode] = StoredNode{};
  StoredNode* const joined = nodes.data();
  // The threads take the slices in turn, the largest first, so that they end together.
  std::vector<uint32_t> bySize(slices.size());
  std::iota(bySize.begin(), bySize.end(), 0u);
  std::stable_sort(bySize.begin(), bySize.end(), [&](uint32_t left, uint32_t right) {
    return slices[left].keptNodes > slices[right].keptNodes;
  });
  onEveryPartInTurn(groups.groups, bySize.size(),
                    [&](size_t taken) { copySlice(slices[bySize[taken]], joined); });

  std::vector<Tile> tiles;
  for (const Slice& slice : slices)
    tiles.insert(tiles.end(), slice.tiles.begin(), slice.tiles.end());
  size_t next = 0;
  crownOver(tiles, next, 0, 0, nodes, values);

  adoptNodes(tree.value(), std::move(nodes));
  for (const DatabaseValue map : made) release(values, map);
  return std::optional<NetworkTree>(std::move(tree).value());
}

}  // namespace mmdb
