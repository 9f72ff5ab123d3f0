// Inside the library: a tree's records one by one and as stored, for the writer and the tests, and
// the merge rule of one pair of values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "mmdb/database_value.h"
#include "mmdb/network_tree.h"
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

}  // namespace mmdb
