// Writing the search tree: subtree sizes first, so that every node's preorder number follows from
// its parent's and a walk can start at any number; then the nodes packed in batches, on several
// threads for a large tree.
#include "mmdb/search_tree_writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/mapped_array.h"

namespace mmdb {
namespace {

using NodeIndex = NetworkTree::NodeIndex;
using RecordWord = NetworkTree::RecordWord;
using StoredNode = NetworkTree::StoredNode;

constexpr uint64_t kDataSectionSeparatorSize = 16;

// The node layouts by record size. In 28-bit records the middle byte holds the top nibble of each
// record, the left one high.
template <int RecordSize>
struct NodeLayout;
template <>
struct NodeLayout<24> {
  static constexpr size_t kBytes = 6;
  static void pack(uint64_t left, uint64_t right, uint8_t* node) {
    common::storeBigEndian(node, left, 3);
    common::storeBigEndian(node + 3, right, 3);
  }
};
template <>
struct NodeLayout<28> {
  static constexpr size_t kBytes = 7;
  static void pack(uint64_t left, uint64_t right, uint8_t* node) {
    common::storeBigEndian(node, left, 3);
    node[3] = static_cast<uint8_t>(((left >> 20) & 0xF0) | ((right >> 24) & 0x0F));
    common::storeBigEndian(node + 4, right, 3);
  }
};
template <>
struct NodeLayout<32> {
  static constexpr size_t kBytes = 8;
  static void pack(uint64_t left, uint64_t right, uint8_t* node) {
    common::storeBigEndian(node, left, 4);
    common::storeBigEndian(node + 4, right, 4);
  }
};
// Packed batches that may wait for the writer, per packing thread.
constexpr size_t kBatchesPerThread = 2;
// The top of the tree, walked on one thread, is cut into about this many subtrees per thread.
constexpr size_t kSubtreesPerThread = 16;
constexpr size_t kMaxCrownNodes = size_t{1} << 14;

Status capacityError(uint64_t left, uint64_t right, int recordSize) {
  return Status::failure(ErrorCode::kValueTooLarge,
                         "exceeded record capacity by attempting to write (" +
                             std::to_string(left) + ", " + std::to_string(right) +
                             ") to node with " + std::to_string(recordSize) +
                             " bit record size; use a larger record size or reduce the size of "
                             "the database");
}

// The tree's nodes and the size of the subtree under every reachable node, by NodeIndex.
struct SizedTree {
  std::span<const StoredNode> nodes;
  common::MappedArray<uint32_t> sizes;

  uint32_t sizeUnder(RecordWord word) const {
    return NetworkTree::holdsNode(word) ? sizes[NetworkTree::wordNode(word)] : 0;
  }

  // Sizes the subtree at `root` and calls `visit(records)` for each of its nodes in preorder.
  template <typename Visit>
  uint32_t sizeSubtree(NodeIndex root, std::vector<uint32_t>& stack, Visit&& visit) {
    // A node's entry stays on the stack, marked, while its children are sized.
    constexpr uint32_t kChildrenPushed = uint32_t{1} << 31;  // node indices stay below
    stack.clear();
    stack.push_back(root);
    while (!stack.empty()) {
      const uint32_t entry = stack.back();
      const NodeIndex node = entry & ~kChildrenPushed;
      const std::array<RecordWord, 2>& records = nodes[node].records;
      if ((entry & kChildrenPushed) != 0) {
        stack.pop_back();
        sizes[node] = 1 + sizeUnder(records[0]) + sizeUnder(records[1]);
        continue;
      }
      stack.back() = entry | kChildrenPushed;
      visit(records);
      if (NetworkTree::holdsNode(records[1])) stack.push_back(NetworkTree::wordNode(records[1]));
      if (NetworkTree::holdsNode(records[0])) stack.push_back(NetworkTree::wordNode(records[0]));
    }
    return sizes[root];
  }
};

// Walks a sized tree in preorder from any preorder number.
class PreorderCursor {
 public:
  struct Visit {
    const std::array<RecordWord, 2>* records;
    uint32_t number;
    uint32_t leftNumber;   // of the left child, if the left record holds one
    uint32_t rightNumber;  // of the right child, likewise
  };

  // Descends from the root to the node numbered `first`, keeping the right children passed on the
  // way as a walk from the root would have them waiting.
  PreorderCursor(const SizedTree& tree, uint32_t first) : tree_(tree) {
    Pending at{NetworkTree::kRoot, 0};
    while (at.number != first) {
      const std::array<RecordWord, 2>& records = tree_.nodes[at.node].records;
      const uint32_t rightNumber = at.number + 1 + tree_.sizeUnder(records[0]);
      if (NetworkTree::holdsNode(records[0]) && first < rightNumber) {
        if (NetworkTree::holdsNode(records[1]))
          push({NetworkTree::wordNode(records[1]), rightNumber});
        at = {NetworkTree::wordNode(records[0]), at.number + 1};
      } else {
        at = {NetworkTree::wordNode(records[1]), rightNumber};
      }
    }
    push(at);
  }

  // The next node; only as many calls as there are nodes from `first` on.
  Visit next() {
    const Pending at = pending_[--depth_];
    const std::array<RecordWord, 2>& records = tree_.nodes[at.node].records;
    const uint32_t leftNumber = at.number + 1;
    const uint32_t rightNumber = leftNumber + tree_.sizeUnder(records[0]);
    if (NetworkTree::holdsNode(records[1])) push({NetworkTree::wordNode(records[1]), rightNumber});
    if (NetworkTree::holdsNode(records[0])) push({NetworkTree::wordNode(records[0]), leftNumber});
    return {&records, at.number, leftNumber, rightNumber};
  }

 private:
  struct Pending {
    NodeIndex node;
    uint32_t number;
  };
  void push(Pending pending) { pending_[depth_++] = pending; }

  const SizedTree& tree_;
  // At most one waiting right child per level of the 128 below the root, and the node itself.
  std::array<Pending, 130> pending_;
  size_t depth_ = 0;
};

// Packs nodes numbered [first, end) of a tree whose values are all in `data` already, stopping at
// the first node whose records do not fit.
template <int RecordSize>
struct BatchPacker {
  const SizedTree& tree;
  const SectionEncoder& data;
  uint64_t nodeCount;

  struct Outcome {
    uint32_t packed = 0;
    bool overflowed = false;
    uint64_t left = 0;  // the records of the node that did not fit
    uint64_t right = 0;
  };

  uint64_t resolve(RecordWord word, uint32_t childNumber) const {
    if (NetworkTree::holdsValue(word)) {
      return nodeCount + kDataSectionSeparatorSize +
             data.recordOffset(NetworkTree::wordValue(word));
    }
    return NetworkTree::holdsNode(word) ? childNumber : nodeCount;
  }

  Outcome pack(uint32_t first, uint32_t end, uint8_t* out) const {
    constexpr uint64_t kLimit = uint64_t{1} << RecordSize;
    PreorderCursor cursor(tree, first);
    Outcome outcome;
    for (uint32_t number = first; number < end; ++number) {
      const PreorderCursor::Visit visit = cursor.next();
      const uint64_t left = resolve((*visit.records)[0], visit.leftNumber);
      const uint64_t right = resolve((*visit.records)[1], visit.rightNumber);
      if (left >= kLimit || right >= kLimit) {
        outcome.overflowed = true;
        outcome.left = left;
        outcome.right = right;
        return outcome;
      }
      NodeLayout<RecordSize>::pack(left, right,
                                   out + size_t{outcome.packed} * NodeLayout<RecordSize>::kBytes);
      ++outcome.packed;
    }
    return outcome;
  }
};

// Runs `work` on the calling thread and on up to `extra` more, and rethrows the first exception
// that any of them threw. Threads that cannot be started leave their share to the others.
template <typename Work>
void runTogether(unsigned extra, const Work& work) {
  std::mutex mutex;
  std::exception_ptr failure;
  auto guarded = [&] {
    try {
      work();
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(extra);
  try {
    for (unsigned index = 0; index < extra; ++index) threads.emplace_back(guarded);
  } catch (const std::system_error&) {
  }
  guarded();
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

template <int RecordSize>
class TreeWriter {
  using Layout = NodeLayout<RecordSize>;
  static constexpr uint64_t kLimit = uint64_t{1} << RecordSize;

 public:
  TreeWriter(const NetworkTree& tree, uint32_t batchNodes, OutputBuffer& output,
             SectionEncoder& data)
      : batchNodes_(std::max<uint32_t>(batchNodes, 1)), output_(output), data_(data) {
    sized_.nodes = tree.nodeStorage();
    sized_.sizes.resize(sized_.nodes.size());
  }

  // One walk sizes the tree, a second one resolves the records, entering values into the data
  // section as it first meets them, and passes the nodes on a batch at a time.
  Result<uint64_t> writeSequentially() {
    std::vector<uint32_t> stack;
    const uint64_t nodeCount = sized_.sizeSubtree(NetworkTree::kRoot, stack, [](const auto&) {});
    std::vector<uint8_t> batch(size_t{batchNodes_} * Layout::kBytes);
    size_t batched = 0;
    auto passOn = [&]() {
      Status status = output_.writeAsSmallPieces(std::span(batch.data(), batched * Layout::kBytes));
      batched = 0;
      return status.ok() ? std::move(status) : std::move(status).wrap("writing node");
    };
    // After a failure at a node, the nodes before it still go out, and a stream failure there is
    // the one to report, as it would have come first.
    auto failAfterPassingOn = [&](Status failure) -> Status {
      Status status = passOn();
      return status.ok() ? std::move(failure) : std::move(status);
    };
    auto resolve = [&](RecordWord word, uint32_t childNumber) -> Result<uint64_t> {
      if (NetworkTree::holdsValue(word)) {
        Result<uint32_t> offset = data_.writeRecord(NetworkTree::wordValue(word));
        if (!offset.ok()) return std::move(offset).status();
        return nodeCount + kDataSectionSeparatorSize + offset.value();
      }
      return NetworkTree::holdsNode(word) ? uint64_t{childNumber} : nodeCount;
    };
    PreorderCursor cursor(sized_, 0);
    for (uint64_t number = 0; number < nodeCount; ++number) {
      const PreorderCursor::Visit visit = cursor.next();
      Result<uint64_t> left = resolve((*visit.records)[0], visit.leftNumber);
      if (!left.ok()) return failAfterPassingOn(std::move(left).status());
      Result<uint64_t> right = resolve((*visit.records)[1], visit.rightNumber);
      if (!right.ok()) return failAfterPassingOn(std::move(right).status());
      if (left.value() >= kLimit || right.value() >= kLimit) {
        return failAfterPassingOn(capacityError(left.value(), right.value(), RecordSize));
      }
      Layout::pack(left.value(), right.value(), batch.data() + batched * Layout::kBytes);
      if (++batched == batchNodes_) {
        if (Status status = passOn(); !status.ok()) return status;
      }
    }
    if (Status status = passOn(); !status.ok()) return status;
    return nodeCount;
  }

  // The top of the tree is cut into subtrees, which threads size while they list the values of
  // their records in order of first reference. Those lists enter the data section in preorder, on
  // this thread, which gives the data section of the sequential write. Then threads pack batches of
  // nodes while this thread passes them on in order.
  Result<uint64_t> writeInParallel(unsigned threads) {
    cutCrown(threads);
    sizeSubtrees(threads);
    sizeCrown();
    const uint64_t nodeCount = sized_.sizes[NetworkTree::kRoot];
    Status failure;
    const uint32_t end = enterValues(failure);
    Status status = packAndPassOn(threads, nodeCount, end);
    if (!status.ok()) return status;
    if (!failure.ok()) return failure;
    return nodeCount;
  }

 private:
  struct Subtree {
    NodeIndex root;
    std::vector<DatabaseValue> values;  // in order of first reference, repeats mostly left out
  };
  // A node of the crown or the root of a subtree, in preorder.
  struct Stop {
    NodeIndex node;
    bool crown;
  };

  // The crown is the top of the tree, taken level by level until it has enough subtrees below it.
  void cutCrown(unsigned threads) {
    const auto& nodes = sized_.nodes;
    std::vector<NodeIndex> queue{NetworkTree::kRoot};
    size_t taken = 0;
    while (taken < queue.size() && queue.size() - taken < kSubtreesPerThread * threads &&
           crown_.size() < kMaxCrownNodes) {
      const NodeIndex node = queue[taken++];
      crown_.push_back(node);
      for (RecordWord word : nodes[node].records) {
        if (NetworkTree::holdsNode(word)) queue.push_back(NetworkTree::wordNode(word));
      }
    }
    std::vector<NodeIndex> crownSet = crown_;
    std::sort(crownSet.begin(), crownSet.end());
    std::vector<NodeIndex> stack{NetworkTree::kRoot};
    while (!stack.empty()) {
      const NodeIndex node = stack.back();
      stack.pop_back();
      const bool inCrown = std::binary_search(crownSet.begin(), crownSet.end(), node);
      stops_.push_back({node, inCrown});
      if (!inCrown) {
        subtrees_.push_back({node, {}});
        continue;
      }
      const auto& records = nodes[node].records;
      if (NetworkTree::holdsNode(records[1])) stack.push_back(NetworkTree::wordNode(records[1]));
      if (NetworkTree::holdsNode(records[0])) stack.push_back(NetworkTree::wordNode(records[0]));
    }
  }

  void sizeSubtrees(unsigned threads) {
    std::atomic<size_t> next{0};
    runTogether(threads - 1, [&] {
      std::vector<uint32_t> stack;
      // The last value seen in each slot, by a multiplicative hash of the id: a repeat that slips
      // through only costs the data section one more lookup. Subtrees come in preorder, so a value
      // left out here is in an earlier list of this thread.
      constexpr int kSeenBits = 12;
      std::vector<uint32_t> seen(size_t{1} << kSeenBits, 0);
      for (;;) {
        const size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= subtrees_.size()) return;
        Subtree& subtree = subtrees_[index];
        sized_.sizeSubtree(subtree.root, stack, [&](const std::array<RecordWord, 2>& records) {
          for (RecordWord word : records) {
            if (!NetworkTree::holdsValue(word)) continue;
            const uint32_t id = NetworkTree::wordValue(word).id;
            uint32_t& slot = seen[(id * 0x9E3779B1u) >> (32 - kSeenBits)];
            if (slot == id) continue;
            slot = id;
            subtree.values.push_back(DatabaseValue{id});
          }
        });
      }
    });
  }

  // Crown nodes come level by level, so backwards each comes after its children.
  void sizeCrown() {
    for (auto node = crown_.rbegin(); node != crown_.rend(); ++node) {
      const auto& records = sized_.nodes[*node].records;
      sized_.sizes[*node] = 1 + sized_.sizeUnder(records[0]) + sized_.sizeUnder(records[1]);
    }
  }

  // Enters every record's value into the data section in preorder. On failure, gives the number of
  // the node whose record failed, with the failure in `failure`; else the node count.
  uint32_t enterValues(Status& failure) {
    uint32_t number = 0;
    size_t subtreeIndex = 0;
    for (const Stop& stop : stops_) {
      if (stop.crown) {
        for (RecordWord word : sized_.nodes[stop.node].records) {
          if (!NetworkTree::holdsValue(word)) continue;
          Result<uint32_t> offset = data_.writeRecord(NetworkTree::wordValue(word));
          if (!offset.ok()) {
            failure = std::move(offset).status();
            return number;
          }
        }
        ++number;
        continue;
      }
      const Subtree& subtree = subtrees_[subtreeIndex++];
      for (DatabaseValue value : subtree.values) {
        Result<uint32_t> offset = data_.writeRecord(value);
        if (!offset.ok()) {
          failure = std::move(offset).status();
          return number + firstReference(subtree.root, value);
        }
      }
      number += sized_.sizes[stop.node];
    }
    return number;
  }

  // The preorder number, counted from `root`, of the first node under it with a record holding
  // `value`, which one has.
  uint32_t firstReference(NodeIndex root, DatabaseValue value) const {
    const RecordWord word = value.id << 1 | 1;
    std::vector<NodeIndex> stack{root};
    for (uint32_t number = 0;; ++number) {
      const NodeIndex node = stack.back();
      stack.pop_back();
      const auto& records = sized_.nodes[node].records;
      if (records[0] == word || records[1] == word) return number;
      if (NetworkTree::holdsNode(records[1])) stack.push_back(NetworkTree::wordNode(records[1]));
      if (NetworkTree::holdsNode(records[0])) stack.push_back(NetworkTree::wordNode(records[0]));
    }
  }

  // Packs the nodes numbered below `end` in batches on `threads` threads and passes the batches on
  // in order; stops at the first node that does not fit.
  Status packAndPassOn(unsigned threads, uint64_t nodeCount, uint32_t end) {
    const BatchPacker<RecordSize> packer{sized_, data_, nodeCount};
    const uint32_t batchCount =
        static_cast<uint32_t>((uint64_t{end} + batchNodes_ - 1) / batchNodes_);
    struct Slot {
      std::vector<uint8_t> bytes;
      typename BatchPacker<RecordSize>::Outcome outcome;
      int64_t batch = -1;  // the batch it holds, once packed
    };
    std::vector<Slot> slots(kBatchesPerThread * threads);
    for (Slot& slot : slots) slot.bytes.resize(size_t{batchNodes_} * Layout::kBytes);
    auto packBatch = [&](uint32_t batch, Slot& slot) {
      const uint32_t first = batch * batchNodes_;
      const uint32_t last =
          static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t{first} + batchNodes_));
      slot.outcome = packer.pack(first, last, slot.bytes.data());
    };

    std::mutex mutex;
    std::condition_variable packed;  // the writer waits for its next batch
    std::condition_variable freed;   // packers wait for a slot
    uint32_t passedOn = 0;           // batches passed on
    bool stopping = false;
    std::atomic<uint32_t> nextBatch{0};
    auto packBatches = [&] {
      for (;;) {
        const uint32_t batch = nextBatch.fetch_add(1, std::memory_order_relaxed);
        if (batch >= batchCount) return;
        Slot& slot = slots[batch % slots.size()];
        {
          std::unique_lock lock(mutex);
          freed.wait(lock, [&] { return stopping || batch < passedOn + slots.size(); });
          if (stopping) return;
        }
        packBatch(batch, slot);
        {
          const std::lock_guard lock(mutex);
          slot.batch = batch;
        }
        packed.notify_one();
      }
    };
    std::vector<std::thread> packers;
    packers.reserve(threads);
    try {
      for (unsigned index = 0; index < threads; ++index) packers.emplace_back(packBatches);
    } catch (const std::system_error&) {
    }

    Status status;
    for (uint32_t batch = 0; batch < batchCount; ++batch) {
      Slot& slot = slots[batch % slots.size()];
      if (packers.empty()) {
        packBatch(batch, slot);
      } else {
        std::unique_lock lock(mutex);
        packed.wait(lock, [&] { return slot.batch == batch; });
      }
      const auto& outcome = slot.outcome;
      status = output_.writeAsSmallPieces(
          std::span(slot.bytes.data(), size_t{outcome.packed} * Layout::kBytes));
      if (!status.ok()) {
        status = std::move(status).wrap("writing node");
        break;
      }
      if (outcome.overflowed) {
        status = capacityError(outcome.left, outcome.right, RecordSize);
        break;
      }
      {
        const std::lock_guard lock(mutex);
        passedOn = batch + 1;
      }
      freed.notify_all();
    }
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    freed.notify_all();
    for (std::thread& packerThread : packers) packerThread.join();
    return status;
  }

  const uint32_t batchNodes_;
  OutputBuffer& output_;
  SectionEncoder& data_;
  SizedTree sized_;
  std::vector<NodeIndex> crown_;  // level by level
  std::vector<Stop> stops_;
  std::vector<Subtree> subtrees_;  // in preorder
};

template <int RecordSize>
Result<uint64_t> writeWithLayout(const NetworkTree& tree, const TreeSplit& split,
                                 OutputBuffer& output, SectionEncoder& data) {
  TreeWriter<RecordSize> writer(tree, split.batchNodes, output, data);
  const unsigned useful = static_cast<unsigned>(std::min<uint64_t>(
      split.threads, tree.nodeCount() / std::max<uint32_t>(split.nodesPerThread, 1)));
  if (useful <= 1) return writer.writeSequentially();
  return writer.writeInParallel(useful);
}

}  // namespace

Result<uint64_t> writeSearchTree(const NetworkTree& tree, const TreeSplit& split,
                                 OutputBuffer& output, SectionEncoder& data) {
  switch (tree.settings().record_size) {
    case 24:
      return writeWithLayout<24>(tree, split, output, data);
    case 28:
      return writeWithLayout<28>(tree, split, output, data);
    case 32:
      return writeWithLayout<32>(tree, split, output, data);
    default:
      return Status::failure(
          ErrorCode::kUnsupported,
          "unsupported record size " + std::to_string(tree.settings().record_size));
  }
}

}  // namespace mmdb
