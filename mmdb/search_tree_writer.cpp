// Writing the search tree: on one thread a single walk that numbers, enters and packs the nodes;
// on several, the nodes numbered in preorder first, so that a walk can start at any number, then
// packed in batches.
#include "mmdb/search_tree_writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/mapped_array.h"
#include "common/small_stack_thread.h"
#include "mmdb/network_tree_internal.h"

namespace mmdb {
namespace {

constexpr uint64_t kDataSectionSeparatorSize = 16;

// The node layouts by record size. In 28-bit records the middle byte holds the top nibble of each
// record, the left one high. `pack` puts the node together in a word and stores it at once: it
// writes zeros up to 8 bytes from `node`, so the caller has that room and packs the following node
// after this one. `setLeft` and `setRight` change one record alone, `left` reads the left one
// back.
// Records of whole bytes: 24 and 32 bits.
template <unsigned RecordBytes>
struct WholeByteLayout {
  static constexpr size_t kBytes = size_t{2} * RecordBytes;
  static constexpr uint64_t kMask = (uint64_t{1} << (8 * RecordBytes)) - 1;
  static void pack(uint64_t left, uint64_t right, uint8_t* node) {
    common::storeBigEndianWord(node, (left & kMask) << (8 * RecordBytes) | (right & kMask), kBytes);
  }
  static void setLeft(uint8_t* node, uint64_t left) {
    common::storeBigEndian(node, left, RecordBytes);
  }
  static void setRight(uint8_t* node, uint64_t right) {
    common::storeBigEndian(node + RecordBytes, right, RecordBytes);
  }
  static uint64_t left(const uint8_t* node) {
    return common::loadBigEndian64(node) >> (64 - 8 * RecordBytes);
  }
};
template <int RecordSize>
struct NodeLayout;
template <>
struct NodeLayout<24> : WholeByteLayout<3> {};
template <>
struct NodeLayout<28> {
  static constexpr size_t kBytes = 7;
  static void pack(uint64_t left, uint64_t right, uint8_t* node) {
    const uint64_t word = (left & 0xFFFFFF) << 32 | (left & 0xF000000) << 4 | (right & 0xF000000) |
                          (right & 0xFFFFFF);
    common::storeBigEndianWord(node, word, kBytes);
  }
  static void setLeft(uint8_t* node, uint64_t left) {
    common::storeBigEndian(node, left, 3);
    node[3] = static_cast<uint8_t>((node[3] & 0x0F) | ((left >> 20) & 0xF0));
  }
  static void setRight(uint8_t* node, uint64_t right) {
    node[3] = static_cast<uint8_t>((node[3] & 0xF0) | ((right >> 24) & 0x0F));
    common::storeBigEndian(node + 4, right, 3);
  }
  static uint64_t left(const uint8_t* node) {
    const uint64_t word = common::loadBigEndian64(node);
    return (word >> 40) | ((word >> 12) & 0xF000000);
  }
};
template <>
struct NodeLayout<32> : WholeByteLayout<4> {};
// Room that a word store of the last node may write beyond it.
constexpr size_t kPackSlack = 8;
// The most the one-thread write packs at once; a larger tree goes out batch by batch, its node
// numbers (4 bytes a node) found first.
constexpr uint64_t kMostPackedBytes = uint64_t{64} << 20;
// Values that the sequential write gathers before it looks them up in the data section together.
constexpr size_t kGatheredValues = 4096;
// Packed batches that may wait for the writer, per packing thread, at least.
constexpr size_t kBatchesPerThread = 2;
// The top of the tree, walked on one thread, is cut into about this many subtrees per thread.
constexpr size_t kSubtreesPerThread = 16;
constexpr size_t kMaxCrownNodes = size_t{1} << 14;
// The workers' calls never go deep; a small stack leaves the address space to the data.
constexpr size_t kWorkerStackBytes = size_t{256} << 10;
// A walk's stack holds at most one waiting right child for each of the 128 levels below the root,
// and the node itself.
constexpr size_t kMaxWalkStack = 130;

Status capacityError(uint64_t left, uint64_t right, int recordSize) {
  return Status::failure(ErrorCode::kValueTooLarge,
                         "exceeded record capacity by attempting to write (" +
                             std::to_string(left) + ", " + std::to_string(right) +
                             ") to node with " + std::to_string(recordSize) +
                             " bit record size; use a larger record size or reduce the size of "
                             "the database");
}

// Calls `visit(node, records)` for each node of the subtree at `root` in preorder; returns their
// number.
template <typename Visit>
uint32_t walkSubtree(std::span<const StoredNode> nodes, NodeIndex root, Visit&& visit) {
  std::array<NodeIndex, kMaxWalkStack> stack;
  size_t depth = 0;
  stack[depth++] = root;
  uint32_t count = 0;
  while (depth != 0) {
    const NodeIndex node = stack[--depth];
    const std::array<RecordWord, 2>& records = nodes[node].records;
    visit(node, records);
    ++count;
    if (holdsNode(records[1])) stack[depth++] = wordNode(records[1]);
    if (holdsNode(records[0])) stack[depth++] = wordNode(records[0]);
  }
  return count;
}

// The tree's nodes and the preorder number of every reachable node, by NodeIndex.
struct NumberedTree {
  std::span<const StoredNode> nodes;
  common::MappedArray<uint32_t> numbers;

  // Numbers the nodes below the root of a subtree whose root has the number `first`.
  void numberBelowRoot(NodeIndex root, uint32_t first) {
    walkSubtree(nodes, root, [&](NodeIndex node, const auto&) {
      if (node != root) numbers[node] = first;
      ++first;
    });
  }
};

// Walks a numbered tree in preorder from any preorder number.
class PreorderCursor {
 public:
  // Descends from the root to the node numbered `first`, keeping the right children passed on the
  // way as a walk from the root would have them waiting.
  PreorderCursor(const NumberedTree& tree, uint32_t first) : tree_(tree) {
    NodeIndex node = kRootNode;
    uint32_t number = 0;
    while (number != first) {
      const std::array<RecordWord, 2>& records = tree_.nodes[node].records;
      const bool hasRight = holdsNode(records[1]);
      const NodeIndex right = wordNode(records[1]);
      if (hasRight && first >= tree_.numbers[right]) {
        node = right;
        number = tree_.numbers[right];
      } else {
        if (hasRight) stack_[depth_++] = right;
        node = wordNode(records[0]);
        ++number;
      }
    }
    stack_[depth_++] = node;
  }

  // The records of the next node; only as many calls as there are nodes from `first` on.
  const std::array<RecordWord, 2>& next() {
    const std::array<RecordWord, 2>& records = tree_.nodes[stack_[--depth_]].records;
    if (holdsNode(records[1])) stack_[depth_++] = wordNode(records[1]);
    if (holdsNode(records[0])) stack_[depth_++] = wordNode(records[0]);
    return records;
  }

 private:
  const NumberedTree& tree_;
  std::array<NodeIndex, kMaxWalkStack> stack_;
  size_t depth_ = 0;
};

// The packed nodes of a batch, waiting to go out in order.
struct PackedBatch {
  std::vector<uint8_t> bytes;  // sized when first packed into
  size_t size = 0;             // of the bytes packed
  bool overflowed = false;
  uint64_t overflowLeft = 0;
  uint64_t overflowRight = 0;
  int64_t number = -1;  // of the batch, once packed

  std::span<const uint8_t> packedBytes() const { return {bytes.data(), size}; }
  // The capacity error of the node that stopped the packing, if one did.
  Status overflow(int recordSize) const {
    return overflowed ? capacityError(overflowLeft, overflowRight, recordSize) : Status();
  }
};

// A run of consecutive nodes on their way out: first their records with child numbers and the
// values to look up, then the values' offsets, then the packed bytes.
template <int RecordSize>
class Batch {
  using Layout = NodeLayout<RecordSize>;
  static constexpr uint64_t kLimit = uint64_t{1} << RecordSize;
  // A resolved record: a child's number (below 2^31), an empty record, or an index into values_.
  static constexpr uint32_t kEmpty = ~uint32_t{0};
  static constexpr uint32_t kValueTag = uint32_t{1} << 31;

 public:
  explicit Batch(uint32_t capacity)
      : resolved_(size_t{capacity} * 2),
        values_(size_t{capacity} * 2),
        offsets_(size_t{capacity} * 2) {}

  // Takes the next `count` nodes of the walk.
  void collect(const NumberedTree& tree, PreorderCursor& cursor, uint32_t count) {
    nodes_ = count;
    valueCount_ = 0;
    uint32_t* resolved = resolved_.data();
    for (uint32_t node = 0; node < count; ++node) {
      for (RecordWord word : cursor.next()) {
        if (holdsValue(word)) {
          values_[valueCount_] = wordValue(word);
          *resolved++ = kValueTag | valueCount_++;
        } else {
          *resolved++ = holdsNode(word) ? tree.numbers[wordNode(word)] : kEmpty;
        }
      }
    }
  }

  std::span<const DatabaseValue> values() const { return {values_.data(), valueCount_}; }
  uint32_t* offsets() { return offsets_.data(); }

  // Packs the first `count` nodes into `out`, or those before the first whose records do not fit.
  void pack(uint64_t nodeCount, uint32_t count, PackedBatch& out) const {
    const uint64_t valueBase = nodeCount + kDataSectionSeparatorSize;
    auto resolve = [&](uint32_t record) -> uint64_t {
      if (record == kEmpty) return nodeCount;
      if ((record & kValueTag) != 0) return valueBase + offsets_[record & ~kValueTag];
      return record;
    };
    const size_t room = size_t{count} * Layout::kBytes + kPackSlack;
    if (out.bytes.size() < room) out.bytes.resize(room);
    out.overflowed = false;
    size_t packed = 0;
    for (; packed < count; ++packed) {
      const uint64_t left = resolve(resolved_[2 * packed]);
      const uint64_t right = resolve(resolved_[2 * packed + 1]);
      if (left >= kLimit || right >= kLimit) {
        out.overflowed = true;
        out.overflowLeft = left;
        out.overflowRight = right;
        break;
      }
      Layout::pack(left, right, out.bytes.data() + packed * Layout::kBytes);
    }
    out.size = packed * Layout::kBytes;
  }

  uint32_t nodes() const { return nodes_; }

 private:
  std::vector<uint32_t> resolved_;  // two per node
  std::vector<DatabaseValue> values_;
  std::vector<uint32_t> offsets_;
  uint32_t nodes_ = 0;
  uint32_t valueCount_ = 0;
};

template <int RecordSize>
class TreeWriter {
 public:
  TreeWriter(const NetworkTree& tree, uint32_t batchNodes, OutputBuffer& output,
             SectionEncoder& data)
      : batchNodes_(std::max<uint32_t>(batchNodes, 1)),
        nodeCount_(nodeCount(tree)),
        output_(output),
        data_(data) {
    tree_.nodes = nodeStorage(tree);
  }

  // One walk in preorder numbers the nodes, enters the records' values into the data section and
  // packs each node at its number. A left child is numbered next, so its parent knows its number;
  // a right child's number is put into its parent's right record when the walk reaches it. Values
  // go in until the first node that fails, so that the hook runs, and the write allocates, before
  // the first byte goes out; then the nodes before the failing one go out in one piece. The walk
  // that gathers values serves every tree that fits its records; the exact one finds a failure.
  Result<uint64_t> writeSequentially(const BeforeFirstByte& beforeFirstByte) {
    common::MappedArray<uint8_t> packed(common::Access::kInOrder);
    packed.resize(size_t{nodeCount_} * Layout::kBytes + kPackSlack);
    const OneWalk walk = walkGathering(packed.data()) ? OneWalk{nodeCount_, kNoFailure, {}, {}}
                                                      : walkOnce(packed.data());
    // The packing relies on the tree's own count of its nodes.
    if (walk.nodes != nodeCount_) {
      return Status::failure(
          ErrorCode::kInternal,
          "the tree does not hold the " + std::to_string(nodeCount_) + " nodes that it counts");
    }
    if (Status ready = beforeFirstByte(nodeCount_); !ready.ok()) return ready;
    Status failure = walk.failure;
    if (walk.failingNode != kNoFailure && failure.ok()) {
      failure = capacityError(walk.failingRecords[0], walk.failingRecords[1], RecordSize);
    }
    const uint32_t written = std::min(walk.failingNode, nodeCount_);
    Status status = output_.writeAsSmallPieces(
        std::span<const uint8_t>(packed.data(), size_t{written} * Layout::kBytes));
    // A stream failure comes before the failing node, so it is the one to report.
    if (!status.ok()) return std::move(status).wrap("writing node");
    if (!failure.ok()) return failure;
    return uint64_t{nodeCount_};
  }

  // The top of the tree is cut into subtrees. Threads count each subtree's nodes while they list
  // the values of its records in order of first reference, then number the nodes, then pack
  // batches of them. Meanwhile this thread enters the lists into the data section in preorder,
  // which gives the data section of the sequential write, runs the hook, and then passes on each
  // batch in order. Returns nothing when no thread could be started, or when the data section
  // grows past what the records can address (then nothing has been written).
  std::optional<Result<uint64_t>> writeInParallel(unsigned threads,
                                                  const BeforeFirstByte& beforeFirstByte) {
    tree_.numbers.resize(tree_.nodes.size());
    cutCrown(threads);
    Shared shared(subtrees_.size(), slotCount(threads));
    if (subtrees_.empty()) {  // the crown is the whole tree
      shared.nodeCount = numberCrown();
      shared.numbered = true;
      shared.numberedBelow = shared.nodeCount;
    }
    std::vector<common::SmallStackThread> workers;
    workers.reserve(threads);
    for (unsigned index = 0; index < threads; ++index) {
      if (!workers.emplace_back().start([this, &shared] { work(shared); }, kWorkerStackBytes)) {
        workers.pop_back();
        break;
      }
    }
    if (workers.empty()) return std::nullopt;
    std::optional<Result<uint64_t>> result;
    try {
      result = enterAndPassOn(shared, beforeFirstByte);
    } catch (...) {
      stop(shared);
      for (common::SmallStackThread& worker : workers) worker.join();
      throw;
    }
    stop(shared);
    for (common::SmallStackThread& worker : workers) worker.join();
    if (shared.failure) std::rethrow_exception(shared.failure);
    return result;
  }

 private:
  using Layout = NodeLayout<RecordSize>;
  static constexpr uint64_t kLimit = uint64_t{1} << RecordSize;
  static constexpr uint32_t kNoFailure = ~uint32_t{0};
  // A right child waiting for its number, with the number of its parent.
  struct Waiting {
    NodeIndex node;
    uint32_t parent;
  };

  // The walk of walkOnce for a tree whose node numbers and empty records fit, with the values
  // gathered and entered a few thousand at a time: their lookups then overlap, and their records
  // are filled in after. Returns false, perhaps having entered a few values beyond one that fails
  // or does not fit, or when the tree holds more nodes than it counts; walkOnce, over the same
  // data section, then finds the failing node (the values before it are where they were).
  bool walkGathering(uint8_t* packed) {
    const uint64_t valueBase = uint64_t{nodeCount_} + kDataSectionSeparatorSize;
    if (valueBase >= kLimit) return false;
    std::vector<DatabaseValue> values(kGatheredValues);
    std::vector<uint32_t> offsets(kGatheredValues);
    std::vector<uint64_t> places(kGatheredValues);  // node number * 2 + side
    size_t gathered = 0;
    auto enterGathered = [&] {
      Status failure;
      if (data_.writeRecords(std::span(values.data(), gathered), offsets.data(), failure) !=
          gathered) {
        return false;
      }
      for (size_t index = 0; index < gathered; ++index) {
        const uint64_t record = valueBase + offsets[index];
        if (record >= kLimit) return false;
        uint8_t* node = packed + (places[index] >> 1) * Layout::kBytes;
        if ((places[index] & 1) == 0) {
          Layout::setLeft(node, record);
        } else {
          Layout::setRight(node, record);
        }
      }
      gathered = 0;
      return true;
    };
    const std::span<const StoredNode> nodes = tree_.nodes;
    const uint64_t empty = nodeCount_;
    std::array<Waiting, kMaxWalkStack> stack;
    size_t depth = 0;
    NodeIndex node = kRootNode;
    uint32_t number = 0;
    for (;;) {
      if (number == nodeCount_) return false;
      const std::array<RecordWord, 2> records = nodes[node].records;
      for (size_t side = 0; side < 2; ++side) {
        if (!holdsValue(records[side])) continue;
        values[gathered] = wordValue(records[side]);
        places[gathered++] = uint64_t{number} * 2 + side;
      }
      // Value records are filled in when entered, right children when the walk reaches them.
      Layout::pack(records[0] == 0 ? empty : number + 1, records[1] == 0 ? empty : 0,
                   packed + size_t{number} * Layout::kBytes);
      if (holdsNode(records[1])) stack[depth++] = {wordNode(records[1]), number};
      ++number;
      if (gathered + 2 > kGatheredValues && !enterGathered()) return false;
      if (holdsNode(records[0])) {
        node = wordNode(records[0]);
        continue;
      }
      if (depth == 0) break;
      const Waiting next = stack[--depth];
      node = next.node;
      Layout::setRight(packed + size_t{next.parent} * Layout::kBytes, number);
    }
    return number == nodeCount_ && enterGathered();
  }

  // What the one walk found: the nodes it numbered, and the first node in preorder that fails
  // with the encoder's failure (or none for the capacity check) and the values of its records.
  struct OneWalk {
    uint32_t nodes = 0;
    uint32_t failingNode = kNoFailure;
    Status failure;
    std::array<uint64_t, 2> failingRecords{};
  };

  OneWalk walkOnce(uint8_t* packed) {
    OneWalk walk;
    const std::span<const StoredNode> nodes = tree_.nodes;
    const uint64_t empty = nodeCount_;
    const uint64_t valueBase = uint64_t{nodeCount_} + kDataSectionSeparatorSize;
    std::array<Waiting, kMaxWalkStack> stack;
    size_t depth = 0;
    NodeIndex node = kRootNode;
    uint32_t number = 0;
    for (;;) {
      if (number == nodeCount_) [[unlikely]] {
        walk.nodes = number + 1;  // more than it counts: stop before packing past the end
        return walk;
      }
      const std::array<RecordWord, 2> records = nodes[node].records;
      // A right child's number is filled in later; until then the left child's stands in, which
      // is below it, so that a number too large for the records is still caught at the node.
      std::array<uint64_t, 2> resolved{};
      for (size_t side = 0; side < 2; ++side) {
        const RecordWord word = records[side];
        resolved[side] = word == 0 ? empty : number + 1;
        if (!holdsValue(word) || walk.failingNode != kNoFailure) continue;
        uint32_t offset;
        const DatabaseValue value = wordValue(word);
        if (data_.writeRecords(std::span(&value, 1), &offset, walk.failure) == 0) {
          walk.failingNode = number;
          break;
        }
        resolved[side] = valueBase + offset;
      }
      if ((resolved[0] >= kLimit || resolved[1] >= kLimit) && walk.failingNode == kNoFailure)
          [[unlikely]] {
        walk.failingNode = number;
        walk.failingRecords = resolved;
      }
      Layout::pack(resolved[0], resolved[1], packed + size_t{number} * Layout::kBytes);
      if (holdsNode(records[1])) stack[depth++] = {wordNode(records[1]), number};
      ++number;
      if (holdsNode(records[0])) {
        node = wordNode(records[0]);
        continue;
      }
      if (depth == 0) break;
      const Waiting next = stack[--depth];
      node = next.node;
      uint8_t* parent = packed + size_t{next.parent} * Layout::kBytes;
      Layout::setRight(parent, number);
      if (next.parent == walk.failingNode && walk.failure.ok()) walk.failingRecords[1] = number;
      // Numbers only reach the record limit in a tree too large for its empty records; a node
      // before the first failing one then fails at its right child.
      if (number >= kLimit && next.parent < walk.failingNode) [[unlikely]] {
        walk.failingNode = next.parent;
        walk.failure = Status();
        walk.failingRecords = {Layout::left(parent), number};
      }
    }
    walk.nodes = number;
    return walk;
  }

  // Whether a value entered now would start beyond what a record of a tree of `nodeCount` nodes
  // can address, so that the first record to hold a new value fails the capacity check.
  bool pastValueLimit(uint64_t nodeCount) const {
    const uint64_t ahead = nodeCount + kDataSectionSeparatorSize;
    return ahead >= kLimit || data_.bytes().size() >= kLimit - ahead;
  }

  struct Subtree {
    NodeIndex root;
    uint32_t nodes = 0;
    uint32_t first = 0;                 // the preorder number of its root
    std::vector<DatabaseValue> values;  // in order of first reference, repeats mostly left out
  };
  // A node of the crown or the root of a subtree, in preorder.
  struct Stop {
    NodeIndex node;
    bool crown;
  };

  // The crown is the top of the tree, taken level by level until it has enough subtrees below it.
  void cutCrown(unsigned threads) {
    const auto& nodes = tree_.nodes;
    std::vector<NodeIndex> queue{kRootNode};
    std::vector<NodeIndex> crown;
    size_t taken = 0;
    while (taken < queue.size() && queue.size() - taken < kSubtreesPerThread * threads &&
           crown.size() < kMaxCrownNodes) {
      NodeIndex node = queue[taken++];
      // A chain of nodes with one child each goes into the crown whole, so that what lies below
      // it (IPv4 below ::/96, say) is cut as finely as the branches beside it.
      for (;;) {
        crown.push_back(node);
        const auto& records = nodes[node].records;
        if (holdsNode(records[0]) == holdsNode(records[1]) || crown.size() == kMaxCrownNodes) break;
        node = wordNode(records[holdsNode(records[0]) ? 0 : 1]);
      }
      for (RecordWord word : nodes[node].records) {
        if (holdsNode(word)) queue.push_back(wordNode(word));
      }
    }
    std::sort(crown.begin(), crown.end());
    std::vector<NodeIndex> stack{kRootNode};
    while (!stack.empty()) {
      const NodeIndex node = stack.back();
      stack.pop_back();
      const bool inCrown = std::binary_search(crown.begin(), crown.end(), node);
      stops_.push_back({node, inCrown});
      if (!inCrown) {
        subtrees_.push_back({node, 0, 0, {}});
        continue;
      }
      const auto& records = nodes[node].records;
      if (holdsNode(records[1])) stack.push_back(wordNode(records[1]));
      if (holdsNode(records[0])) stack.push_back(wordNode(records[0]));
    }
  }

  // Numbers the crown's nodes and the subtrees' roots; returns the node count.
  uint32_t numberCrown() {
    uint32_t number = 0;
    size_t subtreeIndex = 0;
    for (const Stop& stop : stops_) {
      if (stop.crown) {
        tree_.numbers[stop.node] = number++;
        continue;
      }
      // A subtree's root is numbered here, so that the crown's records that lead to it can be
      // packed while the subtree is being numbered.
      Subtree& subtree = subtrees_[subtreeIndex++];
      subtree.first = number;
      tree_.numbers[subtree.root] = number;
      number += subtree.nodes;
    }
    return number;
  }

  // The preorder number, counted from `root`, of the first node under it with a record holding
  // `value`, which one has.
  uint32_t firstReference(NodeIndex root, DatabaseValue value) const {
    const RecordWord word = value.id << 1 | 1;
    uint32_t found = 0;
    bool seen = false;
    uint32_t number = 0;
    walkSubtree(tree_.nodes, root, [&](NodeIndex, const auto& records) {
      if (!seen && (records[0] == word || records[1] == word)) {
        seen = true;
        found = number;
      }
      ++number;
    });
    return found;
  }

  // Packed batches that may wait to go out: a few for each thread, and as many as the whole
  // tree has when their bytes fit kMostPackedBytes, the most that the one-thread write holds. The
  // threads then pack each batch as soon as its values are in, while this thread goes on entering
  // the values, which it must finish before the first byte goes out.
  size_t slotCount(unsigned threads) const {
    const uint64_t batches = (uint64_t{nodeCount_} + batchNodes_ - 1) / batchNodes_;
    const uint64_t fitting = kMostPackedBytes / (uint64_t{batchNodes_} * Layout::kBytes);
    return static_cast<size_t>(
        std::max<uint64_t>(kBatchesPerThread * threads, std::min(batches, fitting)));
  }

  // What the threads share, under `mutex`; every wait also ends when `stopping` is set.
  struct Shared {
    Shared(size_t subtrees, size_t slotCount)
        : counted(subtrees, 0), numberedSubtree(subtrees, 0), slots(slotCount) {}
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::exception_ptr failure;  // of a thread that threw
    std::atomic<size_t> nextToCount{0};
    std::vector<char> counted;  // by subtree
    size_t countedSubtrees = 0;
    bool numbered = false;  // crown and subtree roots
    std::atomic<size_t> nextToNumber{0};
    std::vector<char> numberedSubtree;  // by subtree
    size_t numberedPrefix = 0;          // subtrees, from the first, that are all numbered
    // Below this node number every node is numbered: the first node of the first subtree not yet
    // numbered, or the node count.
    uint32_t numberedBelow = 0;
    uint32_t nodeCount = 0;
    // Below this node number every record's value is in the data section; once `entered` is set,
    // `end` is the node count, or the number of the node whose value failed.
    uint32_t enteredBelow = 0;
    bool entered = false;
    uint32_t end = 0;
    std::atomic<uint32_t> nextToPack{0};
    uint32_t passedOn = 0;  // batches
    std::vector<PackedBatch> slots;
  };

  // What the calling thread returns when a worker has thrown; the caller rethrows the worker's
  // exception instead, so the message is never shown.
  static Status stoppedByWorker() {
    return Status::failure(ErrorCode::kInternal, "stopped: a worker thread failed");
  }

  static void stop(Shared& shared) {
    {
      const std::lock_guard lock(shared.mutex);
      shared.stopping = true;
    }
    shared.changed.notify_all();
  }

  // A worker thread: counting and listing, numbering, packing.
  void work(Shared& shared) {
    try {
      countSubtrees(shared);
      numberSubtrees(shared);
      packBatches(shared);
    } catch (...) {
      {
        const std::lock_guard lock(shared.mutex);
        if (!shared.failure) shared.failure = std::current_exception();
        shared.stopping = true;
      }
      shared.changed.notify_all();
    }
  }

  void countSubtrees(Shared& shared) {
    // The last value seen in each slot, by a multiplicative hash of the id: a repeat that slips
    // through only costs the data section one more lookup. Subtrees are taken in preorder, so a
    // value left out here is in an earlier list of this thread.
    constexpr int kSeenBits = 14;
    std::vector<uint32_t> seen(size_t{1} << kSeenBits, 0);
    for (size_t index; (index = shared.nextToCount.fetch_add(1)) < subtrees_.size();) {
      Subtree& subtree = subtrees_[index];
      subtree.nodes = walkSubtree(tree_.nodes, subtree.root, [&](NodeIndex, const auto& records) {
        for (RecordWord word : records) {
          if (!holdsValue(word)) continue;
          const uint32_t id = wordValue(word).id;
          uint32_t& slot = seen[(id * 0x9E3779B1u) >> (32 - kSeenBits)];
          if (slot == id) continue;
          slot = id;
          subtree.values.push_back(DatabaseValue{id});
        }
      });
      bool last;
      {
        const std::lock_guard lock(shared.mutex);
        shared.counted[index] = 1;
        last = ++shared.countedSubtrees == subtrees_.size();
        // The thread that counts last numbers the crown, which needs every count.
        if (last) {
          shared.nodeCount = numberCrown();
          shared.numbered = true;
        }
      }
      shared.changed.notify_all();
    }
  }

  void numberSubtrees(Shared& shared) {
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.stopping || shared.numbered; });
      if (shared.stopping) return;
    }
    for (size_t index; (index = shared.nextToNumber.fetch_add(1)) < subtrees_.size();) {
      tree_.numberBelowRoot(subtrees_[index].root, subtrees_[index].first);
      bool advanced = false;
      {
        const std::lock_guard lock(shared.mutex);
        shared.numberedSubtree[index] = 1;
        while (shared.numberedPrefix < subtrees_.size() &&
               shared.numberedSubtree[shared.numberedPrefix] != 0) {
          ++shared.numberedPrefix;
          advanced = true;
        }
        shared.numberedBelow = shared.numberedPrefix < subtrees_.size()
                                   ? subtrees_[shared.numberedPrefix].first
                                   : shared.nodeCount;
      }
      if (advanced) shared.changed.notify_all();
    }
  }

  // Packs each batch once its nodes are numbered (and so every node they lead to, which lies in
  // the same subtree, or is the crown's or a subtree's root), its slot is free and its values are
  // in.
  void packBatches(Shared& shared) {
    Batch<RecordSize> batch(batchNodes_);
    for (;;) {
      const uint32_t number = shared.nextToPack.fetch_add(1);
      const uint64_t first = uint64_t{number} * batchNodes_;
      uint32_t last;
      PackedBatch& slot = shared.slots[number % shared.slots.size()];
      {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] {
          if (shared.stopping) return true;
          if (!shared.numbered || number >= shared.passedOn + shared.slots.size()) return false;
          const uint64_t full = std::min<uint64_t>(first + batchNodes_, shared.nodeCount);
          return shared.numberedBelow >= full && (shared.entered || shared.enteredBelow >= full);
        });
        if (shared.stopping) return;
        const uint32_t end = shared.entered ? shared.end : shared.nodeCount;
        if (first >= end) return;
        last = static_cast<uint32_t>(std::min<uint64_t>(first + batchNodes_, end));
      }
      PreorderCursor cursor(tree_, static_cast<uint32_t>(first));
      batch.collect(tree_, cursor, last - static_cast<uint32_t>(first));
      data_.recordOffsets(batch.values(), batch.offsets());
      batch.pack(shared.nodeCount, last - static_cast<uint32_t>(first), slot);
      {
        const std::lock_guard lock(shared.mutex);
        slot.number = number;
      }
      shared.changed.notify_all();
    }
  }

  // Enters every record's value into the data section in preorder, runs the hook and then passes
  // the batches on. Returns nothing, and leaves the output untouched, when the data section grows
  // past what the records can address: the sequential write then finds the failing node.
  std::optional<Result<uint64_t>> enterAndPassOn(Shared& shared,
                                                 const BeforeFirstByte& beforeFirstByte) {
    std::vector<uint32_t> offsets(2 * size_t{batchNodes_});
    Status failure;
    uint32_t number = 0;
    size_t subtreeIndex = 0;
    for (const Stop& stop : stops_) {
      if (stop.crown) {
        for (RecordWord word : tree_.nodes[stop.node].records) {
          if (!holdsValue(word)) continue;
          const DatabaseValue value = wordValue(word);
          if (data_.writeRecords(std::span(&value, 1), offsets.data(), failure) == 0) break;
        }
        if (!failure.ok()) break;
        if (pastValueLimit(tree_.nodes.size())) return std::nullopt;
        ++number;
        continue;
      }
      const size_t index = subtreeIndex++;
      {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.stopping || shared.counted[index] != 0; });
        if (shared.stopping) return Result<uint64_t>(stoppedByWorker());
      }
      const Subtree& subtree = subtrees_[index];
      const std::span<const DatabaseValue> values(subtree.values);
      for (size_t start = 0;
           start < values.size() && failure.ok() && !pastValueLimit(tree_.nodes.size());
           start += offsets.size()) {
        const std::span<const DatabaseValue> part =
            values.subspan(start, std::min(offsets.size(), values.size() - start));
        const size_t entered = data_.writeRecords(part, offsets.data(), failure);
        if (entered != part.size()) number += firstReference(subtree.root, part[entered]);
      }
      if (!failure.ok()) break;
      number += subtree.nodes;
      {
        const std::lock_guard lock(shared.mutex);
        shared.enteredBelow = number;
      }
      shared.changed.notify_all();
      if (pastValueLimit(tree_.nodes.size())) return std::nullopt;
    }
    uint32_t nodeCount;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.stopping || shared.numbered; });
      if (shared.stopping) return Result<uint64_t>(stoppedByWorker());
      nodeCount = shared.nodeCount;
    }
    if (Status ready = beforeFirstByte(nodeCount); !ready.ok()) return Result<uint64_t>(ready);
    {
      const std::lock_guard lock(shared.mutex);
      shared.entered = true;
      shared.end = failure.ok() ? shared.nodeCount : number;
    }
    shared.changed.notify_all();
    Result<bool> passed = passOnReady(shared, true);
    if (!passed.ok()) return Result<uint64_t>(std::move(passed).status());
    if (!failure.ok()) return Result<uint64_t>(failure);
    return Result<uint64_t>(uint64_t{shared.nodeCount});
  }

  // Passes on the packed batches that come next; with `all`, waits for each until the last one.
  // Fails with the stream's failure or with the capacity error of a node that did not fit.
  Result<bool> passOnReady(Shared& shared, bool all) {
    for (;;) {
      PackedBatch* slot;
      {
        std::unique_lock lock(shared.mutex);
        const uint32_t number = shared.passedOn;
        if (all) {
          const uint64_t batches = (uint64_t{shared.end} + batchNodes_ - 1) / batchNodes_;
          if (number >= batches) return true;
        }
        slot = &shared.slots[number % shared.slots.size()];
        auto ready = [&] { return shared.stopping || slot->number == number; };
        if (all) {
          shared.changed.wait(lock, ready);
        } else if (!ready()) {
          return true;
        }
        if (shared.stopping) return stoppedByWorker();
      }
      Status status = output_.writeAsSmallPieces(slot->packedBytes());
      if (!status.ok()) return std::move(status).wrap("writing node");
      status = slot->overflow(RecordSize);
      if (!status.ok()) return status;
      {
        const std::lock_guard lock(shared.mutex);
        ++shared.passedOn;
      }
      shared.changed.notify_all();
    }
  }

  const uint32_t batchNodes_;
  const uint32_t nodeCount_;  // reachable from the root
  OutputBuffer& output_;
  SectionEncoder& data_;
  NumberedTree tree_;
  std::vector<Stop> stops_;
  std::vector<Subtree> subtrees_;  // in preorder
};

template <int RecordSize>
Result<uint64_t> writeWithLayout(const NetworkTree& tree, const TreeSplit& split,
                                 OutputBuffer& output, SectionEncoder& data,
                                 const BeforeFirstByte& beforeFirstByte) {
  TreeWriter<RecordSize> writer(tree, split.batchNodes, output, data);
  const unsigned useful = static_cast<unsigned>(std::min<uint64_t>(
      split.threads, nodeCount(tree) / std::max<uint32_t>(split.nodesPerThread, 1)));
  // The one walk packs the whole tree before the first byte goes out; a tree whose packed nodes
  // would add more than a few bytes a node to the peak goes out in batches instead, as the threads
  // write it, even with one thread.
  const bool large = uint64_t{nodeCount(tree)} * NodeLayout<RecordSize>::kBytes > kMostPackedBytes;
  if (useful > 1 || large) {
    if (std::optional<Result<uint64_t>> written =
            writer.writeInParallel(std::max(useful, 1u), beforeFirstByte)) {
      return std::move(*written);
    }
  }
  return writer.writeSequentially(beforeFirstByte);
}

}  // namespace

Result<uint64_t> writeSearchTree(const NetworkTree& tree, const TreeSplit& split,
                                 OutputBuffer& output, SectionEncoder& data,
                                 const BeforeFirstByte& beforeFirstByte) {
  // NetworkTree::create admits these three record sizes and no other.
  switch (tree.settings().record_size) {
    case 24:
      return writeWithLayout<24>(tree, split, output, data, beforeFirstByte);
    case 28:
      return writeWithLayout<28>(tree, split, output, data, beforeFirstByte);
    default:
      assert(tree.settings().record_size == 32);
      return writeWithLayout<32>(tree, split, output, data, beforeFirstByte);
  }
}

}  // namespace mmdb
