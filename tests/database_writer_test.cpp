// Tests of the complete file layout, node packing, output buffering and write failures.
#include "mmdb/database_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mmdb_checker.h"
#include "test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mmdb/network_tree_internal.h"
#include "mmdb/output_buffer.h"
#include "mmdb/search_tree_writer.h"

namespace mmdb {
namespace {

using test_support::hex;

using Bytes = std::vector<uint8_t>;

constexpr int64_t kBuildEpoch = 1700000000;  // 65 53 F1 00

// Spaces between pairs are optional, but every byte needs two hex digits, because each step takes
// two characters and moves on by two. std::stoi throws when a pair does not start with a hex
// digit.
Bytes fromHex(std::string_view text) {
  Bytes bytes;
  for (size_t index = 0; index < text.size();) {
    if (text[index] == ' ') {
      ++index;
      continue;
    }
    bytes.push_back(
        static_cast<uint8_t>(std::stoi(std::string(text.substr(index, 2)), nullptr, 16)));
    index += 2;
  }
  return bytes;
}

// A short UTF-8 string: its control byte and its bytes.
Bytes utf8(std::string_view text) {
  Bytes bytes(text.size() + 1);
  // Type 2, string, sits in the top three bits as 0x40, with the length in the low five. This form
  // holds only up to 28 bytes: lengths 29 to 31 announce extra size bytes, and 32 would spill into
  // the type bits. The longest text used here has 27 bytes, giving 0x5B.
  bytes[0] = static_cast<uint8_t>(0x40 | text.size());
  std::copy(text.begin(), text.end(), bytes.begin() + 1);
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> pieces) {
  Bytes bytes;
  for (const Bytes& piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
  return bytes;
}

const Bytes kSeparator(16, 0);
const Bytes kMarker = fromHex("AB CD EF 4D 61 78 4D 69 6E 64 2E 63 6F 6D");

// The metadata map of the fixed settings, keys in their written order.
Bytes metadata(std::string_view nodeCount, std::string_view recordSize = "A1 1C") {
  // Both parameters are complete encoded values, control byte included: C1 78 is a one-byte uint32
  // of 120 and A1 1C a uint16 of 28. E9 opens a map of nine pairs, A0 is a uint16 of zero with no
  // payload, and 00 04 is an empty array. With a one-byte node count the whole map takes 188
  // bytes, a figure the size checks below rely on.
  return concat({fromHex("E9"),
                 utf8("binary_format_major_version"),
                 fromHex("A1 02"),
                 utf8("binary_format_minor_version"),
                 fromHex("A0"),
                 utf8("build_epoch"),
                 fromHex("04 02 65 53 F1 00"),
                 utf8("database_type"),
                 utf8("IP Classification"),
                 utf8("description"),
                 fromHex("E1"),
                 utf8("en"),
                 utf8("Tessalune"),
                 utf8("ip_version"),
                 fromHex("A1 06"),
                 utf8("languages"),
                 fromHex("00 04"),
                 utf8("node_count"),
                 fromHex(nodeCount),
                 utf8("record_size"),
                 fromHex(recordSize)});
}

// The epoch is pinned so that the written metadata can be compared byte for byte. The settings
// left untouched must keep matching what metadata() spells out, such as IP version 6 and an empty
// language list.
WriterSettings fixedSettings(int recordSize = 28) {
  WriterSettings settings;
  settings.build_epoch = kBuildEpoch;
  settings.database_type = "IP Classification";
  settings.description = {{"en", "Tessalune"}};
  settings.record_size = recordSize;
  return settings;
}

// The prefix counts from the start of the four-byte address, not from the 128-bit tree. The writer
// tests find such a network 96 levels further down, so a /24 ends at depth 120.
NetworkKey ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix) {
  NetworkKey key;
  key.address = {a, b, c, d};
  key.length = 4;
  key.prefix = prefix;
  return key;
}

// Only the leading bytes are given, at most 16 of them, since the copy does not check the room in
// the address.
NetworkKey ipv6(std::initializer_list<uint8_t> leadingBytes, uint8_t prefix) {
  NetworkKey key;
  std::copy(leadingBytes.begin(), leadingBytes.end(), key.address.begin());
  key.length = 16;
  key.prefix = prefix;
  return key;
}

// Every write the stream receives, and a failure from a chosen write on.
class RecordingStream final : public OutputStream {
 public:
  explicit RecordingStream(int failFromWrite = -1) : failFromWrite_(failFromWrite) {}

  // The piece is recorded before the failure is decided, so writes also counts refused attempts
  // while accepted holds only what went through. With failFromWrite 0 the first call fails,
  // leaving one entry in writes and nothing in accepted. A negative value lets every call succeed.
  Status write(std::span<const uint8_t> bytes) override {
    const int index = static_cast<int>(writes.size());
    writes.emplace_back(bytes.begin(), bytes.end());
    if (failFromWrite_ >= 0 && index >= failFromWrite_) {
      return Status::failure(ErrorCode::kWriteFailed, "write /dev/stdout: no space left on device");
    }
    accepted.insert(accepted.end(), bytes.begin(), bytes.end());
    return Status();
  }

  std::vector<Bytes> writes;
  Bytes accepted;

 private:
  int failFromWrite_;
};

class DatabaseWriterTest : public testing::Test {
 protected:
  // ASSERT_TRUE only leaves this helper, not the calling test. A failed creation therefore leaves
  // tree empty, and the test goes on unless it checks for that.
  void createTree(int recordSize = 28) {
    Result<NetworkTree> created = NetworkTree::create(fixedSettings(recordSize), store);
    ASSERT_TRUE(created.ok()) << created.message();
    tree.emplace(std::move(created).value());
  }

  // The first insert creates a tree with 28-bit records if there is none, so a test that wants
  // another record size has to call createTree before inserting.
  void insert(const NetworkKey& key, DatabaseValue value) {
    if (!tree) createTree();
    Status status = tree->insertNetwork(key, value);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  // The entries go to the store in the order given, with each key turned into a string value of
  // the same store.
  DatabaseValue mapOf(std::vector<std::pair<std::string, DatabaseValue>> members) {
    std::vector<MapEntry> entries;
    for (const auto& [key, value] : members) entries.push_back({store.makeString(key), value});
    return store.makeMap(entries);
  }

  // This is the smallest value used throughout. It encodes to five bytes, E1 41 61 41 62: a map of
  // one pair, then the strings a and b.
  DatabaseValue aIsB() { return mapOf({{"a", store.makeString("b")}}); }

  Bytes write() {
    if (!tree) createTree();
    RecordingStream stream;
    Status status = writeDatabase(*tree, stream);
    EXPECT_TRUE(status.ok()) << status.message();
    return stream.accepted;
  }

  // Nodes are packed from the start of the file, so node n begins at n times the node size. The
  // size is 7 bytes for 28-bit records, 6 for 24-bit and 8 for 32-bit.
  static std::string node(const Bytes& file, size_t number, size_t nodeBytes = 7) {
    return hex(std::span(file).subspan(number * nodeBytes, nodeBytes));
  }

  // The tree is created over this store, so the store is declared first and destroyed last. Tests
  // that start over keep the same order: reset the tree, replace the store, then make new values.
  ValueStore store;
  std::optional<NetworkTree> tree;
};

// Even an empty tree has its root node. Both records equal the node count, 1, which means no data.
// The size is 7 bytes of node, 16 of separator, 14 of marker and 188 of metadata, so the metadata
// map starts at 37 and the epoch value at 109.
TEST_F(DatabaseWriterTest, EmptyTreeGivesTheSmallestFile) {
  const Bytes file = write();
  ASSERT_EQ(file.size(), 225u);
  EXPECT_EQ(hex(file),
            hex(concat({fromHex("00 00 01 00 00 00 01"), kSeparator, kMarker, metadata("C1 01")})));
  EXPECT_EQ(file[37], 0xE9);
  EXPECT_EQ(hex(std::span(file).subspan(109, 6)), "04 02 65 53 F1 00");
}

// The network ends at depth 96 + 24, which gives nodes 0 to 119 in one chain. The unused record of
// each node holds the node count, 120 or 0x78. The value record is 120 + 16 + data offset 0 = 136,
// or 0x88. The file takes 840 + 16 + 5 + 14 + 188 = 1063 bytes.
TEST_F(DatabaseWriterTest, SingleIPv4NetworkFollowsItsAddressBits) {
  insert(ipv4(1, 2, 3, 0, 24), aIsB());
  const Bytes file = write();
  ASSERT_EQ(file.size(), 1063u);
  Bytes nodes;
  const uint32_t address = 0x01020300;
  for (uint8_t depth = 0; depth < 119; ++depth) {
    // The IPv4 address starts at depth 96, where the shift is 31, and all levels above it go left.
    // The depth test must come first, because a smaller depth would shift a 32-bit value by 32 or
    // more.
    const bool bit = depth >= 96 && ((address >> (127 - depth)) & 1) != 0;
    const uint8_t next = static_cast<uint8_t>(depth + 1);
    // All numbers here fit one byte, so only the last byte of each 24-bit part is set and the
    // shared middle byte stays zero. A one bit puts the next node in the right record, a zero bit
    // in the left.
    const Bytes packed{0, 0, bit ? uint8_t{120} : next, 0, 0, 0, bit ? next : uint8_t{120}};
    nodes.insert(nodes.end(), packed.begin(), packed.end());
  }
  const Bytes lastNode = fromHex("00 00 78 00 00 00 88");
  nodes.insert(nodes.end(), lastNode.begin(), lastNode.end());
  EXPECT_EQ(node(file, 0), "00 00 01 00 00 00 78");
  EXPECT_EQ(node(file, 119), "00 00 78 00 00 00 88");
  EXPECT_EQ(
      hex(file),
      hex(concat({nodes, kSeparator, fromHex("E1 41 61 41 62"), kMarker, metadata("C1 78")})));
}

// A prefix of length 0 still needs the root node, and its value then fills both records: 1 + 16 +
// offset 0 = 17, or 0x11.
TEST_F(DatabaseWriterTest, WholeAddressSpaceIsOneNodeWithTwoValueRecords) {
  insert(ipv6({}, 0), aIsB());
  const Bytes file = write();
  ASSERT_EQ(file.size(), 230u);
  EXPECT_EQ(hex(file), hex(concat({fromHex("00 00 11 00 00 00 11"), kSeparator,
                                   fromHex("E1 41 61 41 62"), kMarker, metadata("C1 01")})));
}

TEST_F(DatabaseWriterTest, NetworkValueReusesAMapNestedInAnEarlierValue) {
  for (bool nestedFirst : {true, false}) {
    SCOPED_TRACE(nestedFirst);
    tree.reset();
    store = ValueStore();
    const NetworkKey nested = ipv4(1, 0, 0, 0, 8);
    const NetworkKey plain = ipv4(2, 0, 0, 0, 8);
    if (nestedFirst) insert(nested, mapOf({{"x", aIsB()}}));
    insert(plain, aIsB());
    if (!nestedFirst) insert(nested, mapOf({{"x", aIsB()}}));
    const Bytes file = write();
    ASSERT_EQ(file.size(), 961u);
    EXPECT_EQ(node(file, 101), "00 00 66 00 00 00 69");
    EXPECT_EQ(node(file, 102), "00 00 67 00 00 00 68");
    EXPECT_EQ(node(file, 103), "00 00 69 00 00 00 79");
    EXPECT_EQ(node(file, 104), "00 00 7C 00 00 00 69");
    EXPECT_EQ(
        hex(std::span(file).subspan(105 * 7)),
        hex(concat({kSeparator, fromHex("E1 41 78 E1 41 61 41 62"), kMarker, metadata("C1 69")})));
  }
}

TEST_F(DatabaseWriterTest, IdenticalValuesOfSeparateNetworksShareOneCopy) {
  insert(ipv4(1, 0, 0, 0, 8), aIsB());
  insert(ipv4(3, 0, 0, 0, 16), aIsB());
  const Bytes file = write();
  // The node count is worked back from the file size. This holds only while the data section is
  // the single five-byte value and the node count fits one byte, which keeps the metadata at 188
  // bytes.
  const size_t nodeCount = (file.size() - 16 - 5 - 14 - 188) / 7;
  std::vector<uint32_t> valueRecords;
  for (size_t number = 0; number < nodeCount; ++number) {
    const uint8_t* packed = file.data() + number * 7;
    // The middle byte carries bits 24 to 27 of both records, the left record's in its high half
    // and the right record's in its low half.
    const uint32_t left = (uint32_t{packed[3]} >> 4) << 24 | uint32_t{packed[0]} << 16 |
                          uint32_t{packed[1]} << 8 | packed[2];
    const uint32_t right = (uint32_t{packed[3]} & 0xF) << 24 | uint32_t{packed[4]} << 16 |
                           uint32_t{packed[5]} << 8 | packed[6];
    for (uint32_t value : {left, right}) {
      // A record below the node count names a child node, and one equal to it means no data. Only
      // larger records refer to the data section.
      if (value > nodeCount) valueRecords.push_back(value);
    }
  }
  EXPECT_EQ(valueRecords, (std::vector<uint32_t>{static_cast<uint32_t>(nodeCount + 16),
                                                 static_cast<uint32_t>(nodeCount + 16)}));
  EXPECT_EQ(hex(std::span(file).subspan(nodeCount * 7 + 16, 5)), "E1 41 61 41 62");
}

TEST_F(DatabaseWriterTest, OtherRecordSizesUseTheirNodeLayouts) {
  const struct {
    int recordSize;
    size_t nodeBytes;
    std::string firstNode;
    std::string lastNode;
    std::string recordSizeValue;
  } cases[] = {
      {24, 6, "00 00 01 00 00 78", "00 00 78 00 00 88", "A1 18"},
      {32, 8, "00 00 00 01 00 00 00 78", "00 00 00 78 00 00 00 88", "A1 20"},
  };
  for (const auto& layout : cases) {
    SCOPED_TRACE(layout.recordSize);
    tree.reset();
    store = ValueStore();
    // The tree has to exist before the first insert, which would otherwise create one with 28-bit
    // records.
    createTree(layout.recordSize);
    insert(ipv4(1, 2, 3, 0, 24), aIsB());
    const Bytes file = write();
    ASSERT_EQ(file.size(), 120 * layout.nodeBytes + 16 + 5 + 14 + 188);
    EXPECT_EQ(node(file, 0, layout.nodeBytes), layout.firstNode);
    EXPECT_EQ(node(file, 119, layout.nodeBytes), layout.lastNode);
    EXPECT_EQ(hex(std::span(file).subspan(120 * layout.nodeBytes)),
              hex(concat({kSeparator, fromHex("E1 41 61 41 62"), kMarker,
                          metadata("C1 78", layout.recordSizeValue)})));
  }
}

// The program refuses such records before they reach the tree; library users learn it at the write.
TEST_F(DatabaseWriterTest, ValuesDeeperThanReadersDecodeFailTheWrite) {
  // Under the record's map, arrays down to the last level, which holds the number.
  DatabaseValue value = store.makeUint16(1);
  // The map counts as level 1 and the number as level 512, with 510 arrays between them. That is
  // the deepest value the writer accepts.
  for (uint32_t level = 3; level <= kMaxNestingLevels; ++level) {
    DatabaseValue elements[] = {value};
    value = store.makeArray(elements);
  }
  insert(ipv4(1, 0, 0, 0, 8), mapOf({{"readable", value}}));
  RecordingStream readable;
  ASSERT_TRUE(writeDatabase(*tree, readable).ok());
  DatabaseValue elements[] = {value};
  // One more array around the same value makes 513 levels. The tree was already written once above
  // and still takes this insert.
  insert(ipv4(2, 0, 0, 0, 8), mapOf({{"too deep", store.makeArray(elements)}}));
  RecordingStream stream;
  EXPECT_EQ(writeDatabase(*tree, stream).message(),
            "value nested more than 512 levels deep; MMDB readers refuse deeper data");
}

// A first value of nearly 2^24 bytes pushes the records of later values past 24 bits.
class LargeDataSection : public DatabaseWriterTest {
 protected:
  // The map's control byte, two bytes for the key and four for the string's control and size bytes
  // add seven to the text. The second value therefore starts at data offset 16777207, and its
  // record in a tree of 105 nodes is 16777328, past the 24-bit maximum of 16777215.
  static constexpr size_t kLongText = 16777200;                   // the value takes 16777207 bytes
  static constexpr uint64_t kSecondRecord = 105 + 16 + 16777207;  // 0x01000070

  void build(int recordSize, const NetworkKey& smallValueNetwork) {
    createTree(recordSize);
    insert(ipv4(1, 0, 0, 0, 8), mapOf({{"a", store.makeString(std::string(kLongText, 'x'))}}));
    insert(smallValueNetwork, mapOf({{"b", store.makeString("c")}}));
  }
};

// Node 104 holds the record that does not fit. Nodes 0 to 103 take only 624 bytes, less than the
// output buffer, yet they still have to reach the stream when the write fails, with no separator
// or metadata after them. The record 0x79 of the long value itself fits, because a record depends
// on where a value starts, not on its length.
TEST_F(LargeDataSection, CapacityFailureLeavesOnlyTheEarlierNodes) {
  build(24, ipv4(2, 0, 0, 0, 8));
  RecordingStream stream;
  Status status = writeDatabase(*tree, stream);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "exceeded record capacity by attempting to write (" +
                                  std::to_string(kSecondRecord) +
                                  ", 105) to node with 24 bit record size; use a larger record "
                                  "size or reduce the size of the database");
  ASSERT_EQ(stream.accepted.size(), 104u * 6);
  EXPECT_EQ(node(stream.accepted, 103, 6), "00 00 69 00 00 79");
}

TEST_F(LargeDataSection, HighBitsOfTwentyEightBitRecordsShareTheMiddleByte) {
  const struct {
    NetworkKey smallValueNetwork;
    std::string node104;
  } cases[] = {
      {ipv4(2, 0, 0, 0, 8), "00 00 70 10 00 00 69"},
      {ipv4(3, 0, 0, 0, 8), "00 00 69 01 00 00 70"},
  };
  for (const auto& [network, expected] : cases) {
    tree.reset();
    store = ValueStore();
    build(28, network);
    const Bytes file = write();
    EXPECT_EQ(node(file, 104), expected);
  }
}

TEST_F(LargeDataSection, ThirtyTwoBitRecordsHoldTheFullOffset) {
  build(32, ipv4(2, 0, 0, 0, 8));
  EXPECT_EQ(node(write(), 104, 8), "01 00 00 70 00 00 00 69");
}

// Paths that give exactly 585 and 586 nodes: 128 + 127 + 126 + 126 and then 78 or 79. 585 nodes
// fill the output buffer but for one byte.
const std::vector<NetworkKey> k585Nodes{ipv6({0x00}, 128), ipv6({0x80}, 128), ipv6({0x40}, 128),
                                        ipv6({0xC0}, 128), ipv6({0x20}, 81)};
const std::vector<NetworkKey> k586Nodes{ipv6({0x00}, 128), ipv6({0x80}, 128), ipv6({0x40}, 128),
                                        ipv6({0xC0}, 128), ipv6({0x20}, 82)};
const std::vector<NetworkKey> kOneNetwork{ipv4(1, 2, 3, 0, 24)};

TEST_F(DatabaseWriterTest, SmallFileReachesTheStreamInOneWriteAtTheEnd) {
  insert(ipv4(1, 2, 3, 0, 24), aIsB());
  RecordingStream stream;
  ASSERT_TRUE(writeDatabase(*tree, stream).ok());
  ASSERT_EQ(stream.writes.size(), 1u);
  EXPECT_EQ(stream.writes[0].size(), 1063u);
}

// 585 nodes leave one free byte in the 4096-byte buffer, so the next node is split: its first byte
// completes the first stream write and the other six wait. The second write, at the final flush,
// carries the remaining 230 bytes.
TEST_F(DatabaseWriterTest, FirstStreamWriteComesWithThe586thNode) {
  for (const NetworkKey& key : k586Nodes) insert(key, aIsB());
  RecordingStream stream;
  ASSERT_TRUE(writeDatabase(*tree, stream).ok());
  ASSERT_EQ(stream.accepted.size(), 586u * 7 + 16 + 5 + 14 + 189);  // node_count takes 2 bytes
  ASSERT_EQ(stream.writes.size(), 2u);
  EXPECT_EQ(stream.writes[0].size(), 4096u);
  EXPECT_EQ(stream.writes[1].size(), stream.accepted.size() - 4096);
}

struct StreamFailureCase {
  const char* name;
  std::vector<NetworkKey> networks;
  size_t textLength;  // of the one string in every network's value
  std::string message;
};

// GoogleTest finds this overload when it prints a parameter, so test listings and failures show
// the short name instead of the raw contents of the struct.
void PrintTo(const StreamFailureCase& failure, std::ostream* out) {
  *out << failure.name;
}

class StreamFailures : public DatabaseWriterTest,
                       public testing::WithParamInterface<StreamFailureCase> {};

// Which step reports the failure depends on which piece first overflows the buffer. With one
// network of 120 nodes the file is 840 bytes of nodes, 16 of separator, 6 + text of data, 14 of
// marker and 188 of metadata.
TEST_P(StreamFailures, FirstFailureIsWrappedByItsStepAndNothingFollows) {
  // The stream refuses its very first write, so the step whose piece first exceeds the 4096-byte
  // buffer is the one that reports. The single entry in writes is that refused attempt, which
  // shows that the writer neither retries nor flushes afterwards.
  const StreamFailureCase& failure = GetParam();
  const DatabaseValue value =
      mapOf({{"a", store.makeString(std::string(failure.textLength, 't'))}});
  for (const NetworkKey& network : failure.networks) insert(network, value);
  RecordingStream stream(0);
  Status status = writeDatabase(*tree, stream);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), failure.message + ": write /dev/stdout: no space left on device");
  EXPECT_EQ(status.code(), ErrorCode::kWriteFailed);  // through every context
  EXPECT_EQ(stream.writes.size(), 1u);
}

// The text lengths place the overflow. With 3228 characters the data ends at 840 + 16 + 6 + 3228 =
// 4090, so the 14-byte marker no longer fits. With 3100 the marker ends at 3976 and the metadata
// overflows. With 1 the whole file fits and fails only at the flush. In the separator case 4095
// bytes of nodes are already waiting.
INSTANTIATE_TEST_SUITE_P(
    Steps, StreamFailures,
    testing::Values(StreamFailureCase{"Node", k586Nodes, 1, "writing node"},
                    StreamFailureCase{"Separator", k585Nodes, 1, "writing data section separator"},
                    StreamFailureCase{"Data", kOneNetwork, 5000, "writing data to buffer"},
                    StreamFailureCase{"Marker", kOneNetwork, 3228, "writing metadata start marker"},
                    StreamFailureCase{"Metadata", kOneNetwork, 3100, "writing metadata to buffer"},
                    StreamFailureCase{"Flush", kOneNetwork, 1, "flushing buffer to writer"}),
    [](const testing::TestParamInfo<StreamFailureCase>& testParam) {
      // GoogleTest builds the test names from this, so each name must be unique and made of
      // letters, digits or underscores.
      return std::string(testParam.param.name);
    });

class OutputBufferTest : public testing::Test {
 protected:
  static Bytes piece(size_t size, uint8_t fill) { return Bytes(size, fill); }

  std::vector<size_t> writeSizes() const {
    std::vector<size_t> sizes;
    for (const Bytes& write : stream.writes) sizes.push_back(write.size());
    return sizes;
  }

  // The buffer refers to the stream, so the stream has to be declared, and thereby constructed,
  // before it.
  RecordingStream stream;
  OutputBuffer buffer{stream};
};

// 4000 + 96 fill the buffer exactly, and a full buffer still waits. The second flush finds nothing
// pending and must not produce an empty stream write.
TEST_F(OutputBufferTest, PiecesThatFitWaitForTheFlush) {
  ASSERT_TRUE(buffer.write(piece(4000, 1)).ok());
  ASSERT_TRUE(buffer.write(piece(96, 2)).ok());
  EXPECT_TRUE(stream.writes.empty());
  ASSERT_TRUE(buffer.flush().ok());
  EXPECT_EQ(writeSizes(), std::vector<size_t>{4096});
  ASSERT_TRUE(buffer.flush().ok());
  EXPECT_EQ(writeSizes(), std::vector<size_t>{4096});
}

// With nothing buffered, a piece larger than the capacity is passed on whole instead of being cut
// into 4096-byte parts.
TEST_F(OutputBufferTest, LargePieceIntoAnEmptyBufferGoesStraightThrough) {
  ASSERT_TRUE(buffer.write(piece(100000, 3)).ok());
  EXPECT_EQ(writeSizes(), std::vector<size_t>{100000});
  ASSERT_TRUE(buffer.flush().ok());
  EXPECT_EQ(writeSizes(), std::vector<size_t>{100000});
}

TEST_F(OutputBufferTest, OverflowingPieceTopsUpTheBufferFirst) {
  ASSERT_TRUE(buffer.write(piece(10, 1)).ok());
  ASSERT_TRUE(buffer.write(piece(10000, 2)).ok());
  // 10 + 4086 fill the buffer; the remaining 5914 do not fit into the empty buffer.
  EXPECT_EQ(writeSizes(), (std::vector<size_t>{4096, 5914}));
  ASSERT_TRUE(buffer.write(piece(4100, 3)).ok());
  EXPECT_EQ(writeSizes(), (std::vector<size_t>{4096, 5914, 4100}));
  ASSERT_TRUE(buffer.write(piece(4000, 4)).ok());
  ASSERT_TRUE(buffer.write(piece(5000, 5)).ok());
  // 96 bytes of the fifth piece complete the buffer; the other 4904 again bypass it.
  EXPECT_EQ(writeSizes(), (std::vector<size_t>{4096, 5914, 4100, 4096, 4904}));
  ASSERT_TRUE(buffer.flush().ok());
  EXPECT_EQ(writeSizes(), (std::vector<size_t>{4096, 5914, 4100, 4096, 4904}));
  // Bypassing the buffer must not reorder anything. Each piece has its own fill byte, so a
  // misplaced part would show in this comparison.
  Bytes expected =
      concat({piece(10, 1), piece(10000, 2), piece(4100, 3), piece(4000, 4), piece(5000, 5)});
  EXPECT_EQ(stream.accepted, expected);
}

// A piece of exactly 4096 bytes counts as fitting, so it is buffered rather than passed through.
// The next byte pushes it out and stays behind alone. The empty piece changes nothing, and the
// flush then writes that one byte.
TEST_F(OutputBufferTest, ExactlyFullBufferIsWrittenByTheNextPiece) {
  ASSERT_TRUE(buffer.write(piece(4096, 1)).ok());
  EXPECT_TRUE(stream.writes.empty());
  ASSERT_TRUE(buffer.write(piece(1, 2)).ok());
  EXPECT_EQ(writeSizes(), std::vector<size_t>{4096});
  ASSERT_TRUE(buffer.write({}).ok());
  ASSERT_TRUE(buffer.flush().ok());
  EXPECT_EQ(writeSizes(), (std::vector<size_t>{4096, 1}));
}

TEST(OutputBufferFailure, FirstFailureSticksAndNothingMoreIsPassedOn) {
  RecordingStream stream(0);
  OutputBuffer buffer(stream);
  ASSERT_TRUE(buffer.write(Bytes(4000, 1)).ok());
  // 96 of these bytes fill the buffer, and the stream refuses the resulting write of 4096. From
  // then on every call returns the same failure without reaching the stream, even a one-byte piece
  // that would fit and a piece large enough to bypass the buffer.
  Status first = buffer.write(Bytes(200, 2));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.message(), "write /dev/stdout: no space left on device");
  EXPECT_EQ(buffer.write(Bytes(1, 3)).message(), first.message());
  EXPECT_EQ(buffer.write(Bytes(10000, 3)).message(), first.message());
  EXPECT_EQ(buffer.flush().message(), first.message());
  EXPECT_EQ(stream.writes.size(), 1u);
}

class FileDescriptorStreamTest : public testing::Test {
 protected:
  static Status writeTo(int fd, std::string name, const Bytes& bytes) {
    FileDescriptorStream stream(fd, std::move(name));
    return stream.write(bytes);
  }
};

TEST_F(FileDescriptorStreamTest, WritesEverythingThroughPartialPipeWrites) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  // One mebibyte is more than a pipe holds by default, so the write depends on the thread draining
  // the other end. Without it the test would block forever.
  Bytes sent(1 << 20);
  for (size_t index = 0; index < sent.size(); ++index)
    sent[index] = static_cast<uint8_t>(index * 7);
  Bytes received;
  std::thread reader([&] {
    uint8_t chunk[8192];
    ssize_t got;
    while ((got = read(pipeEnds[0], chunk, sizeof chunk)) > 0)
      received.insert(received.end(), chunk, chunk + got);
  });
  Status status = writeTo(pipeEnds[1], "pipe", sent);
  // The reader's loop ends only when read returns 0, which needs the write end closed, so this
  // must come before the join. The status is asserted after the join, because leaving the test
  // with a joinable thread would end the program.
  close(pipeEnds[1]);
  reader.join();
  close(pipeEnds[0]);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(received, sent);
}

TEST_F(FileDescriptorStreamTest, FailureNamesThePathAndTheLowerCasedReason) {
  // Descriptor -1 gives EBADF on any system. /dev/full, where it exists, accepts the open and
  // fails each write with ENOSPC.
  EXPECT_EQ(writeTo(-1, "/dev/stdout", Bytes{1}).message(),
            "write /dev/stdout: bad file descriptor");
  const int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(writeTo(full, "/dev/stdout", Bytes{1}).message(),
            "write /dev/stdout: no space left on device");
  close(full);
}

// The 1063 bytes fit in the buffer, so the descriptor is first used at the flush, and the bad
// descriptor goes unnoticed until then.
TEST_F(DatabaseWriterTest, ClosedOutputFailsOnlyAtTheFinalFlush) {
  insert(ipv4(1, 2, 3, 0, 24), aIsB());
  FileDescriptorStream closed(-1, "/dev/stdout");
  EXPECT_EQ(writeDatabase(*tree, closed).message(),
            "flushing buffer to writer: write /dev/stdout: bad file descriptor");
}

// The write split over threads: every split gives the bytes, the stream writes and the failure of
// the write on one thread. The splits are far finer than the program's, so that small trees fall
// into many subtrees and batches.
class ThreadedWrite : public DatabaseWriterTest {
 protected:
  struct Outcome {
    std::vector<Bytes> writes;
    std::string message;
  };

  // The recorded writes are kept rather than the joined bytes, so comparing two outcomes also
  // compares where the stream writes are cut and which piece was refused. An empty message stands
  // for success.
  Outcome writeWith(const TreeSplit& split, int failFromWrite = -1) {
    if (!tree) createTree();
    RecordingStream stream(failFromWrite);
    Status status = writeDatabase(*tree, stream, split);
    return {std::move(stream.writes), status.ok() ? "" : status.message()};
  }

  // Compares every split against the sequential write and gives that.
  Outcome expectSameAtEveryThreadCount(int failFromWrite = -1) {
    const Outcome sequential = writeWith(TreeSplit{}, failFromWrite);
    for (unsigned threads : {2u, 3u, 8u, 16u}) {
      for (uint32_t batchNodes : {7u, 8192u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, batches of " << batchNodes);
        const Outcome threaded = writeWith(TreeSplit{threads, 1, batchNodes}, failFromWrite);
        EXPECT_EQ(threaded.message, sequential.message);
        // EXPECT_TRUE on the comparison keeps a mismatch from printing all the bytes of both
        // outcomes.
        EXPECT_TRUE(threaded.writes == sequential.writes);
      }
    }
    return sequential;
  }

  // Networks all over both address families, their values drawn from a few, some nested in others.
  void insertGenerated(size_t count, uint64_t seed) {
    // The xorshift steps give the same networks for the same seed on every run. The seed must not
    // be zero, because a zero state stays zero.
    uint64_t state = seed;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    std::vector<DatabaseValue> pool;
    // The pool has 24 values: twelve small maps, each followed by a map that contains it. Drawing
    // from so few makes networks share values and find some of them nested inside others.
    for (int index = 0; index < 12; ++index) {
      const DatabaseValue inner = mapOf({{"n", store.makeUint32(static_cast<uint32_t>(index))}});
      pool.push_back(inner);
      pool.push_back(mapOf({{"x", inner}, {"s", store.makeString(std::string(index, 's'))}}));
    }
    for (size_t index = 0; index < count; ++index) {
      const uint64_t bits = next();
      const DatabaseValue value = pool[next() % pool.size()];
      if (bits % 3 == 0) {
        // This gives prefixes from 16 to 128. The address varies only in its third to fifth bytes,
        // under a fixed 20 01.
        const auto prefix = static_cast<uint8_t>(16 + bits % 113);
        NetworkKey key = ipv6({0x20, 0x01, static_cast<uint8_t>(bits >> 8),
                               static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)},
                              prefix);
        // Every bit past the prefix is cleared, so that the address names the network itself. For
        // prefix 18, bits 18 to 23 go from the third byte, leaving its top two bits, and the later
        // bytes become zero.
        for (int bit = prefix; bit < 128; ++bit) {
          key.address[static_cast<size_t>(bit) / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
        }
        insert(key, value);
      } else {
        const auto prefix = static_cast<uint8_t>(8 + bits % 25);
        // The prefix runs from 8 to 32, so the shift runs from 24 down to 0 and never reaches 32,
        // which would be undefined for a 32-bit value.
        const uint32_t address = static_cast<uint32_t>(bits >> 32) & (~0u << (32 - prefix));
        insert(ipv4(static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                    static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), prefix),
               value);
      }
    }
  }
};

TEST_F(ThreadedWrite, SmallTreesGiveTheSameBytes) {
  const struct {
    const char* name;
    std::vector<NetworkKey> networks;
  } cases[] = {
      {"empty", {}},
      {"single network", kOneNetwork},
      {"whole address space", {ipv6({}, 0)}},
      {"both halves of the space", {ipv6({0x00}, 1), ipv6({0x80}, 1)}},
      {"585 nodes", k585Nodes},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    tree.reset();
    store = ValueStore();
    createTree();
    for (const NetworkKey& network : testCase.networks) insert(network, aIsB());
    EXPECT_EQ(expectSameAtEveryThreadCount().message, "");
  }
}

TEST_F(ThreadedWrite, GeneratedTreesGiveTheSameBytes) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    tree.reset();
    store = ValueStore();
    insertGenerated(400, seed * 0x9E3779B97F4A7C15ULL);
    const Outcome outcome = expectSameAtEveryThreadCount();
    ASSERT_EQ(outcome.message, "");
    Bytes file;
    for (const Bytes& piece : outcome.writes) file.insert(file.end(), piece.begin(), piece.end());
    // Equality with the sequential write would not notice a mistake common to both, so the checker
    // also examines the joined file as a database.
    const mmdb_checker::Report report = mmdb_checker::check(file);
    EXPECT_TRUE(report.valid()) << report.text();
  }
}

// A nested value that a later subtree's record holds is found inside the earlier value, and a value
// shared across subtrees is written once.
TEST_F(ThreadedWrite, ValuesSharedAcrossSubtreesAreWrittenOnce) {
  const DatabaseValue nested = mapOf({{"x", aIsB()}});
  insert(ipv4(1, 0, 0, 0, 8), nested);
  insert(ipv6({0x20, 0x01}, 32), nested);
  insert(ipv6({0xFE, 0x80}, 16), aIsB());
  insert(ipv4(200, 0, 0, 0, 8), aIsB());
  const Outcome outcome = expectSameAtEveryThreadCount();
  ASSERT_EQ(outcome.message, "");
  ASSERT_EQ(outcome.writes.size(), 1u);
  const std::string file = hex(outcome.writes[0]);
  // Searching with the separator before and the marker after the eight bytes proves that the data
  // section holds nothing else, although four networks refer to it.
  EXPECT_NE(file.find(hex(concat({kSeparator, fromHex("E1 41 78 E1 41 61 41 62"), kMarker}))),
            std::string::npos);
}

TEST_F(ThreadedWrite, StreamFailuresAreTheSame) {
  insertGenerated(300, 7);
  // The number is the index of the first refused write. A message is expected for each, so the
  // generated file has to be large enough for at least four stream writes.
  for (int failFromWrite : {0, 1, 2, 3}) {
    SCOPED_TRACE(failFromWrite);
    EXPECT_NE(expectSameAtEveryThreadCount(failFromWrite).message, "");
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces the sanitizers through these macros.
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature. The call needs its own nested condition, because a
// preprocessor without __has_feature could not parse it even behind a defined check on the same
// line.
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
#else
constexpr bool kShadowMemory = false;
#endif

// Each thread's stack counts in full against an address-space limit; a write on many threads
// under a limit that a one-thread write keeps within must still succeed, with the same bytes.
TEST_F(ThreadedWrite, ManyThreadsKeepWithinAnAddressSpaceLimit) {
  if (kShadowMemory) GTEST_SKIP() << "the sanitizers' shadow memory exceeds any such limit";
  // Distinct values, so that the data section and its table grow while the workers run.
  for (uint32_t index = 0; index < (uint32_t{1} << 17); ++index) {
    insert(ipv4(10, static_cast<uint8_t>(index >> 9), static_cast<uint8_t>(index >> 1),
                static_cast<uint8_t>((index & 1) << 7), 25),
           mapOf({{"n", store.makeString("value number " + std::to_string(index))}}));
  }
  const Outcome sequential = writeWith(TreeSplit{});
  ASSERT_EQ(sequential.message, "");
  // The first number in statm is the process's total mapped size in pages, the quantity that
  // RLIMIT_AS limits. Zero reports that it could not be read.
  auto mappedBytes = [] {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    if (statm != nullptr) std::fclose(statm);
    return uint64_t{pages} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  };
  auto writeLimited = [&] {
    // Room for a one-thread write and then some, far less than 64 default stacks.
    const rlimit limit{mappedBytes() + (uint64_t{64} << 20), RLIM_INFINITY};
    // Exit code 2 means that the limit could not be set up, and 1 that the write failed or
    // differed. std::_Exit ends the process at once, without running destructors or exit handlers
    // under the tight limit.
    if (mappedBytes() == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    const Outcome threaded = writeWith(TreeSplit{64, 1, 8192});
    std::_Exit(threaded.message.empty() && threaded.writes == sequential.writes ? 0 : 1);
  };
  // EXPECT_EXIT runs the statement in a child process, so the lowered limit ends with it and does
  // not touch the tests that follow.
  EXPECT_EXIT(writeLimited(), testing::ExitedWithCode(0), "");
}

// A value too deep for readers fails the write at the first node that holds it, late in preorder:
// the nodes before it still go out.
TEST_F(ThreadedWrite, RecordFailureInALaterSubtreeLeavesTheEarlierNodes) {
  // Near the root the failing record lies in the top of the tree, further down in a subtree.
  for (const NetworkKey& failing : {ipv6({0xF0}, 8), ipv6({0xF0, 0x12, 0x34}, 40)}) {
    SCOPED_TRACE(static_cast<int>(failing.prefix));
    tree.reset();
    store = ValueStore();
    DatabaseValue value = store.makeUint16(1);
    // Starting at level 2 gives 511 arrays around the number. The map below adds one more level,
    // which makes 513, just past the limit.
    for (uint32_t level = 2; level <= kMaxNestingLevels; ++level) {
      DatabaseValue elements[] = {value};
      value = store.makeArray(elements);
    }
    const DatabaseValue tooDeep = mapOf({{"too deep", value}});
    insertGenerated(200, 11);
    insert(failing, tooDeep);
    // This network comes after the failing one in preorder. Threads may work on it, but nothing of
    // it may appear in the output.
    insert(ipv6({0xF8}, 8), aIsB());
    const Outcome outcome = expectSameAtEveryThreadCount();
    EXPECT_EQ(outcome.message,
              "value nested more than 512 levels deep; MMDB readers refuse deeper data");
    ASSERT_FALSE(outcome.writes.empty());
    EXPECT_EQ(outcome.writes.back().size() % 7, 0u);
  }
}

// The sequential write looks values up a few thousand at a time; a failure far behind the first
// few thousand value records leaves the same nodes as the write on threads, which finds it
// otherwise.
TEST_F(ThreadedWrite, RecordFailureAfterThousandsOfValueRecords) {
  DatabaseValue value = store.makeUint16(1);
  for (uint32_t level = 2; level <= kMaxNestingLevels; ++level) {
    DatabaseValue elements[] = {value};
    value = store.makeArray(elements);
  }
  const DatabaseValue tooDeep = mapOf({{"too deep", value}});
  insertGenerated(6000, 5);
  insert(ipv6({0xF0, 0x12, 0x34}, 40), tooDeep);
  insert(ipv6({0xF8}, 8), aIsB());
  const Outcome outcome = expectSameAtEveryThreadCount();
  EXPECT_EQ(outcome.message,
            "value nested more than 512 levels deep; MMDB readers refuse deeper data");
  size_t written = 0;
  for (const Bytes& piece : outcome.writes) written += piece.size();
  // The failing node has to lie beyond the first 20000, far enough that many lookups were finished
  // before it.
  EXPECT_GT(written, size_t{20000} * 7);
  // The total must consist of whole seven-byte nodes. A separator after the failure would add 16
  // bytes and break the division.
  EXPECT_EQ(written % 7, 0u);
}

// Thousands of distinct values, then a large one and a later record whose value comes after it:
// that record's node fails, and the nodes before it are those of the same tree with a short text
// in place of the large one, which moves no value that those nodes refer to.
TEST_F(LargeDataSection, CapacityFailureAfterThousandsOfValues) {
  // Both calls insert the same networks, so the two trees have the same nodes and only the text
  // length differs. The 6000 numbers are distinct, which gives each /16 a value of its own.
  auto build = [&](size_t textSize) {
    tree.reset();
    store = ValueStore();
    createTree(24);
    for (uint32_t index = 0; index < 6000; ++index) {
      insert(
          ipv4(static_cast<uint8_t>(1 + index / 256), static_cast<uint8_t>(index % 256), 0, 0, 16),
          mapOf({{"n", store.makeUint32(index)}}));
    }
    insert(ipv4(200, 0, 0, 0, 8), mapOf({{"a", store.makeString(std::string(textSize, 'x'))}}));
    insert(ipv4(201, 0, 0, 0, 8), mapOf({{"late", store.makeString("v")}}));
  };
  build(1);
  const Bytes small = write();
  build(kLongText);
  RecordingStream stream;
  const std::string message = writeDatabase(*tree, stream).message();
  EXPECT_EQ(message.rfind("exceeded record capacity by attempting to write (", 0), 0u) << message;

  // The failing node is the first whose record holds the late value.
  const size_t nodes = nodeCount(*tree);
  const Bytes late = fromHex("E1 44 6C 61 74 65 41 76");
  const size_t dataStart = nodes * 6 + 16;
  const auto found = std::search(small.begin() + static_cast<ptrdiff_t>(dataStart), small.end(),
                                 late.begin(), late.end());
  ASSERT_NE(found, small.end());
  // This is the record that the small file uses for the late value: the node count, the 16
  // separator bytes and the value's offset in the data section.
  const uint64_t lateRecord = nodes + 16 + static_cast<uint64_t>(found - small.begin()) - dataStart;
  size_t failing = 0;
  auto holdsLate = [&](size_t number) {
    const uint8_t* bytes = small.data() + number * 6;
    return (uint64_t{bytes[0]} << 16 | uint64_t{bytes[1]} << 8 | bytes[2]) == lateRecord ||
           (uint64_t{bytes[3]} << 16 | uint64_t{bytes[4]} << 8 | bytes[5]) == lateRecord;
  };
  while (failing < nodes && !holdsLate(failing)) ++failing;
  ASSERT_LT(failing, nodes);
  ASSERT_EQ(stream.accepted.size(), failing * 6);
  // Only as many bytes as the failed write passed on are compared, so the small file may be
  // longer.
  EXPECT_TRUE(std::equal(stream.accepted.begin(), stream.accepted.end(), small.begin()));
}

TEST_F(LargeDataSection, CapacityFailureInALaterSubtreeIsTheSameOnEveryThread) {
  createTree(24);
  insert(ipv4(1, 0, 0, 0, 8), mapOf({{"a", store.makeString(std::string(kLongText, 'x'))}}));
  for (uint8_t first = 2; first < 200; first += 3) insert(ipv4(first, 0, 0, 0, 16), aIsB());
  insert(ipv6({0x20, 0x01}, 32), mapOf({{"b", store.makeString("c")}}));
  RecordingStream sequential;
  const std::string message = writeDatabase(*tree, sequential).message();
  ASSERT_NE(message.find("exceeded record capacity"), std::string::npos) << message;
  for (unsigned threads : {2u, 3u, 8u, 16u}) {
    SCOPED_TRACE(threads);
    RecordingStream threaded;
    EXPECT_EQ(writeDatabase(*tree, threaded, TreeSplit{threads, 1, 5}).message(), message);
    EXPECT_EQ(threaded.writes, sequential.writes);
  }
}

}  // namespace
}  // namespace mmdb
