// Writing a NetworkTree as an MMDB file: preorder search tree, data section and metadata.
#include "mmdb/database_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/system_error.h"
#include "mmdb/output_buffer.h"
#include "mmdb/search_tree_writer.h"
#include "mmdb/section_encoder.h"

namespace mmdb {
namespace {

constexpr std::array<uint8_t, 16> kDataSectionSeparator{};
constexpr std::array<uint8_t, 14> kMetadataStartMarker{0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M',
                                                       'i',  'n',  'd',  '.', 'c', 'o', 'm'};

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
// The metadata is made before the first byte goes out, so that a failure to allocate it leaves the
// output empty.
Status writeSections(const NetworkTree& tree, const TreeSplit& split, OutputBuffer& output,
                     SectionEncoder& data) {
  const WriterSettings& settings = tree.settings();
  ValueStore metadataValues;
  std::optional<SectionEncoder> metadata;
  auto encodeMetadata = [&](uint64_t nodeCount) -> Status {
    const DatabaseValue metadataMap =
        buildMetadata(metadataValues, settings, tree.buildEpoch(), nodeCount);
    metadata.emplace(metadataValues, settings.metadata_pointers);
    Result<uint64_t> written = metadata->writeFull(metadataMap);
    if (!written.ok()) return std::move(written).status();
    return Status();
  };
  Result<uint64_t> nodeCount = writeSearchTree(tree, split, output, data, encodeMetadata);
  if (!nodeCount.ok()) return std::move(nodeCount).status();
  Status status = output.write(kDataSectionSeparator);
  if (!status.ok()) return std::move(status).wrap("writing data section separator");
  status = output.write(data.bytes());
  if (!status.ok()) return std::move(status).wrap("writing data to buffer");
  status = output.write(kMetadataStartMarker);
  if (!status.ok()) return std::move(status).wrap("writing metadata start marker");
  status = output.write(metadata->bytes());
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

Status writeDatabase(const NetworkTree& tree, OutputStream& output, const TreeSplit& split) {
  // The writing reads the tree's nodes as they are stored, so merges still waiting at the tops of
  // subtrees go down first.
  if (Status applied = tree.applyPendingMerges(); !applied.ok()) return applied;
  OutputBuffer buffer(output);
  SectionEncoder data(tree.values());
  Status status = writeSections(tree, split, buffer, data);
  (void)buffer.flush();  // its result is ignored: the first failure, if any, is already in `status`
  return status;
}

Status writeDatabase(const NetworkTree& tree, OutputStream& output, unsigned threads) {
  TreeSplit split;
  split.threads = threads;
  return writeDatabase(tree, output, split);
}

}  // namespace mmdb
