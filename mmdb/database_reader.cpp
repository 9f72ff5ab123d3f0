// Reading an MMDB file held in memory: every length and offset is checked against the bytes there.
#include "mmdb/database_reader.h"

#include "mmdb/database_value.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

namespace mmdb {
namespace {

// Opens an MMDB file held in memory and decodes its parts. Opening works backward from the end:
// the last marker locates the metadata map, whose node count and record size give the end of the
// search tree and so the start of the data section. Within a section, readHere decodes one item,
// read adds a single pointer hop, and skip steps over whole values. Sections, items and the reader
// only view the caller's bytes, which must outlive them. Reading nodes relies on the bounds
// established while opening.
constexpr std::array<uint8_t, 14> kMetadataMarker = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M',
                                                     'i',  'n',  'd',  '.', 'c', 'o', 'm'};
// Readers look for the marker only this far from the end of the file.
constexpr size_t kMetadataSearchWindow = size_t{128} * 1024;
// Lies between the search tree and the data section; it counts toward the space the tree needs,
// and data offsets start after it.
constexpr size_t kSeparatorBytes = 16;

// Indexed by type number, so the order must match DataType.
constexpr std::string_view kTypeNames[] = {"extended type",
                                           "pointer",
                                           "UTF-8 string",
                                           "double",
                                           "bytes",
                                           "uint16",
                                           "uint32",
                                           "map",
                                           "int32",
                                           "uint64",
                                           "uint128",
                                           "array",
                                           "data cache container",
                                           "end marker",
                                           "boolean",
                                           "float"};

// What the size field may be for each type number, and whether a payload follows: integers have at
// most their width, a double and a float exactly theirs, a boolean's size is its value, and maps,
// arrays and booleans have no payload. Two types that the format lists have no use in data.
struct SizeRule {
  uint32_t maxSize;
  bool exact;
  // Without a payload, an item's `next` is right after its control bytes, which is where the
  // contents of a map or array begin.
  bool payload;
  bool unsupported;
};
// No uint32_t exceeds this, so the size comparison in readHere passes for every size.
constexpr uint32_t kAnySize = UINT32_MAX;
// Indexed by type number without a bounds check: readHere rejects extended numbers above 15 before
// it looks here.
constexpr SizeRule kSizeRules[16] = {
    {0, false, false, true},          // 0: extended, resolved before the lookup
    {kAnySize, false, false, false},  // pointer, decoded before the lookup
    {kAnySize, false, true, false},   // UTF-8 string
    {8, true, true, false},           // double
    {kAnySize, false, true, false},   // bytes
    {2, false, true, false},          // uint16
    {4, false, true, false},          // uint32
    {kAnySize, false, false, false},  // map
    {4, false, true, false},          // int32
    {8, false, true, false},          // uint64
    {16, false, true, false},         // uint128
    {kAnySize, false, false, false},  // array
    {0, false, false, true},          // data cache container
    {0, false, false, true},          // end marker
    {1, false, false, false},         // boolean
    {4, true, true, false},           // float
};

// The caller must have checked that `count` bytes are there; beyond 4 the leading bytes would be
// shifted out. The bytes 0x01 0x02 give 258.
uint32_t bigEndian(const uint8_t* bytes, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// The position of the last metadata marker within the search window, if any.
std::optional<size_t> findMetadataMarker(std::span<const uint8_t> file) {
  // Keeps the subtraction in the loop below from wrapping around.
  if (file.size() < kMetadataMarker.size()) return std::nullopt;
  const size_t lowest =
      file.size() > kMetadataSearchWindow ? file.size() - kMetadataSearchWindow : 0;
  // Searches backward so that the last marker wins even if earlier data holds the same bytes. The
  // condition compares before it decrements, so `lowest` itself is tried, even when it is 0: in a
  // 20-byte file `at` starts at 7 and the positions tried are 6 down to 0.
  for (size_t at = file.size() - kMetadataMarker.size() + 1; at-- > lowest;) {
    if (file[at] == kMetadataMarker[0] &&
        std::memcmp(file.data() + at, kMetadataMarker.data(), kMetadataMarker.size()) == 0) {
      return at;
    }
  }
  return std::nullopt;
}

Status invalid(std::string message) {
  return Status::failure(ErrorCode::kInvalidMMDB, std::move(message));
}

}  // namespace

std::string dataTypeName(uint8_t type) {
  if (type < std::size(kTypeNames)) return std::string(kTypeNames[type]);
  return "type " + std::to_string(type);
}

// An empty payload gives 0, so an integer stored with size 0 reads as zero; beyond 8 bytes the
// leading ones would be lost.
uint64_t payloadUnsigned(std::span<const uint8_t> payload) {
  uint64_t value = 0;
  for (uint8_t byte : payload) value = value << 8 | byte;
  return value;
}

Status DataSection::failure(size_t offset, std::string what) const {
  return invalid(std::move(what) + " at byte " + std::to_string(fileOffset_ + offset));
}

// Decodes the control byte, an optional extended type byte, optional size bytes and the payload,
// in that order, without following a pointer. `item` is replaced as a whole on success, which
// resets afterPointer to 0, and left untouched on failure.
Status DataSection::readHere(size_t offset, DataItem& item) const {
  const size_t end = bytes_.size();
  // From here on `position` is at most `end`, so `end - position` cannot wrap; the later checks
  // compare against that difference for this reason.
  if (offset >= end) return failure(offset, "data item past the end of its section");
  const uint8_t control = bytes_[offset];
  size_t position = offset + 1;
  uint8_t type = control >> 5;
  // Handled before the size field, because a pointer's low five bits are two bits of length and
  // three bits of value.
  if (type == static_cast<uint8_t>(DataType::kPointer)) {
    const size_t extra = (control >> 3 & 3) + 1;
    if (extra > end - position) return failure(offset, "pointer runs past the end of its section");
    const uint32_t high = control & 7;
    const uint32_t low = bigEndian(bytes_.data() + position, extra);
    // Each length starts counting where the shorter one stops: one extra byte gives 11 bits, 0 to
    // 2047, so two bytes start at 2048. The bytes 0x28 0x00 0x05 thus point to 5 + 2048 = 2053.
    // With four extra bytes the value stands alone and the three high bits are ignored.
    static constexpr uint32_t kBias[] = {0, 2048, 526336, 0};
    const uint32_t target = extra == 4 ? low : (high << (8 * extra)) + low + kBias[extra - 1];
    // The target offset travels in `size`, where read() picks it up.
    item = DataItem{DataType::kPointer, target, {}, offset, position + extra, 0};
    return Status();
  }
  if (type == 0) {
    if (position >= end) return failure(offset, "extended type runs past the end of its section");
    // Kept wider than a byte so that a large value cannot wrap into the valid range. A byte of 1
    // means int32 (8) and 8 means float (15); 0 would give 7, a map, which has its own direct
    // number and is refused here.
    const unsigned extended = 7u + bytes_[position++];
    if (extended < static_cast<unsigned>(DataType::kInt32) ||
        extended > static_cast<unsigned>(DataType::kFloat)) {
      return failure(offset, "unknown extended type " + std::to_string(extended));
    }
    type = static_cast<uint8_t>(extended);
  }
  uint32_t size = control & 0x1F;
  // Sizes up to 28 stand as they are; 29, 30 and 31 announce one, two or three more size bytes.
  // Each base follows the largest size of the shorter form, so 30 followed by 0x01 0x00 means 285
  // + 256 = 541.
  if (size >= 29) {
    static constexpr uint32_t kBase[] = {29, 285, 65821};
    const size_t extra = size - 28;
    if (extra > end - position) return failure(offset, "size runs past the end of its section");
    size = kBase[extra - 1] + bigEndian(bytes_.data() + position, extra);
    position += extra;
  }
  const SizeRule rule = kSizeRules[type];
  if (rule.unsupported) return failure(offset, "unsupported data type " + dataTypeName(type));
  // A uint32 may be stored in 3 bytes, but a double of 4 bytes fails.
  if (rule.exact ? size != rule.maxSize : size > rule.maxSize) {
    return failure(offset, dataTypeName(type) + " of invalid size " + std::to_string(size));
  }
  const auto kind = static_cast<DataType>(type);
  if (!rule.payload) {
    item = DataItem{kind, size, {}, offset, position, 0};
    return Status();
  }
  // Must come before subspan, which does not check its range itself.
  if (size > end - position) {
    return failure(offset, dataTypeName(type) + " of " + std::to_string(size) +
                               " bytes runs past the end of its section");
  }
  item = DataItem{kind, size, bytes_.subspan(position, size), offset, position + size, 0};
  return Status();
}

Status DataSection::read(size_t offset, DataItem& item) const {
  Status status = readHere(offset, item);
  if (!status.ok() || item.type != DataType::kPointer) return status;
  const size_t target = item.size;
  // Saved now because the second readHere overwrites the item.
  const size_t afterPointer = item.next;
  if (target >= bytes_.size()) {
    return failure(offset,
                   "pointer to offset " + std::to_string(target) + " past the end of its section");
  }
  status = readHere(target, item);
  if (!status.ok()) return status;
  // Only one hop is allowed, so pointers cannot form a chain or a loop here.
  if (item.type == DataType::kPointer) {
    return invalid("pointer at byte " + std::to_string(fileOffset_ + offset) +
                   " points to another pointer at byte " + std::to_string(fileOffset_ + target));
  }
  // Set last, since readHere has just reset it. A pointer takes at least two bytes, so a real
  // value is never 0.
  item.afterPointer = afterPointer;
  return status;
}

// Recurses through containers using readHere alone. A pointer counts as an item that ends right
// after its own bytes, so a pointer back to an enclosing value cannot trap the walk.
Result<size_t> DataSection::skip(size_t offset, uint32_t maxDepth) const {
  DataItem item;
  Status status = readHere(offset, item);
  if (!status.ok()) return status;
  if (item.type != DataType::kMap && item.type != DataType::kArray) return item.next;
  // At depth 0 scalars and pointers still pass, but a container fails even when empty.
  if (maxDepth == 0) {
    return failure(offset,
                   "data nested more than " + std::to_string(kMaxNestingLevels) + " levels deep");
  }
  // A map entry is a key and a value, so a map of 3 entries has 6 values to pass over.
  const uint64_t count = item.type == DataType::kMap ? uint64_t{item.size} * 2 : item.size;
  size_t position = item.next;
  // Each value takes at least one byte, so an inflated count ends in a failure at the end of the
  // section.
  for (uint64_t i = 0; i < count; ++i) {
    Result<size_t> next = skip(position, maxDepth - 1);
    if (!next.ok()) return next;
    position = next.value();
  }
  return position;
}

Result<DatabaseReader> DatabaseReader::open(std::span<const uint8_t> file) {
  const std::optional<size_t> marker = findMetadataMarker(file);
  if (!marker) return invalid("no metadata start marker in the last 128 KiB: not an MMDB file");
  DatabaseReader reader;
  reader.file_ = file;
  DatabaseLayout& layout = reader.layout_;
  const size_t metadataStart = *marker + kMetadataMarker.size();
  // Pointers in the metadata count from the byte after the marker.
  layout.metadata = DataSection(file.subspan(metadataStart), metadataStart);

  DataItem map;
  if (Status read = layout.metadata.read(0, map); !read.ok()) {
    return std::move(read).wrap("reading metadata");
  }
  if (map.type != DataType::kMap) {
    return invalid("metadata at byte " + std::to_string(metadataStart) + " is a " +
                   dataTypeName(static_cast<uint8_t>(map.type)) + ", not a map");
  }
  layout.metadataMapOffset = map.offset;
  std::optional<uint64_t> nodeCount, recordSize, ipVersion, majorVersion;
  // Ties a key to the variable that receives it, so that the parsing loop and the check for
  // missing keys share one list.
  struct Field {
    std::string_view key;
    std::optional<uint64_t>* value;
  };
  const Field fields[] = {{"node_count", &nodeCount},
                          {"record_size", &recordSize},
                          {"ip_version", &ipVersion},
                          {"binary_format_major_version", &majorVersion}};
  size_t position = map.next;
  for (uint32_t entry = 0; entry < map.size; ++entry) {
    DataItem key;
    if (Status read = layout.metadata.read(position, key); !read.ok()) {
      return std::move(read).wrap("reading metadata");
    }
    if (key.type != DataType::kString) {
      return invalid("metadata key at byte " + std::to_string(metadataStart + position) +
                     " is not a UTF-8 string");
    }
    // After a pointer the map goes on behind the pointer, not behind its target: a two-byte
    // pointer at 40 to a string at 10 puts the entry's value at 42.
    position = key.afterPointer ? key.afterPointer : key.next;
    const std::string_view name(reinterpret_cast<const char*>(key.payload.data()),
                                key.payload.size());
    const Field* field = std::find_if(std::begin(fields), std::end(fields),
                                      [&](const Field& f) { return f.key == name; });
    if (field == std::end(fields)) {
      Result<size_t> next = layout.metadata.skip(position, kMaxNestingLevels);
      if (!next.ok()) return std::move(next).status().wrap("reading metadata");
      position = next.value();
      continue;
    }
    DataItem value;
    if (Status read = layout.metadata.read(position, value); !read.ok()) {
      return std::move(read).wrap("reading metadata");
    }
    const DataType type = value.type;
    // Any of the three widths is accepted for each key. A uint128 is refused, which keeps the
    // payload within the 8 bytes payloadUnsigned can hold.
    if (type != DataType::kUint16 && type != DataType::kUint32 && type != DataType::kUint64) {
      return invalid("metadata " + std::string(name) + " at byte " +
                     std::to_string(metadataStart + value.offset) + " is a " +
                     dataTypeName(static_cast<uint8_t>(type)) + ", not an unsigned integer");
    }
    *field->value = payloadUnsigned(value.payload);
    // A repeated key overwrites the earlier value, so the last one counts.
    position = value.afterPointer ? value.afterPointer : value.next;
  }
  // Past this loop the three required values can be dereferenced; the version may be absent and is
  // checked only when given.
  for (const Field& field : fields) {
    if (!*field.value && field.key != "binary_format_major_version") {
      return invalid("metadata has no " + std::string(field.key));
    }
  }
  if (majorVersion && *majorVersion != 2) {
    return invalid("metadata binary_format_major_version is " + std::to_string(*majorVersion) +
                   ", not 2");
  }
  if (*recordSize != 24 && *recordSize != 28 && *recordSize != 32) {
    return invalid("metadata record_size is " + std::to_string(*recordSize) + ", not 24, 28 or 32");
  }
  if (*ipVersion != 4 && *ipVersion != 6) {
    return invalid("metadata ip_version is " + std::to_string(*ipVersion) + ", not 4 or 6");
  }
  // The upper bound makes the narrowing to 32 bits below lossless.
  if (*nodeCount == 0 || *nodeCount > UINT32_MAX) {
    return invalid("metadata node_count is " + std::to_string(*nodeCount) +
                   ", not between 1 and 4294967295");
  }
  layout.nodeCount = static_cast<uint32_t>(*nodeCount);
  layout.recordSize = static_cast<uint16_t>(*recordSize);
  layout.ipVersion = static_cast<uint16_t>(*ipVersion);
  // Two records of recordSize bits each, over 8 bits a byte: 24, 28 and 32 give 6, 7 and 8 bytes.
  layout.nodeBytes = layout.recordSize / 4;
  // Widened first, as the largest node count times 8 does not fit in 32 bits.
  const uint64_t treeBytes = uint64_t{layout.nodeCount} * layout.nodeBytes;
  // Keeps the tree inside the file for readNode and the section length below from wrapping. An
  // exact fit passes and leaves an empty data section. With 100 nodes of 28-bit records the tree
  // takes 700 bytes and data starts at 716.
  if (treeBytes + kSeparatorBytes > *marker) {
    return invalid("search tree of " + std::to_string(layout.nodeCount) + " nodes (" +
                   std::to_string(treeBytes) +
                   " bytes) and its separator do not fit before the metadata start marker at "
                   "byte " +
                   std::to_string(*marker));
  }
  const size_t dataStart = static_cast<size_t>(treeBytes) + kSeparatorBytes;
  layout.data = DataSection(file.subspan(dataStart, *marker - dataStart), dataStart);
  return reader;
}

// Does not check `node`: the caller must keep it below nodeCount, which open() has matched to the
// file's size.
void DatabaseReader::readNode(uint32_t node, uint32_t records[2]) const {
  const uint8_t* bytes = file_.data() + nodeFileOffset(node);
  switch (layout_.recordSize) {
    case 24:
      records[0] = bigEndian(bytes, 3);
      records[1] = bigEndian(bytes + 3, 3);
      break;
    case 28:
      // The middle byte is shared: its high half holds the top four bits of the left record, its
      // low half those of the right. The bytes 00 00 05 12 00 00 07 give 0x1000005 and 0x2000007.
      records[0] = (uint32_t{bytes[3]} >> 4) << 24 | bigEndian(bytes, 3);
      records[1] = (uint32_t{bytes[3]} & 0x0F) << 24 | bigEndian(bytes + 4, 3);
      break;
    // Only 32-bit records get here, since open() admits no other size.
    default:
      records[0] = bigEndian(bytes, 4);
      records[1] = bigEndian(bytes + 4, 4);
      break;
  }
}

}  // namespace mmdb
