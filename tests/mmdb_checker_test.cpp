// Tests of the MMDB checker on the writer's output and on hand-made files with one fault each.
#include "mmdb_checker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes left by value, so the result grows in that copy and the operands stay as they were. In a
// statement such as out = out + x the whole of out is copied first.
Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Fills the array from its last byte to its first, taking the low eight bits each time: 0x1234 in
// width 2 gives 12 34. Bits that do not fit into width are dropped, and width 0 gives no bytes.
Bytes bigEndian(uint64_t value, size_t width) {
  Bytes out(width);
  for (size_t i = width; i-- > 0; value >>= 8) out[i] = static_cast<uint8_t>(value & 0xFF);
  return out;
}

// Zero needs no bytes at all, 255 needs one and 256 needs two. This is the shortest integer form
// the checker insists on.
size_t minimalWidth(uint64_t value) {
  size_t width = 0;
  for (; value != 0; value >>= 8) ++width;
  return width;
}

// Control bytes for a type number from 2 to 15 and a size.
Bytes control(uint8_t type, uint32_t size) {
  Bytes out;
  uint8_t sizeBits;
  Bytes sizeBytes;
  // Sizes below 29 fit into the five size bits. The values 29, 30 and 31 announce one, two or
  // three more bytes, which hold the size less the first one that form covers: 300 is written as
  // size bits 30 and then 300 - 285 = 15 as 00 0F.
  if (size < 29) {
    sizeBits = static_cast<uint8_t>(size);
  } else if (size < 285) {
    sizeBits = 29, sizeBytes = bigEndian(size - 29, 1);
  } else if (size < 65821) {
    sizeBits = 30, sizeBytes = bigEndian(size - 285, 2);
  } else {
    sizeBits = 31, sizeBytes = bigEndian(size - 65821, 3);
  }
  // Types up to 7 sit in the top three bits, so a map of one entry is 7 << 5 | 1 = E1. Higher
  // types leave those bits zero and put the type less 7 into a second byte, so an array (11) of
  // one element is 01 04. The extra size bytes come after that type byte.
  if (type <= 7) {
    out.push_back(static_cast<uint8_t>(type << 5 | sizeBits));
  } else {
    out = {sizeBits, static_cast<uint8_t>(type - 7)};
  }
  return out + sizeBytes;
}

// The tests spell out int32 (8), uint128 (10) and boolean (14) as raw bytes, so these have no
// constant here.
constexpr uint8_t kString = 2, kDouble = 3, kBytes = 4, kUint16 = 5, kUint32 = 6, kMap = 7,
                  kUint64 = 9, kArray = 11, kFloat = 15;

Bytes str(std::string_view text) {
  return control(kString, static_cast<uint32_t>(text.size())) + Bytes(text.begin(), text.end());
}
// Writes the shortest form, so zero is a control byte of size 0 with nothing after it: A0 for a
// uint16. The width is not checked against the type; the caller picks a value that fits.
Bytes unsignedInt(uint8_t type, uint64_t value) {
  size_t width = minimalWidth(value);
  return control(type, static_cast<uint32_t>(width)) + bigEndian(value, width);
}
// Writes just the header. The caller must append as many key and value pairs as it announces,
// which lets tests announce a wrong number.
Bytes map(uint32_t entries) {
  return control(kMap, entries);
}
Bytes array(uint32_t elements) {
  return control(kArray, elements);
}
// Picks the shortest form for an offset counted from the start of the data section. Each longer
// form starts counting where the shorter one ends, so 2047 is 27 FF and 2048 is 28 00 00. Four
// bytes hold 27 bits beyond 526336; a larger offset would spill into the control bits.
Bytes pointer(uint32_t offset) {
  if (offset < 2048)
    return {static_cast<uint8_t>(0x20 | offset >> 8), static_cast<uint8_t>(offset)};
  if (offset < 526336) {
    uint32_t v = offset - 2048;
    return Bytes{static_cast<uint8_t>(0x28 | v >> 16)} + bigEndian(v & 0xFFFF, 2);
  }
  uint32_t v = offset - 526336;
  return Bytes{static_cast<uint8_t>(0x30 | v >> 24)} + bigEndian(v & 0xFFFFFF, 3);
}

const Bytes kMarker = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M', 'i', 'n', 'd', '.', 'c', 'o', 'm'};

using Entries = std::vector<std::pair<std::string, Bytes>>;

// The entries stand in ascending byte order of their keys, as the checker demands, and some tests
// pick them by position, so a new entry must keep the order and those indexes right. The
// record_size of 28 matches the node layout that HandMadeFile::build() writes.
Entries standardMetadata(uint32_t nodeCount) {
  return {
      {"binary_format_major_version", unsignedInt(kUint16, 2)},
      {"binary_format_minor_version", unsignedInt(kUint16, 0)},
      {"build_epoch", unsignedInt(kUint64, 1700000000)},
      {"database_type", str("IP Classification")},
      {"description", map(1) + str("en") + str("Tessalune")},
      {"ip_version", unsignedInt(kUint16, 6)},
      {"languages", array(0)},
      {"node_count", unsignedInt(kUint32, nodeCount)},
      {"record_size", unsignedInt(kUint16, 28)},
  };
}

// Keeps the order of the entries and does not look for duplicates, so a test can encode a map
// whose keys are out of order.
Bytes encodeMap(const Entries& entries) {
  Bytes out = map(static_cast<uint32_t>(entries.size()));
  for (const auto& [key, value] : entries) out = out + str(key) + value;
  return out;
}

// Does nothing if the key is absent. The value is moved into the matching entry, so keys must be
// unique: a second match would receive a moved-from vector.
void setEntry(Entries& entries, const std::string& key, Bytes value) {
  for (auto& entry : entries) {
    if (entry.first == key) entry.second = std::move(value);
  }
}

// A file assembled from 28-bit nodes, data section bytes and metadata entries.
struct HandMadeFile {
  // Left and right record of each node. Values must stay below 2^28, or build() would lose or mix
  // their top bits.
  std::vector<std::pair<uint32_t, uint32_t>> nodes;
  Bytes data;
  // Left empty, build() uses the standard metadata with the real node count.
  Entries metadata;

  uint32_t nodeCount() const { return static_cast<uint32_t>(nodes.size()); }
  // A record equal to the node count means that no data is there. The value depends on nodes, so
  // size nodes before calling this or dataRecord().
  uint32_t empty() const { return nodeCount(); }
  // Data records count on from the node count and skip the 16 separator bytes: in a file of one
  // node, offset 0 is record 1 + 16 = 17.
  uint32_t dataRecord(size_t offset) const {
    return nodeCount() + 16 + static_cast<uint32_t>(offset);
  }

  Bytes build() const {
    Bytes out;
    for (auto [left, right] : nodes) {
      // Two 28-bit records take seven bytes: the low 24 bits of the left one, a byte with the top
      // four bits of left and then of right, and the low 24 bits of the right one. The node {17,
      // 1} becomes 00 00 11 00 00 00 01.
      out = out + bigEndian(left & 0xFFFFFF, 3) +
            Bytes{static_cast<uint8_t>((left >> 24) << 4 | (right >> 24))} +
            bigEndian(right & 0xFFFFFF, 3);
    }
    out = out + Bytes(16, 0) + data + kMarker;
    return out + encodeMap(metadata.empty() ? standardMetadata(nodeCount()) : metadata);
  }
};

std::string describe(const mmdb_checker::Report& report) {
  return report.valid() ? std::string("no problems") : report.text();
}

// A match in one problem is enough, so a test still passes when its fault causes further problems
// as well.
bool mentions(const mmdb_checker::Report& report, std::string_view words) {
  for (const std::string& problem : report.problems) {
    if (problem.find(words) != std::string::npos) return true;
  }
  return false;
}

testing::AssertionResult hasProblem(const Bytes& file, std::string_view words) {
  mmdb_checker::Report report = mmdb_checker::check(file);
  if (mentions(report, words)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "no problem mentions \"" << words << "\"; found:\n"
                                     << describe(report);
}

testing::AssertionResult isValid(const Bytes& file) {
  mmdb_checker::Report report = mmdb_checker::check(file);
  if (report.valid()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << report.text();
}

// The expectation is not fatal: after a failed run the caller still gets the output and goes on to
// check it.
Bytes writerOutput(std::string_view json) {
  test_support::RunOutcome outcome = test_support::runOn(json);
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  return outcome.output;
}

TEST(CheckerOnWriterOutput, AcceptsWhatTheWriterProduces) {
  EXPECT_TRUE(isValid(writerOutput("{}")));
  EXPECT_TRUE(isValid(writerOutput("null")));
  EXPECT_TRUE(isValid(writerOutput(R"({"1.2.3.0/24": {"a": "b"}})")));
  EXPECT_TRUE(isValid(writerOutput(R"({"::/0": {"a": "b"}})")));
  // The map {"a": "b"} is both nested in one network's value and the whole value of another, so a
  // record may lead to a value that also has a use inside a map.
  EXPECT_TRUE(
      isValid(writerOutput(R"({"1.0.0.0/8": {"x": {"a": "b"}}, "2.0.0.0/8": {"a": "b"}})")));
  // 70000 does not fit into 16 bits and 5000000000 not into 32, so the numbers call for several
  // integer types. The /16 lies inside the /8 and has its own value.
  EXPECT_TRUE(isValid(writerOutput(
      R"({"10.0.0.0/8": {"country": "X", "n": [1, -1, 1.5, true, 70000, 5000000000]},
          "10.1.0.0/16": {"country": "Y", "n": [1, -1, 1.5, false]}})")));
}

TEST(CheckerOnWriterOutput, AcceptsOutputWithManyReusedKeysAndValues) {
  std::ostringstream json;
  json << "{";
  for (int i = 0; i < 3000; ++i) {
    json << (i ? "," : "") << "\"10." << i / 256 << "." << i % 256 << ".0/24\": {\"country\": \"C"
         << i % 7 << "\", \"asn\": " << 64500 + i % 300 << ", \"tags\": [\"t" << i % 5
         << "\", \"shared tag\"], \"site\": {\"id\": " << i << "}}";
  }
  json << "}";
  EXPECT_TRUE(isValid(writerOutput(json.str())));
}

TEST(CheckerOnWriterOutput, AcceptsTheExample) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/../../examples/networks.json");
  // Fatal, since without the file the checks below would run on an empty string.
  ASSERT_TRUE(in) << "examples/networks.json not found";
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(isValid(writerOutput(json)));
}

TEST(CheckerOnWriterOutput, RejectsEveryTruncation) {
  Bytes file = writerOutput(R"({"1.2.3.0/24": {"a": "b"}, "1.2.4.0/24": {"a": "b", "c": [1]}})");
  // Stops one byte short of the full length, since the complete file is valid.
  for (size_t length = 0; length < file.size(); ++length) {
    Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(mmdb_checker::check(prefix).valid())
        << "accepted the first " << length << " bytes";
  }
}

TEST(CheckerOnWriterOutput, SurvivesEverySingleByteCorruption) {
  // Run under the sanitizers, this shows that no corruption makes the checker read outside the
  // file or loop; the verdicts themselves vary.
  Bytes file = writerOutput(R"({"1.2.3.0/24": {"a": "bcd", "e": ["bcd", {"a": 1.5}]}})");
  for (size_t at = 0; at < file.size(); ++at) {
    // As control bytes these start an extended type, a two-byte pointer, a five-byte pointer and a
    // map with a three-byte size. A replacement can equal the byte it replaces, so the file may
    // stay valid and just the number of problems is bounded.
    for (uint8_t replacement : {uint8_t{0x00}, uint8_t{0x20}, uint8_t{0x3F}, uint8_t{0xFF}}) {
      Bytes corrupted = file;
      corrupted[at] = replacement;
      EXPECT_LE(mmdb_checker::check(corrupted).problems.size(), mmdb_checker::kMaxProblems);
    }
  }
}

TEST(CheckerOnWriterOutput, RejectsAWrongNodeCount) {
  Bytes file = writerOutput(R"({"1.2.3.0/24": {"a": "b"}})");
  // node_count 120 is the uint32 C1 78 before the last entry, record_size (12 + 2 bytes).
  ASSERT_GE(file.size(), 16u);
  // The file ends with two bytes of node_count value, the 12-byte key record_size and its two-byte
  // value. The assertions below stop the test if that layout changes, before it alters some other
  // byte.
  size_t at = file.size() - 16;
  ASSERT_EQ(file[at], 0xC1);
  ASSERT_EQ(file[at + 1], 120);
  // Records are read relative to the node count, so a wrong count also changes their meaning: with
  // 121, a record of 120 no longer means empty but names a node.
  for (uint8_t wrong : {uint8_t{119}, uint8_t{121}, uint8_t{1}}) {
    Bytes changed = file;
    changed[at + 1] = wrong;
    EXPECT_FALSE(mmdb_checker::check(changed).valid()) << "node_count " << int{wrong};
  }
}

// A valid file of one root whose left record holds {"a": "b"}; each test breaks one thing.
class HandMadeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node must exist before the records are computed, since both helpers use the node count.
    // The data is the five bytes E1 41 61 41 62, and the records become 17 and 1.
    file.nodes = {{0, 0}};
    file.data = map(1) + str("a") + str("b");
    file.nodes[0] = {file.dataRecord(0), file.empty()};
  }
  HandMadeFile file;
};

TEST_F(HandMadeFileTest, AcceptsTheBaseFile) {
  EXPECT_TRUE(isValid(file.build()));
}

TEST_F(HandMadeFileTest, RejectsMissingOrDamagedMetadata) {
  Bytes good = file.build();
  Bytes noMarker = good;
  // The last byte of the marker stands right before the metadata map, so its place follows from
  // the length of that map. The node count of 1 must match the file for the length to be right.
  noMarker[good.size() - encodeMap(standardMetadata(1)).size() - 1] ^= 1;
  EXPECT_TRUE(hasProblem(noMarker, "no metadata marker"));

  // Cuts off the one value byte of record_size, the last entry, so its control byte announces more
  // than is left.
  Bytes truncated(good.begin(), good.end() - 1);
  EXPECT_TRUE(hasProblem(truncated, "past the end"));

  Bytes trailing = good + Bytes{0};
  EXPECT_TRUE(hasProblem(trailing, "bytes follow the metadata map"));
}

TEST_F(HandMadeFileTest, FindsTheLastMarker) {
  // A marker inside the data section is not where the metadata starts.
  file.data = file.data + kMarker;
  // The extra marker bytes lie behind the map, and no record leads to them; that alone does not
  // make the file invalid.
  EXPECT_TRUE(isValid(file.build()));
}

TEST_F(HandMadeFileTest, RejectsMetadataKeysAndValuesOutsideTheWritersChoice) {
  struct Case {
    std::string key;
    Bytes value;
    std::string problem;
  };
  // Each value is well encoded on its own, so the fault is its type, its number or, for the
  // pointer, its being in the metadata at all.
  const std::vector<Case> cases = {
      {"node_count", unsignedInt(kUint16, 1), "node_count is of type uint16, not uint32"},
      {"build_epoch", unsignedInt(kUint32, 1), "build_epoch is of type uint32"},
      {"record_size", unsignedInt(kUint16, 27), "record_size is 27"},
      {"ip_version", unsignedInt(kUint16, 5), "ip_version is 5"},
      {"binary_format_major_version", unsignedInt(kUint16, 1), "binary_format_major_version is 1"},
      {"binary_format_minor_version", unsignedInt(kUint16, 1), "binary_format_minor_version is 1"},
      {"database_type", unsignedInt(kUint16, 1), "database_type is of type uint16"},
      {"languages", array(1) + unsignedInt(kUint16, 1), "languages holds a value of type uint16"},
      {"description", map(1) + str("en") + array(0), "description holds a value of type array"},
      {"database_type", pointer(0), "pointer where none may occur"},
  };
  for (const Case& c : cases) {
    // Starts from fresh metadata each time, so the fault of one case does not carry over into the
    // next.
    Entries metadata = standardMetadata(1);
    setEntry(metadata, c.key, c.value);
    file.metadata = metadata;
    EXPECT_TRUE(hasProblem(file.build(), c.problem)) << c.key;
  }
}

TEST_F(HandMadeFileTest, RejectsMissingExtraAndUnorderedMetadataKeys) {
  Entries missing = standardMetadata(1);
  // Index 2 is build_epoch in the order of standardMetadata().
  missing.erase(missing.begin() + 2);
  file.metadata = missing;
  EXPECT_TRUE(hasProblem(file.build(), "build_epoch missing"));

  Entries extra = standardMetadata(1);
  // "zzz" sorts after record_size, so the order stays right and the key itself is the fault.
  extra.emplace_back("zzz", unsignedInt(kUint16, 1));
  file.metadata = extra;
  EXPECT_TRUE(hasProblem(file.build(), "unexpected key \"zzz\""));

  Entries swapped = standardMetadata(1);
  std::swap(swapped[0], swapped[1]);
  file.metadata = swapped;
  EXPECT_TRUE(hasProblem(file.build(), "in ascending byte order"));
}

TEST_F(HandMadeFileTest, RejectsRecordsOutsideTheDataSection) {
  // One past the last data byte: record 1 + 16 + 5 = 22, where the metadata marker begins.
  file.nodes[0].second = file.dataRecord(file.data.size());
  EXPECT_TRUE(hasProblem(file.build(), "points past the data section"));
  // Record 6 lies above the empty value 1 but below 17, the first data record.
  file.nodes[0].second = file.empty() + 5;
  EXPECT_TRUE(hasProblem(file.build(), "points into the data section separator"));
}

TEST_F(HandMadeFileTest, RejectsRecordsThatDoNotPointAtAMap) {
  file.data = file.data + str("loose");
  // The base map takes five bytes, so the appended string starts at offset 5.
  file.nodes[0].second = file.dataRecord(5);
  EXPECT_TRUE(hasProblem(file.build(), "a record points at a value of type UTF-8 string"));
}

TEST_F(HandMadeFileTest, RejectsATreeTooLargeForTheFile) {
  // 1000 nodes of seven bytes would need 7000 bytes before the separator, far more than the file
  // has.
  Entries metadata = standardMetadata(1000);
  file.metadata = metadata;
  EXPECT_TRUE(hasProblem(file.build(), "nodes and the separator need"));
}

TEST_F(HandMadeFileTest, RejectsASeparatorThatIsNotZero) {
  Bytes built = file.build();
  // The single node takes seven bytes, so this is the last of the 16 separator bytes.
  built[7 + 15] = 1;
  EXPECT_TRUE(hasProblem(built, "separator"));
}

class TreeShapeTest : public ::testing::Test {
 protected:
  // Three nodes: the root with two children, and a value in each child's left record.
  void SetUp() override {
    // Resized first, since the records depend on the node count: with three nodes, empty is 3 and
    // the first data record is 19.
    file.nodes.resize(3);
    file.data = map(0);
    file.nodes[0] = {1, 2};
    file.nodes[1] = {file.dataRecord(0), file.empty()};
    file.nodes[2] = {file.dataRecord(0), file.empty()};
  }
  HandMadeFile file;
};

TEST_F(TreeShapeTest, AcceptsAPreorderTree) {
  EXPECT_TRUE(isValid(file.build()));
}

TEST_F(TreeShapeTest, RejectsRecordsPointingBackwardsOrToSharedNodes) {
  file.nodes[2].second = 1;
  EXPECT_TRUE(hasProblem(file.build(), "does not point to a later node"));
  // A node that points to itself is no later node either, and following it would never end.
  file.nodes[2].second = 2;
  EXPECT_TRUE(hasProblem(file.build(), "does not point to a later node"));
  // Puts the record right again, so that the root's two records naming node 1 are the fault. Node
  // 2 is then unreached too, but the test asks just for the shared node.
  file.nodes[2].second = file.empty();
  file.nodes[0] = {1, 1};
  EXPECT_TRUE(hasProblem(file.build(), "another record points to"));
}

TEST_F(TreeShapeTest, RejectsUnreachedNodesAndNodesOutOfPreorder) {
  file.nodes[0] = {1, file.empty()};
  EXPECT_TRUE(hasProblem(file.build(), "node 2 is not reached from the root"));
  // Both children are reached, but the left subtree must have the lower numbers.
  file.nodes[0] = {2, 1};
  EXPECT_TRUE(hasProblem(file.build(), "out of preorder"));
  // A chain from the root's right record to node 1 and on to node 2. With an empty left record,
  // the right child takes the next number, so this is still preorder.
  file.nodes[1] = {2, file.empty()};
  file.nodes[2] = {file.dataRecord(0), file.empty()};
  file.nodes[0] = {file.empty(), 1};
  EXPECT_TRUE(isValid(file.build()));
}

// Builds a chain along the left records. Each node decides one address bit, so the 128 bits of an
// IPv6 address allow 128 nodes on a path, and a 129th would have no bit to test. The node count
// equals depth, which makes depth the empty record.
TEST(TreeDepthTest, AllowsOneNodePerAddressBitAndNoMore) {
  for (uint32_t depth : {128u, 129u}) {
    HandMadeFile file;
    file.nodes.resize(depth);
    file.data = map(0);
    for (uint32_t node = 0; node + 1 < depth; ++node) file.nodes[node] = {node + 1, depth};
    file.nodes[depth - 1] = {file.dataRecord(0), depth};
    mmdb_checker::Report report = mmdb_checker::check(file.build());
    EXPECT_EQ(report.valid(), depth == 128) << report.text();
  }
}

// Data sections with one fault each, held by the root's left record.
class DataSectionTest : public ::testing::Test {
 protected:
  // recordOffset tells where in data the root's left record points. Bytes before it can serve as
  // targets of pointers.
  static Bytes dataFile(Bytes data, size_t recordOffset = 0) {
    HandMadeFile file;
    file.nodes = {{0, 0}};
    file.data = std::move(data);
    file.nodes[0] = {file.dataRecord(recordOffset), file.empty()};
    return file.build();
  }
};

TEST_F(DataSectionTest, AcceptsPointersToEarlierValuesAndKeys) {
  // {"country": "XYZW"} at 0, {"country" -> 1, "more": "XYZW" -> 9} after it.
  Bytes first = map(1) + str("country") + str("XYZW");
  // The second map starts at offset 14. Its pointers take two bytes each, less than the eight of
  // "country" and the five of "XYZW", and the resolved keys still ascend.
  Bytes second = map(2) + pointer(1) + pointer(9) + str("more") + pointer(9);
  EXPECT_TRUE(isValid(dataFile(first + second, first.size())));
}

// Each array holds the next one and the innermost is empty, which a checker that recursed would
// need 10000 nested calls to read.
TEST_F(DataSectionTest, AcceptsDeepNesting) {
  constexpr int kDepth = 10000;
  Bytes data = map(1) + str("a");
  for (int i = 0; i < kDepth; ++i) {
    Bytes header = array(i + 1 < kDepth ? 1 : 0);
    // Appends in place, since operator+ would copy the growing data in each of the 10000 rounds.
    data.insert(data.end(), header.begin(), header.end());
  }
  EXPECT_TRUE(isValid(dataFile(data)));
}

TEST_F(DataSectionTest, RejectsPointersThatReadersCouldNotFollowOnce) {
  // The string takes offsets 0 to 4 and the pointer to it 5 and 6, so the map that the record
  // names starts at 7. The target is longer than a pointer, which keeps the length rule out of
  // this case.
  Bytes target = str("XYZW");
  // A pointer to a pointer.
  EXPECT_TRUE(hasProblem(dataFile(target + pointer(0) + map(1) + str("a") + pointer(5), 7),
                         "where another pointer stands"));
  // A pointer to the map that holds it: following it would never end.
  EXPECT_TRUE(hasProblem(dataFile(map(1) + str("a") + pointer(0)), "does not end before"));
  // A pointer forward.
  EXPECT_TRUE(
      hasProblem(dataFile(map(1) + str("a") + pointer(5) + str("XYZW")), "does not end before"));
  // A pointer outside the section.
  EXPECT_TRUE(hasProblem(dataFile(map(1) + str("a") + pointer(2000)), "outside the section"));
}

TEST_F(DataSectionTest, RejectsPointersNotShorterThanTheirTarget) {
  // One character takes two bytes, as many as the pointer, and a pointer must be strictly shorter
  // than what it replaces.
  Bytes value = str("X");
  EXPECT_TRUE(
      hasProblem(dataFile(value + map(1) + str("a") + pointer(0), 2), "pointer of 2 bytes"));
}

TEST_F(DataSectionTest, RejectsFiveBytePointersToSmallOffsets) {
  // Nine bytes long, so that even a five-byte pointer is shorter than its target and its form is
  // the fault.
  Bytes target = str("XYZWVUTS");
  Bytes longPointer = {0x38, 0, 0, 0, 0};
  EXPECT_TRUE(hasProblem(dataFile(target + map(1) + str("a") + longPointer, target.size()),
                         "not in its shortest form"));
}

TEST_F(DataSectionTest, RejectsMapKeysThatAreNotAscendingStrings) {
  // The maps used as values are empty, so the keys alone can be wrong. Here "b" precedes "a"; the
  // next check repeats a key, which strict order also forbids.
  EXPECT_TRUE(hasProblem(dataFile(map(2) + str("b") + map(0) + str("a") + map(0)),
                         "in ascending byte order"));
  EXPECT_TRUE(hasProblem(dataFile(map(2) + str("a") + map(0) + str("a") + map(0)),
                         "in ascending byte order"));
  // Unsigned byte order: "\xc3" follows "z".
  EXPECT_TRUE(isValid(dataFile(map(2) + str("z") + map(0) + str("\xc3\xa9") + map(0))));
  EXPECT_TRUE(
      hasProblem(dataFile(map(1) + unsignedInt(kUint16, 1) + map(0)), "map key is of type uint16"));
  // 70000 takes four bytes, so the two-byte pointer to it obeys the length rule. The problem names
  // uint32, which shows that a key is judged by what its pointer leads to.
  Bytes number = unsignedInt(kUint32, 70000);
  EXPECT_TRUE(hasProblem(dataFile(number + map(1) + pointer(0) + map(0), number.size()),
                         "map key is of type uint32"));
}

TEST_F(DataSectionTest, RejectsValuesThisWriterNeverWrites) {
  struct Case {
    Bytes value;
    std::string problem;
  };
  // In the raw bytes, the second byte plus 7 is the type and the low five bits of the first are
  // the size: 00 03 is type 10, and 02 07 is type 14, a boolean whose size is its value. Among the
  // strings, ED A0 80 encodes a surrogate and C0 80 is an overlong zero. The last two cases
  // announce more bytes or elements than follow.
  const std::vector<Case> cases = {
      {control(kBytes, 1) + Bytes{1}, "type bytes"},
      {control(kFloat, 4) + Bytes{0, 0, 0, 0}, "type float"},
      {Bytes{0x00, 0x03}, "type uint128"},
      {Bytes{0x00, 0x00}, "extended type byte 0 names no type"},
      {control(kDouble, 4) + Bytes{0, 0, 0, 0}, "double of 4 bytes"},
      {control(kUint16, 2) + Bytes{0, 1}, "uint16 with a leading zero byte"},
      {control(kUint16, 3) + Bytes{1, 0, 0}, "uint16 of 3 bytes"},
      {Bytes{0x04, 0x01, 0x00, 0x00, 0x00, 0x01}, "int32 with a leading zero byte"},
      {Bytes{0x02, 0x07}, "boolean with value 2"},
      {str("\xff"), "not valid UTF-8"},
      {str("\xed\xa0\x80"), "not valid UTF-8"},
      {str("\xc0\x80"), "not valid UTF-8"},
      {control(kString, 10) + Bytes{'a'}, "runs past the end"},
      {array(3) + unsignedInt(kUint16, 1), "outside the section"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(hasProblem(dataFile(map(1) + str("a") + c.value), c.problem));
  }
}

TEST_F(DataSectionTest, AcceptsEveryWrittenScalarForm) {
  // Includes the limits of the unsigned types: 65535 fills a uint16, and 4294967296 is the first
  // value too large for a uint32. The int32 -1 takes all four bytes, while 127 takes one. A
  // boolean holds its value in the size bits, and 300 characters need the two-byte size form.
  Bytes values = unsignedInt(kUint16, 0) + unsignedInt(kUint16, 65535) +
                 unsignedInt(kUint32, 4294967295) + unsignedInt(kUint64, 4294967296) +
                 Bytes{0x04, 0x01, 0xFF, 0xFF, 0xFF, 0xFF} + Bytes{0x01, 0x01, 0x7F} +
                 Bytes{0x01, 0x07} + Bytes{0x00, 0x07} + control(kDouble, 8) + Bytes(8, 0) +
                 str(std::string(300, 'x')) + str("\xe6\x97\xa5\xf0\x9f\x98\x80");
  // The 11 must match the number of values above, or the array would run out of the section or end
  // early.
  EXPECT_TRUE(isValid(dataFile(map(1) + str("a") + array(11) + values)));
}

}  // namespace
