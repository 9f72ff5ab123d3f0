// Writing a NetworkTree as an MMDB file: preorder search tree, data section and metadata.
#include "mmdb/database_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/system_error.h"
#include "mmdb/output_buffer.h"
#include "mmdb/section_encoder.h"

namespace mmdb {
namespace {

using NodeIndex = NetworkTree::NodeIndex;
using RecordKind = NetworkTree::RecordKind;
using TreeRecord = NetworkTree::TreeRecord;

constexpr uint64_t kDataSectionSeparatorSize = 16;
constexpr std::array<uint8_t, kDataSectionSeparatorSize> kDataSectionSeparator{};
constexpr std::array<uint8_t, 14> kMetadataStartMarker{0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M',
                                                       'i',  'n',  'd',  '.', 'c', 'o', 'm'};

void packNode24(uint64_t left, uint64_t right, uint8_t* node) {
  common::storeBigEndian(node, left, 3);
  common::storeBigEndian(node + 3, right, 3);
}

// The middle byte holds the top nibble of each record, the left one high.
void packNode28(uint64_t left, uint64_t right, uint8_t* node) {
  common::storeBigEndian(node, left, 3);
  node[3] = static_cast<uint8_t>(((left >> 20) & 0xF0) | ((right >> 24) & 0x0F));
  common::storeBigEndian(node + 4, right, 3);
}

void packNode32(uint64_t left, uint64_t right, uint8_t* node) {
  common::storeBigEndian(node, left, 4);
  common::storeBigEndian(node + 4, right, 4);
}

struct NodeLayout {
  int recordSize;
  size_t nodeBytes;
  void (*pack)(uint64_t left, uint64_t right, uint8_t* node);
};
constexpr NodeLayout kNodeLayouts[] = {
    {24, 6, packNode24},
    {28, 7, packNode28},
    {32, 8, packNode32},
};
constexpr size_t kMaxNodeBytes = 8;

const NodeLayout* nodeLayoutFor(int recordSize) {
  const NodeLayout* layout = std::find_if(
      std::begin(kNodeLayouts), std::end(kNodeLayouts),
      [recordSize](const NodeLayout& candidate) { return candidate.recordSize == recordSize; });
  return layout == std::end(kNodeLayouts) ? nullptr : layout;
}

// Walks the tree twice in preorder, left before right: once to number the nodes, once to write
// them, so that a node record can hold its child's number before the child is written.
class TreeEmitter {
 public:
  TreeEmitter(const NetworkTree& tree, const NodeLayout& layout, OutputBuffer& output,
              SectionEncoder& data)
      : tree_(tree), layout_(layout), output_(output), data_(data) {}

  // Fills the preorder number of every reachable node, indexed by NodeIndex, and puts the values
  // into the data section in the order the writing meets them, so that the writing itself
  // allocates nothing and a failure here leaves the output untouched. Values stop going in once
  // the section is past what the records can address: the writing reports that at its node.
  Status numberNodes() {
    preorderNumbers_.assign(std::max<size_t>(tree_.nodeCount(), 1), 0);
    const uint64_t recordLimit = uint64_t{1} << layout_.recordSize;
    const uint64_t ahead = uint64_t{tree_.nodeCount()} + kDataSectionSeparatorSize;
    const uint64_t valueLimit = recordLimit > ahead ? recordLimit - ahead : 0;
    bool encoding = valueLimit != 0;
    auto encode = [&](const TreeRecord& record) -> Status {
      if (!encoding || record.kind != RecordKind::Value) return Status();
      Result<uint32_t> offset = data_.writeRecord(record.value);
      if (!offset.ok()) return std::move(offset).status();
      encoding = data_.bytes().size() < valueLimit;
      return Status();
    };
    uint64_t next = 0;
    pending_.assign(1, NetworkTree::kRoot);
    while (!pending_.empty()) {
      const NodeIndex node = pending_.back();
      pending_.pop_back();
      if (node >= preorderNumbers_.size()) {
        preorderNumbers_.resize(std::max<size_t>(size_t{node} + 1, preorderNumbers_.size() * 2));
      }
      preorderNumbers_[node] = static_cast<uint32_t>(next++);
      const TreeRecord right = tree_.right(node);
      const TreeRecord left = tree_.left(node);
      if (Status status = encode(left); !status.ok()) return status;
      if (Status status = encode(right); !status.ok()) return status;
      if (right.kind == RecordKind::Node) pending_.push_back(right.child);
      if (left.kind == RecordKind::Node) pending_.push_back(left.child);
    }
    nodeCount_ = next;
    return Status();
  }

  uint64_t nodeCount() const { return nodeCount_; }

  // Writes every node in preorder. Values enter the data section as their records are resolved.
  Status emitNodes() {
    const uint64_t recordLimit = uint64_t{1} << layout_.recordSize;
    std::array<uint8_t, kMaxNodeBytes> node{};
    pending_.assign(1, NetworkTree::kRoot);
    while (!pending_.empty()) {
      const NodeIndex index = pending_.back();
      pending_.pop_back();
      const TreeRecord left = tree_.left(index);
      const TreeRecord right = tree_.right(index);
      Result<uint64_t> leftValue = resolveRecord(left);
      if (!leftValue.ok()) return std::move(leftValue).status();
      Result<uint64_t> rightValue = resolveRecord(right);
      if (!rightValue.ok()) return std::move(rightValue).status();
      if (leftValue.value() >= recordLimit || rightValue.value() >= recordLimit) {
        return capacityError(leftValue.value(), rightValue.value());
      }
      layout_.pack(leftValue.value(), rightValue.value(), node.data());
      Status status = output_.write(std::span<const uint8_t>(node.data(), layout_.nodeBytes));
      if (!status.ok()) return std::move(status).wrap("writing node");
      if (right.kind == RecordKind::Node) pending_.push_back(right.child);
      if (left.kind == RecordKind::Node) pending_.push_back(left.child);
    }
    return Status();
  }

 private:
  Result<uint64_t> resolveRecord(const TreeRecord& record) {
    switch (record.kind) {
      case RecordKind::Empty:
        return nodeCount_;
      case RecordKind::Node:
        return uint64_t{preorderNumbers_[record.child]};
      case RecordKind::Value:
        break;
    }
    Result<uint32_t> offset = data_.writeRecord(record.value);
    if (!offset.ok()) return std::move(offset).status();
    return nodeCount_ + kDataSectionSeparatorSize + offset.value();
  }

  Status capacityError(uint64_t left, uint64_t right) const {
    return Status::failure(
        ErrorCode::kValueTooLarge,
        "exceeded record capacity by attempting to write (" + std::to_string(left) + ", " +
            std::to_string(right) + ") to node with " + std::to_string(layout_.recordSize) +
            " bit record size; use a larger record size or reduce the size of the "
            "database");
  }

  const NetworkTree& tree_;
  const NodeLayout& layout_;
  OutputBuffer& output_;
  SectionEncoder& data_;
  std::vector<uint32_t> preorderNumbers_;
  std::vector<NodeIndex> pending_;
  uint64_t nodeCount_ = 0;
};

// The metadata map, built in a store of its own so that the tree's values stay untouched.
DatabaseValue buildMetadata(ValueStore& store, const WriterSettings& settings, int64_t buildEpoch,
                            uint64_t nodeCount) {
  std::vector<MapEntry> description;
  description.reserve(settings.description.size());
  for (const auto& [language, text] : settings.description) {
    description.push_back({store.makeString(language), store.makeString(text)});
  }
  std::vector<DatabaseValue> languages;
  languages.reserve(settings.languages.size());
  for (const std::string& language : settings.languages) {
    languages.push_back(store.makeString(language));
  }
  MapEntry entries[] = {
      {store.makeString("binary_format_major_version"), store.makeUint16(2)},
      {store.makeString("binary_format_minor_version"), store.makeUint16(0)},
      {store.makeString("build_epoch"), store.makeUint64(static_cast<uint64_t>(buildEpoch))},
      {store.makeString("database_type"), store.makeString(settings.database_type)},
      {store.makeString("description"), store.makeMap(description)},
      {store.makeString("ip_version"),
       store.makeUint16(static_cast<uint16_t>(settings.ip_version))},
      {store.makeString("languages"), store.makeArray(languages)},
      {store.makeString("node_count"), store.makeUint32(static_cast<uint32_t>(nodeCount))},
      {store.makeString("record_size"),
       store.makeUint16(static_cast<uint16_t>(settings.record_size))},
  };
  return store.makeMap(entries);
}

// Everything from the first node to the final flush; the caller flushes once more on every way out.
Status writeSections(TreeEmitter& emitter, OutputBuffer& output, const SectionEncoder& data,
                     const SectionEncoder& metadata) {
  Status status = emitter.emitNodes();
  if (!status.ok()) return status;
  status = output.write(kDataSectionSeparator);
  if (!status.ok()) return std::move(status).wrap("writing data section separator");
  status = output.write(data.bytes());
  if (!status.ok()) return std::move(status).wrap("writing data to buffer");
  status = output.write(kMetadataStartMarker);
  if (!status.ok()) return std::move(status).wrap("writing metadata start marker");
  status = output.write(metadata.bytes());
  if (!status.ok()) return std::move(status).wrap("writing metadata to buffer");

  status = output.flush();
  if (!status.ok()) return std::move(status).wrap("flushing buffer to writer");
  return Status();
}

}  // namespace

Status FileDescriptorStream::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      const int error = common::retryOrError(fd_, POLLOUT);
      if (error == 0) continue;
      return Status::failure(ErrorCode::kWriteFailed,
                             "write " + name_ + ": " + common::systemReason(error));
    }
    // A write that accepts nothing for a non-empty request would otherwise loop for ever.
    if (written == 0)
      return Status::failure(ErrorCode::kWriteFailed,
                             "write " + name_ + ": " + common::systemReason(EIO));
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return Status();
}

Status writeDatabase(const NetworkTree& tree, OutputStream& output) {
  const NodeLayout* layout = nodeLayoutFor(tree.settings().record_size);
  if (layout == nullptr) {
    return Status::failure(
        ErrorCode::kUnsupported,
        "unsupported record size " + std::to_string(tree.settings().record_size));
  }
  if (Status applied = tree.applyPendingMerges(); !applied.ok()) return applied;
  OutputBuffer buffer(output);
  SectionEncoder data(tree.values());
  TreeEmitter emitter(tree, *layout, buffer, data);
  // Everything that allocates comes before the first byte goes out.
  if (Status numbered = emitter.numberNodes(); !numbered.ok()) return numbered;
  const WriterSettings& settings = tree.settings();
  ValueStore metadataValues;
  const DatabaseValue metadataMap =
      buildMetadata(metadataValues, settings, tree.buildEpoch(), emitter.nodeCount());
  SectionEncoder metadata(metadataValues, settings.metadata_pointers);
  if (Result<uint64_t> written = metadata.writeFull(metadataMap); !written.ok()) {
    return std::move(written).status();
  }
  Status status = writeSections(emitter, buffer, data, metadata);
  (void)buffer.flush();  // its result is ignored: the first failure, if any, is already in `status`
  return status;
}

}  // namespace mmdb
