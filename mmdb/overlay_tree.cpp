// OverlayTree: the tree's insertion over the overlay store of one slice of a parallel insertion.
#include <memory>
#include <span>
#include <utility>

#include "mmdb/network_tree_internal.h"
#include "mmdb/overlay_store.h"
#include "mmdb/tree_insertion.inc"

namespace mmdb {

// Runs the shared insertion core over an OverlayStore and exposes the stored nodes for the join.
// After create and the insertions, applyPendingMerges must run before nodes is read, as nodes does
// not apply waiting merges itself, unlike nodeStorage.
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

NodeIndex OverlayTree::firstFreeNode() const {
  return impl_->freeHead;
}

void OverlayTree::discardNodesBefore(NodeIndex index) {
  // Indices stay as they are, since discarded slots read as zeros and are not removed.
  // copySliceNodes discards only blocks that it has already copied.
  impl_->nodes.discardBefore(index);
}

}  // namespace mmdb
