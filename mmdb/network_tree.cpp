// The search tree: nodes in one vector with 32-bit records, insertion with merge and collapse.
#include "mmdb/network_tree.h"

#include <memory>
#include <utility>

#include "common/mapped_array.h"
#include "mmdb/network_tree_internal.h"
#include "mmdb/tree_insertion.inc"
#include "mmdb/value_store_internal.h"

namespace mmdb {

// Binds the shared insertion core to ValueStore and gives the rest of the library access to single
// records of the tree. Public methods forward to Impl, and the free functions reach the same Impl
// through NetworkTreeInternals. Insertions can leave merges waiting in pendingMerges, so the
// functions that read records or count nodes push those down first, even on a const tree. They
// drop a failure of that step, which is left for applyPendingMerges to report.
Result<DatabaseValue> topLevelMerge(ValueStore& values, DatabaseValue existing,
                                    DatabaseValue newValue) {
  std::vector<MapEntry> scratch;
  return mergeInto(values, existing, newValue, scratch, nullptr);
}

struct NetworkTree::Impl : TreeCore<ValueStore> {};

// The internal header's functions reach the tree's insides through this friend.
struct NetworkTreeInternals {
  // Gives a mutable Impl from a const tree, as constness does not pass through the pointer. A read
  // while merges wait therefore writes to the tree.
  static NetworkTree::Impl& impl(const NetworkTree& tree) { return *tree.impl_; }
};

Result<NetworkTree> NetworkTree::create(const WriterSettings& settings, ValueStore& values) {
  if (Status valid = checkSettings(settings); !valid.ok()) return valid;
  auto impl = std::make_unique<Impl>();
  startTree(*impl, settings, values);
  return NetworkTree(std::move(impl));
}

void adoptNodes(NetworkTree& tree, common::MappedArray<StoredNode> nodes) {
  auto& impl = NetworkTreeInternals::impl(tree);
  impl.nodes = std::move(nodes);
  // Slot 0 is the root and is never free, so 0 can stand for an empty free chain.
  impl.freeHead = 0;
  impl.freeCount = 0;
}

NetworkTree::NetworkTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete and can be deleted. A moved-from tree has a null impl_,
// which the methods dereference, so it may only be assigned to or destroyed.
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
  // Looked up only after the merges have run, as pushing them down can change this very record.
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
  // Freed slots stay in the vector and are subtracted: 10 slots with 3 freed count as 7 nodes.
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
