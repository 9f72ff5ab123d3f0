// Inside the library: a tree's records one by one and as stored, for the writer and the tests, and
// the merge rule of one pair of values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/mapped_array.h"
#include "mmdb/database_value.h"
#include "mmdb/network_tree.h"
#include "mmdb/overlay_store.h"
#include "mmdb/status.h"

namespace mmdb {

// The value a record is to hold after merging `newValue` over `existing` (kEmptyValue for an empty
// record): `newValue` itself, or a map of every member of both where `newValue`'s members win.
// Fails unless `newValue` is a map. The map made is permanent.
Result<DatabaseValue> topLevelMerge(ValueStore& values, DatabaseValue existing,
                                    DatabaseValue newValue);

using NodeIndex = uint32_t;
inline constexpr NodeIndex kRootNode = 0;

enum class RecordKind : uint8_t { Empty, Value, Node };
struct TreeRecord {
  RecordKind kind = RecordKind::Empty;
  DatabaseValue value;  // for Value records
  NodeIndex child = 0;  // for Node records
};

// A node's records. Left is address bit 0, right bit 1. Waiting merges are pushed down first (a
// failure to do so stays for applyPendingMerges to report). A value read here may be reclaimed by
// a later insertion unless the caller retains it.
TreeRecord leftRecord(const NetworkTree& tree, NodeIndex node);
TreeRecord rightRecord(const NetworkTree& tree, NodeIndex node);
// Number of nodes reachable from the root.
uint32_t nodeCount(const NetworkTree& tree);

// A record word is 0 when empty, odd (id << 1 | 1) when it holds a value, and an even non-zero
// word (index << 1) when it holds a child node.
using RecordWord = uint32_t;
// The largest value id and node index that a record word holds (a node word keeps its top bit for
// a mark of the tree's own).
inline constexpr uint32_t kMaxPackedIndex = (uint32_t{1} << 31) - 1;
inline constexpr uint32_t kMaxNodeIndex = (uint32_t{1} << 30) - 1;
struct StoredNode {
  std::array<RecordWord, 2> records{};  // [0] is address bit 0
};
constexpr bool holdsValue(RecordWord word) {
  return (word & 1) != 0;
}
constexpr bool holdsNode(RecordWord word) {
  return word != 0 && (word & 1) == 0;
}
constexpr DatabaseValue wordValue(RecordWord word) {
  return DatabaseValue{word >> 1};
}
constexpr NodeIndex wordNode(RecordWord word) {
  return word >> 1;
}

// The node storage itself, for walks that visit every node: NodeIndex i is element i, and element
// 0 the root. Slots of freed nodes are in it too, reached from no record. Waiting merges are
// pushed down first, as for leftRecord. The span is valid until the next insertion.
std::span<const StoredNode> nodeStorage(const NetworkTree& tree);

// Gives a new tree the nodes given, put together by other means than insertion (the join of a
// parallel insertion): element 0 the root, each node reached from one record only, no merge
// waiting, every record's value a value of the tree's store that holds a reference for it.
void adoptNodes(NetworkTree& tree, common::MappedArray<StoredNode> nodes);

// The search tree of one slice of a parallel insertion, over that slice's overlay store: insertion
// as NetworkTree's, the same code over another store.
class OverlayTree {
 public:
  // The settings as NetworkTree::create checks them.
  static Result<OverlayTree> create(const WriterSettings& settings, OverlayStore& values);
  OverlayTree(OverlayTree&&) noexcept;
  OverlayTree& operator=(OverlayTree&&) noexcept;
  ~OverlayTree();

  Status insertNetwork(const NetworkKey& key, DatabaseValue newValue);
  Status applyPendingMerges();
  // The node storage as nodeStorage gives it, once the waiting merges are applied; the most nodes
  // it has held at once is its size.
  std::span<const StoredNode> nodes() const;
  // The first free slot of nodes(), each chaining the next in records[0]; 0 when none is free.
  NodeIndex firstFreeNode() const;
  // Gives back the memory of the nodes before `index`, which read as zeros afterwards: for a
  // tree read once from the front before it goes.
  void discardNodesBefore(NodeIndex index);

 private:
  struct Impl;
  explicit OverlayTree(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mmdb
