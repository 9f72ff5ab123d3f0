// The IPv6 search tree of a database: insertion of networks with the top-level merge of their
// values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "mmdb/database_value.h"
#include "mmdb/status.h"
#include "mmdb/writer_settings.h"

namespace mmdb {

// A network: 4 (IPv4) or 16 (IPv6) address bytes, most significant first, with every bit after the
// prefix zero, and the prefix length (0-32 or 0-128).
struct NetworkKey {
  std::array<uint8_t, 16> address{};  // only the first `length` bytes are used
  uint8_t length = 4;
  uint8_t prefix = 0;
  friend bool operator==(const NetworkKey&, const NetworkKey&) = default;
};

// The value a record is to hold after merging `newValue` over `existing` (kEmptyValue for an empty
// record): `newValue` itself, or a map of every member of both where `newValue`'s members win.
// Fails unless `newValue` is a map.
Result<DatabaseValue> topLevelMerge(ValueStore& values, DatabaseValue existing,
                                    DatabaseValue newValue);

class NetworkTree {
 public:
  using NodeIndex = uint32_t;
  static constexpr NodeIndex kRoot = 0;

  enum class RecordKind : uint8_t { Empty, Value, Node };
  struct TreeRecord {
    RecordKind kind = RecordKind::Empty;
    DatabaseValue value;  // for Value records
    NodeIndex child = 0;  // for Node records
  };

  // Fails for an IP version other than 4 or 6, a record size other than 24, 28 or 32, and for
  // settings this writer does not support. Takes the build epoch from the clock when
  // `settings.build_epoch` is 0. The store must outlive the tree. A tree that goes keeps the values
  // its records held in the store, as if permanent: the store is meant to go with its tree or soon
  // after.
  static Result<NetworkTree> create(const WriterSettings& settings, ValueStore& values);

  NetworkTree(NetworkTree&&) noexcept;
  NetworkTree& operator=(NetworkTree&&) noexcept;
  ~NetworkTree();

  // Places the network and gives every record inside it the topLevelMerge of its value with
  // `newValue`, splitting and collapsing records on the way. Fails with the merge error when
  // `newValue` is not a map, or with the size error of a value that cannot be encoded. The merged
  // maps are counted values of the store (see ValueStore): each record holds a reference to its
  // value, and a value that no record holds any more is reclaimed when the insertion ends.
  Status insertNetwork(const NetworkKey& key, DatabaseValue newValue);

  // A network inserted over a region already divided leaves its merge waiting at the top of the
  // subtree it covers, to be pushed down when a narrower network is inserted below or the tree is
  // read. This pushes every waiting merge down; writeDatabase calls it, and the read functions
  // below call it when a merge waits. Logically const: the content stays the same. Fails only
  // with the tree's "too many distinct values".
  Status applyPendingMerges() const;

  // Read access for the writer. Left is address bit 0, right bit 1. A value read here may be
  // reclaimed by a later insertion unless the caller retains it.
  TreeRecord left(NodeIndex node) const;
  TreeRecord right(NodeIndex node) const;
  // Number of nodes reachable from the root.
  uint32_t nodeCount() const;

  // The node storage itself, for walks that visit every node: NodeIndex i is element i, and
  // element 0 the root. Slots of freed nodes are in it too, reached from no record. Waiting merges
  // are pushed down first (a failure to do so stays for applyPendingMerges to report). The span
  // is valid until the next insertion.
  using RecordWord = uint32_t;
  struct StoredNode {
    std::array<RecordWord, 2> records{};  // [0] is address bit 0
  };
  std::span<const StoredNode> nodeStorage() const;
  // A record word is 0 when empty, odd (id << 1 | 1) when it holds a value, and an even non-zero
  // word (index << 1) when it holds a child node.
  static constexpr bool holdsValue(RecordWord word) { return (word & 1) != 0; }
  static constexpr bool holdsNode(RecordWord word) { return word != 0 && (word & 1) == 0; }
  static constexpr DatabaseValue wordValue(RecordWord word) { return DatabaseValue{word >> 1}; }
  static constexpr NodeIndex wordNode(RecordWord word) { return word >> 1; }

  const WriterSettings& settings() const;
  int64_t buildEpoch() const;
  const ValueStore& values() const;

 private:
  struct Impl;
  explicit NetworkTree(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mmdb
