// The search tree: nodes in one vector with 32-bit records, insertion with merge and collapse.
#include "mmdb/network_tree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/hash_table.h"
#include "common/mapped_array.h"
#include "mmdb/network_tree_internal.h"
#include "mmdb/value_store_internal.h"

namespace mmdb {
namespace {

// A record packed in 32 bits: 0 is empty, an odd word holds a value id (id << 1 | 1), an even
// non-zero word holds the index of a child node (index << 1), its top bit set while a merge waits
// at the child for the whole subtree (see pendingMerges). The root, node 0, is never a child, so a
// node word is never 0.
constexpr RecordWord kEmptyRecord = 0;
constexpr RecordWord kPendingMark = RecordWord{1} << 31;

RecordWord valueRecord(DatabaseValue value) {
  return value.id << 1 | 1;
}
RecordWord nodeRecord(NodeIndex node) {
  return node << 1;
}
NodeIndex recordNode(RecordWord word) {
  return (word & ~kPendingMark) >> 1;
}
bool holdsPendingNode(RecordWord word) {
  return (word & (kPendingMark | 1)) == kPendingMark;
}

// A free node chains the next free one in records[0].
using TreeNode = StoredNode;

constexpr std::string_view kNotMapSuffix =
    " into the existing value: the top-level merge works only when both values are maps";

// How the merge error names the kind of a new value that is not a map.
std::string_view describeKind(ValueKind kind) {
  switch (kind) {
    case ValueKind::Empty:
      return "no value";
    case ValueKind::Map:
      return "a map";
    case ValueKind::Array:
      return "an array";
    case ValueKind::String:
      return "a UTF-8 string";
    case ValueKind::Double:
      return "a double";
    case ValueKind::Uint16:
      return "a uint16";
    case ValueKind::Uint32:
      return "a uint32";
    case ValueKind::Uint64:
      return "a uint64";
    case ValueKind::Int32:
      return "an int32";
    case ValueKind::Boolean:
      return "a boolean";
  }
  return "an unknown value";
}

template <class Store>
Status checkMergeable(const Store& values, DatabaseValue newValue) {
  const ValueKind kind = values.kind(newValue);
  if (kind == ValueKind::Map) return {};
  std::string message = "cannot merge ";
  message.append(describeKind(kind)).append(kNotMapSuffix);
  return Status::failure(ErrorCode::kMergeFailed, std::move(message));
}

// The merge of two maps in one pass over their sorted entries; `scratch` keeps its capacity between
// calls. Members of `newValue` replace members of `existing` with the same key. With `made` the
// merge makes a counted map, whose reference goes to the caller, and says whether it made one;
// without, a permanent one.
template <class Store>
DatabaseValue mergeMaps(Store& values, DatabaseValue existing, DatabaseValue newValue,
                        std::vector<MapEntry>& scratch, bool* made) {
  const std::span<const MapEntry> older = values.mapEntries(existing);
  const std::span<const MapEntry> newer = values.mapEntries(newValue);
  if (newer.empty()) return existing;
  scratch.clear();
  scratch.reserve(older.size() + newer.size());
  auto keyBefore = [&values](const MapEntry& entry, DatabaseValue key) {
    return entry.key != key && values.keyLess(entry.key, key);
  };
  size_t oldIndex = 0;
  bool keptOld = false;
  for (const MapEntry& newEntry : newer) {
    // The old members before this one, found by galloping: a few new members often land among
    // many old ones, and a run of old members costs a few comparisons instead of one each.
    size_t end = oldIndex;
    if (end < older.size() && keyBefore(older[end], newEntry.key)) {
      size_t low = end + 1;  // every old member before `low` comes first
      size_t step = 1;
      size_t probe = low;
      while (probe < older.size() && keyBefore(older[probe], newEntry.key)) {
        low = probe + 1;
        step *= 2;
        probe = low + step - 1;
      }
      const auto first = older.begin() + static_cast<std::ptrdiff_t>(low);
      const auto last = older.begin() + static_cast<std::ptrdiff_t>(std::min(probe, older.size()));
      end = static_cast<size_t>(std::lower_bound(first, last, newEntry.key, keyBefore) -
                                older.begin());
      scratch.insert(scratch.end(), older.begin() + static_cast<std::ptrdiff_t>(oldIndex),
                     older.begin() + static_cast<std::ptrdiff_t>(end));
      keptOld = true;
    }
    oldIndex = end;
    if (oldIndex < older.size() && older[oldIndex].key == newEntry.key) ++oldIndex;  // replaced
    scratch.push_back(newEntry);
  }
  // When every old member is replaced, the merge is `newValue` itself, which the store would only
  // find again.
  if (!keptOld && oldIndex == older.size()) return newValue;
  scratch.insert(scratch.end(), older.begin() + static_cast<std::ptrdiff_t>(oldIndex), older.end());
  if (made == nullptr) return values.makeMap(scratch);
  *made = true;
  return makeCountedMap(values, scratch);
}

template <class Store>
Result<DatabaseValue> mergeInto(Store& values, DatabaseValue existing, DatabaseValue newValue,
                                std::vector<MapEntry>& scratch, bool* made) {
  if (Status mergeable = checkMergeable(values, newValue); !mergeable.ok()) return mergeable;
  if (existing == kEmptyValue) return newValue;
  if (values.kind(existing) != ValueKind::Map) {
    return Status::failure(ErrorCode::kMergeFailed,
                           "cannot merge into an existing value that is not a map");
  }
  return mergeMaps(values, existing, newValue, scratch, made);
}

// What one insertion has already decided for an existing record word: the word the record is to
// hold. Most insertions meet one existing value only, which the last-seen pair answers; the table
// serves insertions over finely divided regions. Entries expire with the generation, so starting an
// insertion costs nothing.
class MergeCache {
 public:
  MergeCache() = default;
  // The table's free test reads this cache's generation.
  MergeCache(const MergeCache&) = delete;
  MergeCache& operator=(const MergeCache&) = delete;

  void startInsertion() {
    hasLast_ = false;
    if (++generation_ == 0) {  // wrapped: old entries would look current again
      table_.clear();
      generation_ = 1;
    }
    table_.forgetAll();
  }

  const RecordWord* find(RecordWord existing) const {
    if (hasLast_ && lastExisting_ == existing) return &lastResult_;
    if (table_.size() == 0) return nullptr;
    const Slot* slot = table_.find(common::tableHash(existing), SameExisting{existing});
    return table_.isFree(*slot) ? nullptr : &slot->result;
  }

  void remember(RecordWord existing, RecordWord result) {
    if (hasLast_) insert(lastExisting_, lastResult_);
    hasLast_ = true;
    lastExisting_ = existing;
    lastResult_ = result;
  }

 private:
  struct Slot {
    RecordWord existing = 0;
    RecordWord result = 0;
    uint32_t generation = 0;  // 0, never current, in a fresh slot
  };
  // Slots of earlier insertions are free, so that starting one costs nothing.
  struct OfEarlierInsertion {
    const uint32_t* generation;
    bool operator()(const Slot& slot) const { return slot.generation != *generation; }
  };

  struct SameExisting {
    RecordWord existing;
    bool operator()(const Slot& slot) const { return slot.existing == existing; }
  };
  static uint64_t hashOf(const Slot& slot) { return common::tableHash(slot.existing); }

  void insert(RecordWord existing, RecordWord result) {
    Slot* slot = table_.find(common::tableHash(existing), SameExisting{existing});
    if (!table_.isFree(*slot)) return;
    table_.fill(slot, Slot{existing, result, generation_}, hashOf);
  }

  uint32_t generation_ = 1;
  // Value ids follow the input, so the slots are placed by keyed hashes.
  common::HashTable<Slot, OfEarlierInsertion> table_{64, 50, OfEarlierInsertion{&generation_}};
  bool hasLast_ = false;
  RecordWord lastExisting_ = 0;
  RecordWord lastResult_ = 0;
};

TreeRecord decodeRecord(RecordWord word) {
  if (holdsValue(word)) return {RecordKind::Value, wordValue(word), 0};
  if (holdsNode(word)) return {RecordKind::Node, kEmptyValue, recordNode(word)};
  return {};
}

}  // namespace

Result<DatabaseValue> topLevelMerge(ValueStore& values, DatabaseValue existing,
                                    DatabaseValue newValue) {
  std::vector<MapEntry> scratch;
  return mergeInto(values, existing, newValue, scratch, nullptr);
}

// The tree over a store of values: the product's ValueStore, or the overlay store of one part of a
// parallel insertion.
template <class Store>
struct TreeCore {
  WriterSettings settings;
  Store* values = nullptr;
  int64_t buildEpoch = 0;
  int depth = 128;

  common::MappedArray<TreeNode> nodes;
  NodeIndex freeHead = 0;  // 0 ends the free list: the root is never freed
  uint32_t freeCount = 0;

  // State of the insertion in progress.
  DatabaseValue newValue;
  bool newValueCounted = false;
  MergeCache mergeCache;
  std::vector<MapEntry> scratch;
  // A reference to each counted value the merge cache names, held until the insertion ends: a
  // value that a changed record let go of cannot be reclaimed meanwhile, and its id come back as a
  // new value that the cache would take for it. (A counted new value is retained for the whole
  // insertion: newValueCounted.)
  std::vector<DatabaseValue> insertionReferences;
  // Maps that merges of this insertion made, each with the reference its making gave, until the
  // first record to take it keeps that reference.
  std::vector<DatabaseValue> madeReferences;

  // The path of the last insertion into one part of the address space: record pathSide[d] of node
  // pathNode[d] lies at depth d + 1, and the first validPathNodes nodes are still where that
  // insertion left them.
  struct Path {
    std::array<NodeIndex, 128> pathNode{};  // pathNode[0] is the root
    std::array<uint8_t, 128> pathSide{};
    std::array<uint8_t, 16> lastAddress{};
    int validPathNodes = 1;
  };
  // Inputs interleave IPv4 networks (under ::/96) with IPv6 ones; one path for each keeps either
  // kind of network from restarting the other's descent at the root.
  std::array<Path, 2> paths;

  // Merges waiting at the top of a subtree they cover whole, by node: a wide network inserted over
  // a finely divided region costs one step instead of a merge per record. Each holds a reference.
  // A merge at a node came after every merge waiting below it, so it is pushed down, composed with
  // those, when an insertion passes through the node, and all are pushed down before the tree is
  // read. Composing is exact only because such merges hold no zero double (see deferrable()): then
  // a merge that leaves a value equal leaves it identical too.
  std::unordered_map<NodeIndex, DatabaseValue> pendingMerges;
  // The keys of every value inserted so far, by id, and how many: every map a record holds or that
  // waits has only such keys, so while they are within the size limit no merge that waits can make
  // a map too large to encode.
  std::vector<uint64_t> keysSeen;
  size_t distinctKeys = 0;
  bool deferring = false;  // whether the insertion in progress may leave its merge waiting
  // Records that insertions still merge at once although they may defer: small subtrees are
  // done and collapse at once, as they would with every merge applied, and only the rest of a
  // large one waits. Each insertion adds to the allowance and may spend what earlier ones left, so
  // that merging at once stays within a constant per insertion in all. A merge applies to a record
  // once or many times alike, so where it stops makes no difference to the result.
  static constexpr uint32_t kEagerRecordsPerInsertion = 16;
  static constexpr uint32_t kMostEagerRecords = uint32_t{1} << 12;
  uint32_t eagerRecordsLeft = 0;
  int shallowestPushDown = 128;  // the least depth of a node pushed down by this insertion

  Status insert(const NetworkKey& key, DatabaseValue value);
  bool deferrable(DatabaseValue value);
  void deferMerge(NodeIndex node, unsigned side);
  void waitAt(RecordWord& word, DatabaseValue merge);
  Status pushDown(NodeIndex node, unsigned side, int childDepth);
  Status mergeRecordWith(NodeIndex node, unsigned side, DatabaseValue merge);
  Status applyPendingBelow(NodeIndex node, DatabaseValue inherited);
  Status applyPendingMerges();
  // Readers that did not push the waiting merges down first see the tree as if they had; a
  // failure stays for applyPendingMerges to report.
  [[gnu::noinline, gnu::cold]] TreeRecord readAfterApplying(NodeIndex node, unsigned side);
  Status insertAlong(Path& path, const std::array<uint8_t, 16>& address, int prefix);
  Status collapseUpFrom(Path& path, int deepest);
  Status fillRecord(NodeIndex node, unsigned side, int childDepth);
  Result<RecordWord> mergedRecord(RecordWord existing);
  Result<RecordWord> computeMergedRecord(RecordWord existing);
  bool collapse(NodeIndex node, unsigned side);
  // Every record holds a reference to its value.
  void setRecord(NodeIndex node, unsigned side, RecordWord word) {
    RecordWord& record = nodes[node].records[side];
    const RecordWord old = record;
    if (old == word) return;
    record = word;
    // Most often an empty record takes the new value, a permanent one: nothing to count.
    if (holdsValue(old) || word != valueRecord(newValue) || newValueCounted) {
      moveReference(old, word);
    }
  }
  void moveReference(RecordWord from, RecordWord to);
  void retainRecord(RecordWord word);
  void releaseRecord(RecordWord word);
  Result<NodeIndex> allocateNode(RecordWord left, RecordWord right);
  void freeNode(NodeIndex node);
};

struct NetworkTree::Impl : TreeCore<ValueStore> {};

namespace {

struct Placement {
  std::array<uint8_t, 16> address{};
  int prefix = 0;
};

unsigned addressBit(const std::array<uint8_t, 16>& address, int bit) {
  return (address[static_cast<size_t>(bit) >> 3] >> (7 - (bit & 7))) & 1u;
}

int commonPrefixLength(const std::array<uint8_t, 16>& left, const std::array<uint8_t, 16>& right) {
  for (int half = 0; half < 2; ++half) {
    const size_t offset = 8 * static_cast<size_t>(half);
    const uint64_t difference = common::loadBigEndian64(left.data() + offset) ^
                                common::loadBigEndian64(right.data() + offset);
    if (difference != 0) return half * 64 + std::countl_zero(difference);
  }
  return 128;
}

Result<Placement> placeKey(const NetworkKey& key, int treeDepth) {
  if (key.length != 4 && key.length != 16) {
    return Status::failure(ErrorCode::kInvalidNetwork,
                           "invalid network address length " + std::to_string(key.length));
  }
  if (key.prefix > key.length * 8) {
    return Status::failure(ErrorCode::kInvalidNetwork,
                           "invalid network prefix length " + std::to_string(key.prefix));
  }
  Placement placement;
  if (treeDepth == 32) {
    if (key.length == 16)
      return Status::failure(ErrorCode::kInvalidNetwork,
                             "cannot insert an IPv6 network into an IPv4 tree");
    std::copy(key.address.begin(), key.address.begin() + 4, placement.address.begin());
    placement.prefix = key.prefix;
  } else if (key.length == 4) {
    std::copy(key.address.begin(), key.address.begin() + 4, placement.address.begin() + 12);
    placement.prefix = key.prefix + 96;
  } else {
    placement.address = key.address;
    placement.prefix = key.prefix;
  }
  return placement;
}

}  // namespace

template <class Store>
Result<RecordWord> TreeCore<Store>::mergedRecord(RecordWord existing) {
  if (const RecordWord* known = mergeCache.find(existing)) return *known;
  Result<RecordWord> merged = computeMergedRecord(existing);
  if (merged.ok()) {
    mergeCache.remember(existing, merged.value());
    if (holdsValue(existing) && retain(*values, wordValue(existing))) {
      insertionReferences.push_back(wordValue(existing));
    }
  }
  return merged;
}

// The word a record holding `existing` is to hold; the equal-valued existing word when the merge
// changes nothing, so that such a record keeps its value. A map that the merge makes waits in
// madeReferences for a record to take it.
template <class Store>
Result<RecordWord> TreeCore<Store>::computeMergedRecord(RecordWord existing) {
  Store& store = *values;
  DatabaseValue result = newValue;  // what an empty record takes
  bool made = false;
  if (holdsValue(existing)) {
    const DatabaseValue existingValue = wordValue(existing);
    Result<DatabaseValue> merged = mergeInto(store, existingValue, newValue, scratch, &made);
    if (!merged.ok()) return std::move(merged).status();
    result = merged.value();
    if (result == existingValue || store.equal(result, existingValue)) {
      if (made) release(store, result);
      return existing;
    }
  }
  if (Status encodable = store.checkEncodable(result); !encodable.ok()) {
    if (made) release(store, result);
    return encodable;
  }
  if (result.id > kMaxPackedIndex) {
    if (made) release(store, result);
    return Status::failure(ErrorCode::kValueTooLarge, "too many distinct values for the tree");
  }
  if (made) madeReferences.push_back(result);
  return valueRecord(result);
}

template <class Store>
void TreeCore<Store>::moveReference(RecordWord from, RecordWord to) {
  // A record takes a map as soon as a merge has made it, so the one made last is the one to look
  // for.
  if (holdsValue(to) && !madeReferences.empty() && madeReferences.back() == wordValue(to)) {
    madeReferences.pop_back();
    releaseRecord(from);
  } else if (holdsValue(from) && holdsValue(to)) {
    replaceReference(*values, wordValue(from), wordValue(to));
  } else {
    retainRecord(to);
    releaseRecord(from);
  }
}

template <class Store>
void TreeCore<Store>::retainRecord(RecordWord word) {
  if (holdsValue(word)) retain(*values, wordValue(word));
}

template <class Store>
void TreeCore<Store>::releaseRecord(RecordWord word) {
  if (holdsValue(word)) release(*values, wordValue(word));
}

template <class Store>
Result<NodeIndex> TreeCore<Store>::allocateNode(RecordWord left, RecordWord right) {
  NodeIndex node;
  if (freeHead != 0) {
    node = freeHead;
    freeHead = nodes[node].records[0];
    --freeCount;
  } else {
    if (nodes.size() > kMaxNodeIndex)
      return Status::failure(ErrorCode::kValueTooLarge, "too many nodes in the search tree");
    node = static_cast<NodeIndex>(nodes.size());
    nodes.pushBack(TreeNode{});
  }
  nodes[node].records = {left, right};
  return node;
}

template <class Store>
void TreeCore<Store>::freeNode(NodeIndex node) {
  nodes[node].records = {freeHead, kEmptyRecord};
  freeHead = node;
  ++freeCount;
}

// Folds the child of a node record whose two records hold identical values into that value.
template <class Store>
bool TreeCore<Store>::collapse(NodeIndex node, unsigned side) {
  if (holdsPendingNode(nodes[node].records[side])) return false;  // its records are not final
  const NodeIndex child = recordNode(nodes[node].records[side]);
  const auto [left, right] = nodes[child].records;
  if (left != right || !holdsValue(left)) return false;
  nodes[node].records[side] = left;
  freeNode(child);
  releaseRecord(left);  // two records became one
  return true;
}

// Merges into every record at or below the record `side` of `node`, which lies inside the network.
// No node is allocated here, so the vector stays where it is; the recursion is bounded by the
// depth.
template <class Store>
Status TreeCore<Store>::fillRecord(NodeIndex node, unsigned side, int childDepth) {
  const RecordWord word = nodes[node].records[side];
  if (holdsNode(word)) {
    if (deferring && eagerRecordsLeft == 0) {
      deferMerge(node, side);
      return {};
    }
    if (holdsPendingNode(word)) {
      if (Status status = pushDown(node, side, childDepth); !status.ok()) return status;
    }
    const NodeIndex child = recordNode(word);
    if (Status status = fillRecord(child, 0, childDepth + 1); !status.ok()) return status;
    if (Status status = fillRecord(child, 1, childDepth + 1); !status.ok()) return status;
    collapse(node, side);
    return {};
  }
  Result<RecordWord> merged = mergedRecord(word);
  if (!merged.ok()) return std::move(merged).status();
  setRecord(node, side, merged.value());
  if (eagerRecordsLeft != 0) --eagerRecordsLeft;
  return {};
}

template <class Store>
Status TreeCore<Store>::insert(const NetworkKey& key, DatabaseValue value) {
  if (Status mergeable = checkMergeable(*values, value); !mergeable.ok()) return mergeable;
  Result<Placement> placed = placeKey(key, depth);
  if (!placed.ok()) return std::move(placed).status();
  const Placement& placement = placed.value();
  const int prefix = placement.prefix;

  newValue = value;
  // The caller may have given a counted value, which this insertion could replace.
  newValueCounted = retain(*values, newValue);
  mergeCache.startInsertion();
  deferring = deferrable(value);
  eagerRecordsLeft = std::min(eagerRecordsLeft + kEagerRecordsPerInsertion, kMostEagerRecords);
  shallowestPushDown = 128;

  const bool inIPv4Space = std::all_of(placement.address.begin(), placement.address.begin() + 12,
                                       [](uint8_t byte) { return byte == 0; });
  Path& path = paths[inIPv4Space ? 0 : 1];
  Path& other = paths[inIPv4Space ? 1 : 0];
  Status status = insertAlong(path, placement.address, prefix);
  for (const DatabaseValue held : insertionReferences) release(*values, held);
  insertionReferences.clear();
  for (const DatabaseValue made : madeReferences) release(*values, made);
  madeReferences.clear();
  if (newValueCounted) release(*values, newValue);
  // The other path keeps the nodes this insertion cannot have freed: those above its network and
  // above the deepest node it kept on its own path.
  const int shared = commonPrefixLength(placement.address, other.lastAddress);
  // A push-down marks merges waiting at nodes beside this path, where the other path may lead.
  other.validPathNodes = std::min(other.validPathNodes, shallowestPushDown);
  if (!status.ok() || prefix == 0) {
    other.validPathNodes = 1;
  } else if (prefix <= shared) {
    other.validPathNodes = std::min({other.validPathNodes, prefix, path.validPathNodes});
  } else if (path.validPathNodes <= shared) {
    other.validPathNodes = std::min(other.validPathNodes, path.validPathNodes);
  }
  return status;
}

template <class Store>
Status TreeCore<Store>::insertAlong(Path& path, const std::array<uint8_t, 16>& address,
                                    int prefix) {
  auto& pathNode = path.pathNode;
  auto& pathSide = path.pathSide;
  int& validPathNodes = path.validPathNodes;
  if (prefix == 0) {
    validPathNodes = 1;
    if (Status status = fillRecord(kRootNode, 0, 1); !status.ok()) return status;
    return fillRecord(kRootNode, 1, 1);
  }

  // Consecutive networks tend to share a long prefix (all IPv4 networks share 96 zero bits), so the
  // descent resumes at the deepest node of the previous path that is still in the tree.
  const int resumeDepth =
      std::min({commonPrefixLength(address, path.lastAddress), validPathNodes - 1, prefix - 1});
  path.lastAddress = address;
  validPathNodes = 1;  // until this insertion has succeeded
  NodeIndex node = pathNode[static_cast<size_t>(resumeDepth)];
  bool splitting = false;  // below a split every record is a copy of the split one
  for (int d = resumeDepth;; ++d) {
    const unsigned side = addressBit(address, d);
    pathNode[static_cast<size_t>(d)] = node;
    pathSide[static_cast<size_t>(d)] = static_cast<uint8_t>(side);
    if (d + 1 == prefix) break;
    if (holdsPendingNode(nodes[node].records[side])) {
      if (Status status = pushDown(node, side, d + 1); !status.ok()) return status;
    }
    const RecordWord word = nodes[node].records[side];
    if (holdsNode(word)) {
      node = recordNode(word);
      continue;
    }
    if (!splitting && holdsValue(word)) {
      // The network lies inside one value record: when the merge keeps that value, splitting would
      // only lead to collapsing everything again.
      Result<RecordWord> merged = mergedRecord(word);
      if (!merged.ok()) return std::move(merged).status();
      if (merged.value() == word) return collapseUpFrom(path, d - 1);
    }
    splitting = true;
    Result<NodeIndex> child = allocateNode(word, word);  // may move the vector
    if (!child.ok()) return std::move(child).status();
    retainRecord(word);  // one record became two
    nodes[node].records[side] = nodeRecord(child.value());
    node = child.value();
  }

  if (Status status = fillRecord(node, pathSide[static_cast<size_t>(prefix - 1)], prefix);
      !status.ok()) {
    return status;
  }
  return collapseUpFrom(path, prefix - 2);
}

// Applies the collapse test to the path's records from depth `deepest` + 1 up. A node record that
// stays a node keeps every record above it a node as well. Merges pushed down on the way may have
// made a node beside the network collapsible, so even an insertion that changed nothing tests one.
template <class Store>
Status TreeCore<Store>::collapseUpFrom(Path& path, int deepest) {
  int d = deepest;
  for (; d >= 0; --d) {
    if (!collapse(path.pathNode[static_cast<size_t>(d)], path.pathSide[static_cast<size_t>(d)])) {
      break;
    }
  }
  path.validPathNodes =
      d + 2;  // the child of the record that stayed a node is the deepest one left
  return {};
}

// A merge may wait when composing it with others gives what applying them one by one would: it
// holds no zero double, it can be encoded, and no map it can make is too large.
template <class Store>
bool TreeCore<Store>::deferrable(DatabaseValue value) {
  for (const MapEntry& entry : values->mapEntries(value)) {
    const size_t word = entry.key.id / 64;
    if (word >= keysSeen.size()) keysSeen.resize(std::max(word + 1, 2 * keysSeen.size()), 0);
    const uint64_t bit = uint64_t{1} << (entry.key.id % 64);
    if ((keysSeen[word] & bit) == 0) {
      keysSeen[word] |= bit;
      ++distinctKeys;
    }
  }
  return distinctKeys <= kMaxSizeField && !values->holdsZeroDouble(value) &&
         values->checkEncodable(value).ok();
}

// The insertion's value waits at the child of a node record, after any merge waiting there.
template <class Store>
void TreeCore<Store>::deferMerge(NodeIndex node, unsigned side) {
  waitAt(nodes[node].records[side], newValue);
}

// `merge` waits at the child of the node record `word`, after any merge waiting there.
template <class Store>
void TreeCore<Store>::waitAt(RecordWord& word, DatabaseValue merge) {
  const NodeIndex child = recordNode(word);
  if (!holdsPendingNode(word)) {
    retain(*values, merge);
    pendingMerges.emplace(child, merge);
    word |= kPendingMark;
    return;
  }
  DatabaseValue& waiting = pendingMerges.find(child)->second;
  bool made = false;
  const DatabaseValue composed = mergeMaps(*values, waiting, merge, scratch, &made);
  if (composed == waiting) return;
  if (!made) retain(*values, composed);
  release(*values, waiting);
  waiting = composed;
}

// Applies the merge waiting at the child of a node record to the child's two records: a node
// record takes it as its own waiting merge (after the one already there), any other record merges
// it at once. The child at `childDepth` stays as it is; collapsing is for the caller.
template <class Store>
Status TreeCore<Store>::pushDown(NodeIndex node, unsigned side, int childDepth) {
  RecordWord& word = nodes[node].records[side];
  const NodeIndex child = recordNode(word);
  word &= ~kPendingMark;
  const auto found = pendingMerges.find(child);
  const DatabaseValue merge = found->second;
  pendingMerges.erase(found);
  shallowestPushDown = std::min(shallowestPushDown, childDepth);
  Status status;
  for (unsigned childSide = 0; childSide < 2 && status.ok(); ++childSide) {
    RecordWord& record = nodes[child].records[childSide];
    if (!holdsNode(record)) {
      status = mergeRecordWith(child, childSide, merge);
      continue;
    }
    waitAt(record, merge);
  }
  release(*values, merge);
  return status;
}

// Gives an empty or value record the merge of its value with `merge`, as an insertion would.
template <class Store>
Status TreeCore<Store>::mergeRecordWith(NodeIndex node, unsigned side, DatabaseValue merge) {
  const RecordWord word = nodes[node].records[side];
  DatabaseValue result = merge;
  bool made = false;
  if (holdsValue(word)) {
    const DatabaseValue existing = wordValue(word);
    result = mergeMaps(*values, existing, merge, scratch, &made);
    if (result == existing || values->equal(result, existing)) {
      if (made) release(*values, result);
      return {};
    }
  }
  if (result.id > kMaxPackedIndex) {
    if (made) release(*values, result);
    return Status::failure(ErrorCode::kValueTooLarge, "too many distinct values for the tree");
  }
  if (!made) retain(*values, result);
  nodes[node].records[side] = valueRecord(result);
  releaseRecord(word);
  return {};
}

// Gives the records below the node the merges waiting there, composed with `inherited`, the merge
// from above (kEmptyValue for none), collapsing what becomes identical on the way back up.
template <class Store>
Status TreeCore<Store>::applyPendingBelow(NodeIndex node, DatabaseValue inherited) {
  for (unsigned side = 0; side < 2; ++side) {
    RecordWord& word = nodes[node].records[side];
    if (!holdsNode(word)) {
      if (inherited == kEmptyValue) continue;
      if (Status status = mergeRecordWith(node, side, inherited); !status.ok()) return status;
      continue;
    }
    const NodeIndex child = recordNode(word);
    DatabaseValue merge = inherited;
    bool ownsMerge = false;
    if (holdsPendingNode(word)) {
      word &= ~kPendingMark;
      const auto found = pendingMerges.find(child);
      merge = found->second;  // its reference is ours now
      pendingMerges.erase(found);
      ownsMerge = true;
      if (inherited != kEmptyValue) {
        bool made = false;
        const DatabaseValue composed = mergeMaps(*values, merge, inherited, scratch, &made);
        if (!made) retain(*values, composed);
        release(*values, merge);
        merge = composed;
      }
    }
    Status status = applyPendingBelow(child, merge);
    if (ownsMerge) release(*values, merge);
    if (!status.ok()) return status;
    collapse(node, side);
  }
  return {};
}

template <class Store>
Status TreeCore<Store>::applyPendingMerges() {
  if (pendingMerges.empty()) return {};
  // The walk frees nodes that the paths may name.
  for (Path& path : paths) path.validPathNodes = 1;
  return applyPendingBelow(kRootNode, kEmptyValue);
}

// The internal header's functions reach the tree's insides through this friend.
struct NetworkTreeInternals {
  static NetworkTree::Impl& impl(const NetworkTree& tree) { return *tree.impl_; }
};

namespace {

Status checkSettings(const WriterSettings& settings) {
  if (settings.ip_version != 4 && settings.ip_version != 6) {
    return Status::failure(ErrorCode::kUnsupported,
                           "unsupported IP version " + std::to_string(settings.ip_version));
  }
  if (settings.record_size != 24 && settings.record_size != 28 && settings.record_size != 32) {
    return Status::failure(ErrorCode::kUnsupported,
                           "unsupported record size " + std::to_string(settings.record_size));
  }
  if (settings.ipv4_aliases)
    return Status::failure(ErrorCode::kUnsupported, "IPv4 aliases are not supported");
  if (settings.reserved_networks_blocked) {
    return Status::failure(ErrorCode::kUnsupported, "blocking reserved networks is not supported");
  }
  return {};
}

template <class Store>
void startTree(TreeCore<Store>& tree, const WriterSettings& settings, Store& values) {
  tree.settings = settings;
  tree.values = &values;
  tree.depth = settings.ip_version == 6 ? 128 : 32;
  tree.buildEpoch =
      settings.build_epoch != 0 ? settings.build_epoch : static_cast<int64_t>(std::time(nullptr));
  tree.nodes.pushBack(TreeNode{});  // the root, with two empty records
}

}  // namespace

Result<NetworkTree> NetworkTree::create(const WriterSettings& settings, ValueStore& values) {
  if (Status valid = checkSettings(settings); !valid.ok()) return valid;
  auto impl = std::make_unique<Impl>();
  startTree(*impl, settings, values);
  return NetworkTree(std::move(impl));
}

void adoptNodes(NetworkTree& tree, common::MappedArray<StoredNode> nodes) {
  auto& impl = NetworkTreeInternals::impl(tree);
  impl.nodes = std::move(nodes);
  impl.freeHead = 0;
  impl.freeCount = 0;
}

struct OverlayTree::Impl : TreeCore<OverlayStore> {};

Result<OverlayTree> OverlayTree::create(const WriterSettings& settings, OverlayStore& values) {
  if (Status valid = checkSettings(settings); !valid.ok()) return valid;
  auto impl = std::make_unique<Impl>();
  startTree(*impl, settings, values);
  return OverlayTree(std::move(impl));
}

OverlayTree::OverlayTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OverlayTree::OverlayTree(OverlayTree&&) noexcept = default;
OverlayTree& OverlayTree::operator=(OverlayTree&&) noexcept = default;
OverlayTree::~OverlayTree() = default;

Status OverlayTree::insertNetwork(const NetworkKey& key, DatabaseValue newValue) {
  return impl_->insert(key, newValue);
}

Status OverlayTree::applyPendingMerges() {
  return impl_->applyPendingMerges();
}

std::span<const StoredNode> OverlayTree::nodes() const {
  return {impl_->nodes.data(), impl_->nodes.size()};
}

NetworkTree::NetworkTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetworkTree::NetworkTree(NetworkTree&&) noexcept = default;
NetworkTree& NetworkTree::operator=(NetworkTree&&) noexcept = default;
NetworkTree::~NetworkTree() = default;

Status NetworkTree::insertNetwork(const NetworkKey& key, DatabaseValue newValue) {
  return impl_->insert(key, newValue);
}

Status NetworkTree::applyPendingMerges() const {
  return impl_->applyPendingMerges();
}

template <class Store>
TreeRecord TreeCore<Store>::readAfterApplying(NodeIndex node, unsigned side) {
  (void)applyPendingMerges();
  return decodeRecord(nodes[node].records[side]);
}

namespace {

TreeRecord readRecord(const NetworkTree& tree, NodeIndex node, unsigned side) {
  auto& impl = NetworkTreeInternals::impl(tree);
  if (!impl.pendingMerges.empty()) [[unlikely]]
    return impl.readAfterApplying(node, side);
  return decodeRecord(impl.nodes[node].records[side]);
}

}  // namespace

TreeRecord leftRecord(const NetworkTree& tree, NodeIndex node) {
  return readRecord(tree, node, 0);
}

TreeRecord rightRecord(const NetworkTree& tree, NodeIndex node) {
  return readRecord(tree, node, 1);
}

std::span<const StoredNode> nodeStorage(const NetworkTree& tree) {
  auto& impl = NetworkTreeInternals::impl(tree);
  // Words of nodes with a waiting merge carry a mark that the word helpers do not know.
  if (!impl.pendingMerges.empty()) [[unlikely]]
    (void)impl.applyPendingMerges();
  return {impl.nodes.data(), impl.nodes.size()};
}

uint32_t nodeCount(const NetworkTree& tree) {
  auto& impl = NetworkTreeInternals::impl(tree);
  if (!impl.pendingMerges.empty()) [[unlikely]]
    (void)impl.applyPendingMerges();
  return static_cast<uint32_t>(impl.nodes.size()) - impl.freeCount;
}

const WriterSettings& NetworkTree::settings() const {
  return impl_->settings;
}
int64_t NetworkTree::buildEpoch() const {
  return impl_->buildEpoch;
}
const ValueStore& NetworkTree::values() const {
  return *impl_->values;
}

}  // namespace mmdb
