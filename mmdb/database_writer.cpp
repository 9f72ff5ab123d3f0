// Writing a NetworkTree as an MMDB file: preorder search tree, data section and metadata.
#include "mmdb/database_writer.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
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

// Everything from the first node to the metadata's last byte into the buffer; the caller flushes
// it. The metadata is made before the first byte goes out, so that a failure to allocate it leaves
// the output empty.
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
  return Status();
}

}  // namespace

Status writeDatabase(const NetworkTree& tree, OutputStream& output, const TreeSplit& split) {
  // The writing reads the tree's nodes as they are stored, so merges still waiting at the tops of
  // subtrees go down first.
  if (Status applied = tree.applyPendingMerges(); !applied.ok()) return applied;
  OutputBuffer buffer(output);
  SectionEncoder data(tree.values());
  Status status = writeSections(tree, split, buffer, data);
  // One flush on every way out: after a failure it still passes on what the buffer holds (the
  // nodes written so far), and only the first failure is reported.
  Status flushed = buffer.flush();
  if (!status.ok()) return status;
  if (!flushed.ok()) return std::move(flushed).wrap("flushing buffer to writer");
  return Status();
}

Status writeDatabase(const NetworkTree& tree, OutputStream& output, unsigned threads) {
  TreeSplit split;
  split.threads = threads;
  return writeDatabase(tree, output, split);
}

}  // namespace mmdb
