// Reading an MMDB file held in memory: its layout and metadata, search-tree nodes, and data items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "mmdb/status.h"

namespace mmdb {

// The type numbers of the format's data items.
enum class DataType : uint8_t {
  kPointer = 1,
  kString = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kDataCacheContainer = 12,
  kEndMarker = 13,
  kBoolean = 14,
  kFloat = 15,
};

// The name of a type for messages ("uint16", "map", "type 0" for numbers the format lacks).
std::string dataTypeName(uint8_t type);

// One decoded data item. For a map or an array `size` counts its entries or elements, which
// begin at `next`; for the other types `payload` holds the item's bytes (none for a boolean,
// whose size is its value). A pointer has been followed already: `type` is its target's.
struct DataItem {
  DataType type = DataType::kMap;
  uint32_t size = 0;
  std::span<const uint8_t> payload;
  // Where the item's control byte is (the pointer's target, when a pointer led here).
  size_t offset = 0;
  // Right after the control bytes and payload: where a container's contents begin.
  size_t next = 0;
  // When a pointer led here, the offset right after that pointer, where its enclosing value goes
  // on; else 0.
  size_t afterPointer = 0;
};

// A section of the file whose values refer to each other by offsets: the data section or the
// metadata. Messages name positions as byte offsets in the whole file.
class DataSection {
 public:
  DataSection() = default;
  DataSection(std::span<const uint8_t> bytes, size_t fileOffset)
      : bytes_(bytes), fileOffset_(fileOffset) {}

  size_t size() const { return bytes_.size(); }
  size_t fileOffset() const { return fileOffset_; }

  // Reads the item at `offset` into `item`, following a pointer there to the item it points at.
  // Fails on a type the format does not know or that data cannot hold, a size or payload that runs
  // past the section, a pointer outside it, a pointer to a pointer, or a payload size that the
  // type does not allow.
  Status read(size_t offset, DataItem& item) const;
  // The offset right after the whole value at `offset`, containers included; pointers are not
  // followed. Containers nested more than `maxDepth` levels deep fail.
  Result<size_t> skip(size_t offset, uint32_t maxDepth) const;

 private:
  Status readHere(size_t offset, DataItem& item) const;
  Status failure(size_t offset, std::string what) const;

  std::span<const uint8_t> bytes_;
  size_t fileOffset_ = 0;
};

// Unsigned integer payloads as numbers (at most 8 bytes; uint128 has its own rendering).
uint64_t payloadUnsigned(std::span<const uint8_t> payload);

// What the metadata says of the file's layout, and where its parts lie.
struct DatabaseLayout {
  uint32_t nodeCount = 0;
  uint16_t recordSize = 0;  // 24, 28 or 32
  uint16_t ipVersion = 0;   // 4 or 6
  size_t nodeBytes = 0;     // recordSize / 4
  DataSection data;         // after the search tree and its 16-byte separator
  DataSection metadata;     // after the metadata start marker, to the end of the file
  size_t metadataMapOffset = 0;
};

// A whole MMDB file in memory, checked enough to be walked safely: the metadata is found and its
// layout keys hold allowed values, and the search tree with its separator fits before the marker.
class DatabaseReader {
 public:
  static Result<DatabaseReader> open(std::span<const uint8_t> file);

  const DatabaseLayout& layout() const { return layout_; }
  // The two records of node `node` (below nodeCount), left first.
  void readNode(uint32_t node, uint32_t records[2]) const;
  size_t nodeFileOffset(uint32_t node) const { return size_t{node} * layout_.nodeBytes; }

 private:
  std::span<const uint8_t> file_;
  DatabaseLayout layout_;
};

}  // namespace mmdb
