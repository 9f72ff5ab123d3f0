// Tests of network placement, the top-level merge, splitting and collapsing in the search tree.
#include "mmdb/network_tree.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mmdb/network_tree_internal.h"
#include "mmdb/value_store_internal.h"

namespace mmdb {
namespace {

using Address = std::array<uint8_t, 16>;

// "a.b.c.d/p" gives a 4-byte key, an IPv6 text with "/p" a 16-byte key, as the program's parser
// does.
NetworkKey key(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  NetworkKey result;
  if (address.find(':') == std::string::npos) {
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), result.address.data()), 1) << text;
    result.length = 4;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), result.address.data()), 1) << text;
    result.length = 16;
  }
  result.prefix = static_cast<uint8_t>(std::stoi(std::string(text.substr(slash + 1))));
  return result;
}

// The 16-byte tree address of an address text: an IPv4 text lies under ::/96.
Address treeAddress(std::string_view text) {
  Address address{};
  const std::string copy(text);
  if (copy.find(':') == std::string::npos) {
    // Bytes 12 to 15 are bits 96 to 127 of the tree address; the twelve bytes before them stay
    // zero from the initialisation, which is what puts the address under ::/96.
    EXPECT_EQ(inet_pton(AF_INET, copy.c_str(), address.data() + 12), 1) << text;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, copy.c_str(), address.data()), 1) << text;
  }
  return address;
}

// Builds values from a compact notation: {a: 1, b: 'X'}, [1, 2], 1 (uint16), 1.0 and -0.0 (double),
// true and false.
class ValueNotation {
 public:
  // Only a view of the text is kept, so the text must outlive the parser. A temporary string
  // passed to the fixture's value() lives until the end of the calling expression, which is long
  // enough.
  ValueNotation(ValueStore& store, std::string_view text) : store_(store), text_(text) {}

  // Parses exactly one value and expects nothing but blanks after it, so a typo such as a surplus
  // bracket shows up as a test failure instead of a silently shortened value.
  DatabaseValue parse() {
    const DatabaseValue value = parseValue();
    skipBlanks();
    EXPECT_EQ(position_, text_.size()) << "trailing text in " << text_;
    return value;
  }

 private:
  void skipBlanks() {
    while (position_ < text_.size() && text_[position_] == ' ') ++position_;
  }
  // Skips blanks first and moves past the character only on a match. A failed call therefore costs
  // nothing but blanks, which lets the callers probe for one opening character after another.
  bool consume(char expected) {
    skipBlanks();
    if (position_ < text_.size() && text_[position_] == expected) {
      ++position_;
      return true;
    }
    return false;
  }
  // Takes characters while the predicate accepts them and stops at the end of the text too, so the
  // result may be empty. It skips no blanks itself, so blanks inside a quoted string are kept.
  std::string_view takeWhile(const std::function<bool(char)>& accept) {
    const size_t start = position_;
    while (position_ < text_.size() && accept(text_[position_])) ++position_;
    return text_.substr(start, position_ - start);
  }

  // Recursive descent: the first character that is not blank selects map, array or string, and
  // anything else is read as a bare word. Maps and arrays call back here for their elements, so
  // they nest to any depth the text has.
  DatabaseValue parseValue() {
    skipBlanks();
    if (consume('{')) {
      std::vector<MapEntry> entries;
      while (!consume('}')) {
        skipBlanks();
        // Names are unquoted letters, digits and underscores, so a name may start with a digit, as
        // the member 0 in the top-level merge test does.
        const std::string_view name = takeWhile([](char c) { return std::isalnum(c) || c == '_'; });
        EXPECT_TRUE(consume(':')) << text_;
        // Members go to the store in the order they are written, without sorting. The case
        // MembersInAnyOrderCollapse depends on this to hand over {b: 2, a: 1} and {a: 1, b: 2} as
        // differently ordered input.
        entries.push_back({store_.makeString(name), parseValue()});
        // The result is ignored because the last member has no comma after it; the closing brace
        // alone ends the loop.
        consume(',');
      }
      return store_.makeMap(entries);
    }
    if (consume('[')) {
      std::vector<DatabaseValue> elements;
      while (!consume(']')) {
        elements.push_back(parseValue());
        consume(',');
      }
      return store_.makeArray(elements);
    }
    if (consume('\'')) {
      const std::string_view text = takeWhile([](char c) { return c != '\''; });
      EXPECT_TRUE(consume('\'')) << text_;
      return store_.makeString(text);
    }
    // The dot and the minus sign belong to the word, so "-0.0" arrives in one piece. The keywords
    // must be tested before the number conversions, since std::stoul throws on text without
    // digits.
    const std::string_view word =
        takeWhile([](char c) { return std::isalnum(c) || c == '.' || c == '-'; });
    if (word == "true" || word == "false") return store_.makeBoolean(word == "true");
    const std::string number(word);
    // A decimal point is what makes a double: 1 and 1.0 become values of different kinds, which
    // KindsCount needs.
    if (number.find('.') != std::string::npos)
      return store_.makeDouble(std::strtod(number.c_str(), nullptr));
    // Whole numbers must stay within 0 to 65535, as the cast keeps only 16 bits: 70000 would
    // become 4464. Tests that need another integer kind call the store's own functions.
    return store_.makeUint16(static_cast<uint16_t>(std::stoul(number)));
  }

  ValueStore& store_;
  std::string_view text_;
  size_t position_ = 0;
};

// The notation of ValueNotation, members in key order; doubles always show a decimal point and
// sign.
std::string describe(const ValueStore& store, DatabaseValue value) {
  switch (store.kind(value)) {
    case ValueKind::Empty:
      return "none";
    case ValueKind::Map: {
      std::string text = "{";
      for (const MapEntry& entry : store.mapEntries(value)) {
        // A length of one means that only the opening brace is there, so the separator goes before
        // every member but the first. The array branch below uses the same test.
        if (text.size() > 1) text += ", ";
        text.append(store.stringText(entry.key)).append(": ").append(describe(store, entry.value));
      }
      return text + "}";
    }
    case ValueKind::Array: {
      std::string text = "[";
      for (DatabaseValue element : store.arrayElements(value)) {
        if (text.size() > 1) text += ", ";
        text += describe(store, element);
      }
      return text + "]";
    }
    case ValueKind::String:
      return "'" + std::string(store.stringText(value)) + "'";
    case ValueKind::Double: {
      char buffer[64];
      // One decimal is enough to keep 1.0 apart from the integer 1, and printf writes the sign of
      // a negative zero, so 0.0 and -0.0 read differently. Doubles that differ only in later
      // decimals would read alike.
      std::snprintf(buffer, sizeof buffer, "%.1f", store.doubleValue(value));
      return buffer;
    }
    // The three unsigned widths print the same digits, so a description cannot tell a uint16 1
    // from a uint32 1; a test that cares must compare kinds or handles.
    case ValueKind::Uint16:
    case ValueKind::Uint32:
    case ValueKind::Uint64:
      return std::to_string(store.unsignedValue(value));
    case ValueKind::Int32:
      return std::to_string(store.int32Value(value));
    case ValueKind::Boolean:
      return store.booleanValue(value) ? "true" : "false";
  }
  // Each case above returns, so control comes here only with a kind that none of them names.
  return "?";
}

// A network of the tree as the tests write it: IPv4 notation inside ::/96, IPv6 elsewhere.
std::string describeNetwork(const Address& address, int prefix) {
  char buffer[INET6_ADDRSTRLEN];
  const bool insideIPv4 = prefix >= 96 && std::all_of(address.begin(), address.begin() + 12,
                                                      [](uint8_t b) { return b == 0; });
  if (insideIPv4) {
    inet_ntop(AF_INET, address.data() + 12, buffer, sizeof buffer);
    return std::string(buffer) + "/" + std::to_string(prefix - 96);
  }
  inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(prefix);
}

// Gives the two records one index, 0 for left and 1 for right, so that walks can loop over the
// sides and a lookup can pass an address bit directly.
TreeRecord recordOf(const NetworkTree& tree, NodeIndex node, int side) {
  return side == 0 ? mmdb::leftRecord(tree, node) : mmdb::rightRecord(tree, node);
}

// Bit 0 is the highest bit of byte 0, matching the order in which the tree branches. Bit 10, for
// example, is in byte 1 under the mask 0x80 >> 2 = 0x20. The index must be below 128.
void setBit(Address& address, int bit, int value) {
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit & 7));
  if (value) {
    address[bit >> 3] |= mask;
  } else {
    address[bit >> 3] &= static_cast<uint8_t>(~mask);
  }
}

// The value is a handle into the tree's store rather than text, so tests can check whether two
// records hold the very same value as well as what it says.
struct Leaf {
  std::string network;
  DatabaseValue value;
};

// Calls `found(address, prefix, value)` for every value record, in address order.
void forEachValueRecord(const NetworkTree& tree,
                        const std::function<void(const Address&, int, DatabaseValue)>& found) {
  // One address buffer serves the whole walk, with the bits of the current path set in it.
  // Callbacks get a reference to it and must copy the address if they keep it, because the next
  // step changes it.
  Address address{};
  // The lambda has to be a std::function with a name so that it can call itself. Visiting side 0
  // before side 1 is what yields address order.
  std::function<void(NodeIndex, int)> visit = [&](NodeIndex node, int depth) {
    for (int side = 0; side < 2; ++side) {
      setBit(address, depth, side);
      const TreeRecord record = recordOf(tree, node, side);
      if (record.kind == RecordKind::Node) visit(record.child, depth + 1);
      if (record.kind == RecordKind::Value) found(address, depth + 1, record.value);
    }
    // Clears the bit on the way back, so that bits below a record's prefix are zero when it is
    // reported. Without this, a walk that had just left 4000::/2 would report the record of
    // 8000::/1 as c000::/1.
    setBit(address, depth, 0);
  };
  visit(kRootNode, 0);
}

// Every value record in address order, with the network it covers.
std::vector<Leaf> valueLeaves(const NetworkTree& tree) {
  std::vector<Leaf> leaves;
  forEachValueRecord(tree, [&](const Address& address, int prefix, DatabaseValue value) {
    leaves.push_back({describeNetwork(address, prefix), value});
  });
  return leaves;
}

// Joins network and value with one blank, the form in which TreeCase::leaves lists its
// expectations, so a whole tree can be compared as one vector.
std::vector<std::string> describeLeaves(const NetworkTree& tree) {
  std::vector<std::string> texts;
  for (const Leaf& leaf : valueLeaves(tree)) {
    texts.push_back(leaf.network + " " + describe(tree.values(), leaf.value));
  }
  return texts;
}

// The value the tree gives an address, or none.
std::string lookup(const NetworkTree& tree, std::string_view addressText, int depth = 128) {
  Address address = treeAddress(addressText);
  // treeAddress() puts IPv4 text in bytes 12 to 15, but an IPv4 tree branches on those bits from
  // its root, so they move to the front, where bit 0 of the walk looks for them.
  if (depth == 32) std::copy(address.begin() + 12, address.end(), address.begin());
  NodeIndex node = kRootNode;
  for (int bit = 0; bit < depth; ++bit) {
    // Extracts one address bit, highest first: bit 9 is read from byte 1 shifted right by 6.
    const TreeRecord record = recordOf(tree, node, (address[bit >> 3] >> (7 - (bit & 7))) & 1);
    if (record.kind == RecordKind::Value) return describe(tree.values(), record.value);
    if (record.kind == RecordKind::Empty) return "none";
    // Only a node record gets this far, since the other two kinds have returned, so the child
    // index is valid.
    node = record.child;
  }
  // Running out of bits means that the record at the last depth was itself a node, though no
  // address bit is left to choose a side by.
  ADD_FAILURE() << "a node below the last depth";
  return "";
}

// Counts by walking the records, independently of nodeCount(). Comparing the two detects nodes
// that were unlinked but are still counted, and nodes that are linked but were never counted.
uint32_t countReachableNodes(const NetworkTree& tree, NodeIndex node = kRootNode) {
  uint32_t count = 1;
  for (int side = 0; side < 2; ++side) {
    const TreeRecord record = recordOf(tree, node, side);
    if (record.kind == RecordKind::Node) count += countReachableNodes(tree, record.child);
  }
  return count;
}

// The shape with every record: (left right) for a node, - for empty, #id for a value.
std::string structure(const NetworkTree& tree, NodeIndex node = kRootNode) {
  std::string text = "(";
  for (int side = 0; side < 2; ++side) {
    const TreeRecord record = recordOf(tree, node, side);
    switch (record.kind) {
      case RecordKind::Empty:
        text += "-";
        break;
      case RecordKind::Value:
        text += "#" + std::to_string(record.value.id);
        break;
      case RecordKind::Node:
        text += structure(tree, record.child);
        break;
    }
    text += side == 0 ? " " : ")";
  }
  return text;
}

// No node below the root has two empty records or two identical values; every value is a map.
void expectInvariants(const NetworkTree& tree, NodeIndex node = kRootNode) {
  const TreeRecord left = mmdb::leftRecord(tree, node);
  const TreeRecord right = mmdb::rightRecord(tree, node);
  // The root is exempt because it has no parent record to fold into: a new tree has two empty
  // records there, and ::/0 leaves the same value in both.
  if (node != kRootNode) {
    EXPECT_FALSE(left.kind == RecordKind::Empty && right.kind == RecordKind::Empty);
    EXPECT_FALSE(left.kind == RecordKind::Value && right.kind == RecordKind::Value &&
                 left.value == right.value);
  }
  for (const TreeRecord& record : {left, right}) {
    if (record.kind == RecordKind::Value) {
      EXPECT_EQ(tree.values().kind(record.value), ValueKind::Map);
    }
    if (record.kind == RecordKind::Node) expectInvariants(tree, record.child);
  }
}

// Each test gets its own store, shared by all trees and values of that test. The trees refer to
// the store, and as a fixture member it outlives the trees that are local to the test body.
class NetworkTreeTest : public ::testing::Test {
 protected:
  // Meant for settings that create() accepts; tests of refused settings call NetworkTree::create()
  // themselves and look at the result. The default settings give an IPv6 tree.
  NetworkTree newTree(const WriterSettings& settings = {}) {
    Result<NetworkTree> tree = NetworkTree::create(settings, store_);
    EXPECT_TRUE(tree.ok()) << tree.message();
    return std::move(tree).value();
  }

  // The store interns values, so parsing the same notation again gives an equal handle while the
  // first value lives. Tests use this to compare a record with a freshly written value.
  DatabaseValue value(std::string_view notation) { return ValueNotation(store_, notation).parse(); }

  // Checks success without ending the test. Tests of insertions that must fail call
  // insertNetwork() directly to inspect the status.
  void insert(NetworkTree& tree, std::string_view network, std::string_view notation) {
    const Status status = tree.insertNetwork(key(network), value(notation));
    EXPECT_TRUE(status.ok()) << network << " " << notation << ": " << status.message();
  }

  ValueStore store_;
};

struct Entry {
  const char* network;
  const char* value;
};

// One row of the table test: the networks in insertion order, and the complete tree they must
// leave.
struct TreeCase {
  const char* name;
  std::vector<Entry> entries;
  std::vector<std::string> leaves;  // "network value", in address order
  uint32_t nodes;
};

std::vector<std::string> slash8SplitAtSlash16(const std::string& slash16Value,
                                              const std::string& otherValue) {
  std::vector<std::string> leaves{"10.0.0.0/16 " + otherValue, "10.1.0.0/16 " + slash16Value};
  for (const char* part : {"10.2.0.0/15", "10.4.0.0/14", "10.8.0.0/13", "10.16.0.0/12",
                           "10.32.0.0/11", "10.64.0.0/10", "10.128.0.0/9"}) {
    leaves.push_back(std::string(part) + " " + otherValue);
  }
  return leaves;
}

// Insertion order is part of each case. With {x: 0.0} on the /8 first, merging -0.0 keeps the old
// value and the /16 folds back to 104 nodes; with -0.0 on the /16 first, the /8 fills only the
// records around it and 112 nodes remain. Names become test names, so they must be unique and made
// of letters, digits or underscores.
const std::vector<TreeCase> kTreeCases = {
    {"OneNetworkIsOneRecord", {{"10.0.0.0/8", "{a: 1}"}}, {"10.0.0.0/8 {a: 1}"}, 104},
    {"NarrowerNetworkAfterMergesIntoTheWider",
     {{"10.0.0.0/8", "{a: 1}"}, {"10.1.0.0/16", "{b: 2}"}},
     slash8SplitAtSlash16("{a: 1, b: 2}", "{a: 1}"),
     112},
    {"WiderNetworkAfterMergesIntoTheNarrower",
     {{"10.1.0.0/16", "{b: 2}"}, {"10.0.0.0/8", "{a: 1}"}},
     slash8SplitAtSlash16("{a: 1, b: 2}", "{a: 1}"),
     112},
    {"NarrowerNetworkAfterOverridesAMember",
     {{"10.0.0.0/8", "{a: 1}"}, {"10.1.0.0/16", "{a: 2}"}},
     slash8SplitAtSlash16("{a: 2}", "{a: 1}"),
     112},
    {"WiderNetworkAfterOverridesAMember",
     {{"10.1.0.0/16", "{a: 2}"}, {"10.0.0.0/8", "{a: 1}"}},
     {"10.0.0.0/8 {a: 1}"},
     104},
    {"NarrowerNetworkWithTheSameRecordChangesNothing",
     {{"10.0.0.0/8", "{a: 1}"}, {"10.1.0.0/16", "{a: 1}"}},
     {"10.0.0.0/8 {a: 1}"},
     104},
    {"NarrowerEmptyMapChangesNothing",
     {{"10.0.0.0/8", "{a: 1}"}, {"10.1.0.0/16", "{}"}},
     {"10.0.0.0/8 {a: 1}"},
     104},
    {"EqualHalvesCollapseIntoTheirParent",
     {{"10.0.0.0/9", "{a: 1}"}, {"10.128.0.0/9", "{a: 1}"}},
     {"10.0.0.0/8 {a: 1}"},
     104},
    {"WiderNetworkAfterMergesIntoEveryRecordBelow",
     {{"10.0.0.0/16", "{a: 1}"}, {"10.1.0.0/16", "{a: 2}"}, {"10.0.0.0/15", "{b: 3}"}},
     {"10.0.0.0/16 {a: 1, b: 3}", "10.1.0.0/16 {a: 2, b: 3}"},
     112},
    {"EmptyTree", {}, {}, 1},
    {"WholeIPv6SpaceLeavesTheRoot", {{"::/0", "{a: 1}"}}, {"::/1 {a: 1}", "8000::/1 {a: 1}"}, 1},
    {"WholeIPv4SpaceIsSlash96", {{"0.0.0.0/0", "{a: 1}"}}, {"0.0.0.0/0 {a: 1}"}, 96},
    {"Slash96AndIPv4SpaceAreOneRecord",
     {{"::/96", "{a: 1}"}, {"0.0.0.0/0", "{b: 2}"}},
     {"0.0.0.0/0 {a: 1, b: 2}"},
     96},
    {"IPv4HostAtTheLastDepth", {{"1.2.3.4/32", "{a: 1}"}}, {"1.2.3.4/32 {a: 1}"}, 128},
    {"IPv6HostAtTheLastDepth", {{"2001:db8::1/128", "{a: 1}"}}, {"2001:db8::1/128 {a: 1}"}, 128},
    {"IPv6LoopbackIsIPv4HostOne",
     {{"::1/128", "{a: 1}"}, {"0.0.0.1/32", "{b: 2}"}},
     {"0.0.0.1/32 {a: 1, b: 2}"},
     128},
    {"IPv4MappedLiesApart",
     {{"::ffff:1.2.3.4/128", "{a: 1}"}, {"1.2.3.4/32", "{b: 2}"}},
     {"1.2.3.4/32 {b: 2}", "::ffff:1.2.3.4/128 {a: 1}"},
     // Both paths share the nodes of depths 0 to 80 and part at bit 80.
     81 + 2 * 47},
    {"SignedZeroMergeKeepsTheExistingValue",
     {{"10.0.0.0/8", "{x: 0.0}"}, {"10.1.0.0/16", "{x: -0.0}"}},
     {"10.0.0.0/8 {x: 0.0}"},
     104},
    {"SignedZeroValuesAreEqualButNotIdentical",
     {{"10.1.0.0/16", "{x: -0.0}"}, {"10.0.0.0/8", "{x: 0.0}"}},
     slash8SplitAtSlash16("{x: -0.0}", "{x: 0.0}"),
     112},
    {"KindsCount",
     {{"10.0.0.0/8", "{n: 1}"}, {"10.1.0.0/16", "{n: 1.0}"}},
     slash8SplitAtSlash16("{n: 1.0}", "{n: 1}"),
     112},
    {"NestedMapsAreReplaced",
     {{"10.0.0.0/8", "{geo: {city: 'Y', country: 'X'}, n: 1}"},
      {"10.0.0.0/8", "{geo: {country: 'Z'}}"}},
     {"10.0.0.0/8 {geo: {country: 'Z'}, n: 1}"},
     104},
    {"ArraysAreReplaced",
     {{"10.0.0.0/8", "{l: [1, 2]}"}, {"10.0.0.0/8", "{l: [3]}"}},
     {"10.0.0.0/8 {l: [3]}"},
     104},
    {"EmptyMapFillsOnlyEmptyRecords",
     {{"10.0.0.0/16", "{a: 1}"}, {"10.0.0.0/15", "{}"}},
     {"10.0.0.0/16 {a: 1}", "10.1.0.0/16 {}"},
     112},
    {"MembersInAnyOrderCollapse",
     {{"10.0.0.0/9", "{b: 2, a: 1}"}, {"10.128.0.0/9", "{a: 1, b: 2}"}},
     {"10.0.0.0/8 {a: 1, b: 2}"},
     104},
    {"MergeResultsOfEitherOrderCollapse",
     {{"10.0.0.0/9", "{a: 1}"},
      {"10.0.0.0/9", "{b: 2}"},
      {"10.128.0.0/9", "{b: 2}"},
      {"10.128.0.0/9", "{a: 1}"}},
     {"10.0.0.0/8 {a: 1, b: 2}"},
     104},
    {"SameNetworkTwiceMerges",
     {{"10.0.0.0/8", "{a: 1, c: 'X'}"}, {"10.0.0.0/8", "{b: 2, a: 3}"}},
     {"10.0.0.0/8 {a: 3, b: 2, c: 'X'}"},
     104},
    {"LargeNetworkMergesEachRecordOnItsOwn",
     {{"10.0.0.0/16", "{a: 1}"},
      {"10.1.0.0/16", "{a: 2}"},
      {"10.2.0.0/16", "{a: 1}"},
      {"10.0.0.0/8", "{b: 3}"}},
     {"10.0.0.0/16 {a: 1, b: 3}", "10.1.0.0/16 {a: 2, b: 3}", "10.2.0.0/16 {a: 1, b: 3}",
      "10.3.0.0/16 {b: 3}", "10.4.0.0/14 {b: 3}", "10.8.0.0/13 {b: 3}", "10.16.0.0/12 {b: 3}",
      "10.32.0.0/11 {b: 3}", "10.64.0.0/10 {b: 3}", "10.128.0.0/9 {b: 3}"},
     // The path to 10.0.0.0/8, six nodes down to 10.0.0.0/14, and the nodes of two /15s.
     104 + 6 + 1 + 2},
    {"PathFoldedOnTheWayBackIsSplitAgain",
     {{"10.0.0.0/9", "{a: 1}"}, {"10.128.0.0/9", "{a: 1}"}, {"10.128.0.0/9", "{b: 2}"}},
     {"10.0.0.0/9 {a: 1}", "10.128.0.0/9 {a: 1, b: 2}"},
     105},
    {"PathCollapsedByTheLastInsertionIsSplitAgain",
     {{"10.1.0.0/16", "{a: 2}"},
      {"10.0.0.0/8", "{a: 1}"},
      {"10.1.2.0/24", "{b: 2}"},
      {"10.1.2.128/25", "{b: 2}"},
      {"10.1.2.0/25", "{a: 3}"}},
     {"10.0.0.0/16 {a: 1}", "10.1.0.0/23 {a: 1}", "10.1.2.0/25 {a: 3, b: 2}",
      "10.1.2.128/25 {a: 1, b: 2}", "10.1.3.0/24 {a: 1}", "10.1.4.0/22 {a: 1}",
      "10.1.8.0/21 {a: 1}", "10.1.16.0/20 {a: 1}", "10.1.32.0/19 {a: 1}", "10.1.64.0/18 {a: 1}",
      "10.1.128.0/17 {a: 1}", "10.2.0.0/15 {a: 1}", "10.4.0.0/14 {a: 1}", "10.8.0.0/13 {a: 1}",
      "10.16.0.0/12 {a: 1}", "10.32.0.0/11 {a: 1}", "10.64.0.0/10 {a: 1}", "10.128.0.0/9 {a: 1}"},
     121},
    {"CoveringNetworkMakesEverythingIdentical",
     {{"10.0.0.0/16", "{a: 1}"}, {"10.1.0.0/16", "{a: 2}"}, {"10.0.0.0/8", "{a: 3}"}},
     {"10.0.0.0/8 {a: 3}"},
     104},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// TreeCase. Failures then show the case's name in place of a raw dump of the parameter.
void PrintTo(const TreeCase& treeCase, std::ostream* out) {
  *out << treeCase.name;
}

class TreeCaseTest : public NetworkTreeTest, public ::testing::WithParamInterface<TreeCase> {};

// Compares the full list of leaves, not samples, so a stray extra record fails as surely as a
// wrong one.
TEST_P(TreeCaseTest, GivesTheRecordsAndNodes) {
  const TreeCase& treeCase = GetParam();
  NetworkTree tree = newTree();
  for (const Entry& entry : treeCase.entries) insert(tree, entry.network, entry.value);
  EXPECT_EQ(describeLeaves(tree), treeCase.leaves);
  EXPECT_EQ(mmdb::nodeCount(tree), treeCase.nodes);
  // The expected number is checked against both the tree's own count and a walk, so the two cannot
  // drift apart unnoticed when paths are split and folded again.
  EXPECT_EQ(countReachableNodes(tree), treeCase.nodes);
  expectInvariants(tree);
}

INSTANTIATE_TEST_SUITE_P(NetworkTree, TreeCaseTest, ::testing::ValuesIn(kTreeCases),
                         [](const ::testing::TestParamInfo<TreeCase>& testParam) {
                           return testParam.param.name;
                         });

// Splitting ::/0 down to ::/96 needs the nodes of depths 0 to 95, hence 96. Every record beside
// that path must keep the wide value unmerged.
TEST_F(NetworkTreeTest, IPv4NetworkUnderWholeIPv6SpaceMergesOnlyAtSlash96) {
  NetworkTree tree = newTree();
  insert(tree, "::/0", "{a: 1}");
  insert(tree, "0.0.0.0/0", "{b: 2}");
  EXPECT_EQ(mmdb::nodeCount(tree), 96u);
  EXPECT_EQ(countReachableNodes(tree), 96u);
  const std::vector<std::string> leaves = describeLeaves(tree);
  ASSERT_EQ(leaves.size(), 97u);  // the record of ::/96 and the other record of each of 96 nodes
  EXPECT_EQ(std::count(leaves.begin(), leaves.end(), "0.0.0.0/0 {a: 1, b: 2}"), 1);
  for (const char* address : {"0.0.0.0", "255.255.255.255", "::", "::1"}) {
    EXPECT_EQ(lookup(tree, address), "{a: 1, b: 2}") << address;
  }
  // ::1:0:0 is the first address after ::/96, differing from it only in bit 95, so it catches a
  // merge applied one level too high. The mapped, Teredo and 6to4 ranges must not receive the IPv4
  // record either.
  for (const char* address : {"::1:0:0", "::ffff:1.2.3.4", "2001::1", "2002::1", "ffff::"}) {
    EXPECT_EQ(lookup(tree, address), "{a: 1}") << address;
  }
  expectInvariants(tree);
}

TEST_F(NetworkTreeTest, EmptyRecordsOfOneInsertionShareTheNewValue) {
  NetworkTree tree = newTree();
  insert(tree, "10.1.0.0/16", "{a: 1}");
  const DatabaseValue newValue = value("{b: 2}");
  ASSERT_TRUE(tree.insertNetwork(key("10.0.0.0/8"), newValue).ok());
  const std::vector<Leaf> leaves = valueLeaves(tree);
  // The /16 itself and its siblings at /9 to /16, as slash8SplitAtSlash16() lists them.
  ASSERT_EQ(leaves.size(), 9u);
  for (const Leaf& leaf : leaves) {
    if (leaf.network != "10.1.0.0/16") {
      // Compares handles, not text: a formerly empty record must hold the caller's value itself.
      // The excluded /16 had a value before, so it holds the merge of both maps.
      EXPECT_EQ(leaf.value, newValue) << leaf.network;
    }
  }
}

TEST_F(NetworkTreeTest, NewTreeHasOnlyTheRootWithTwoEmptyRecords) {
  const NetworkTree tree = newTree();
  EXPECT_EQ(mmdb::nodeCount(tree), 1u);
  EXPECT_EQ(mmdb::leftRecord(tree, kRootNode).kind, RecordKind::Empty);
  EXPECT_EQ(mmdb::rightRecord(tree, kRootNode).kind, RecordKind::Empty);
}

TEST_F(NetworkTreeTest, RecordsReportTheirKindAndContent) {
  NetworkTree tree = newTree();
  // The first address bit chooses the root's side: 8000::/1 is its right record, while ::/2 goes
  // through a node on the left and takes that node's left record.
  insert(tree, "8000::/1", "{a: 1}");
  insert(tree, "::/2", "{b: 2}");
  EXPECT_EQ(mmdb::rightRecord(tree, kRootNode).kind, RecordKind::Value);
  EXPECT_EQ(mmdb::rightRecord(tree, kRootNode).value, value("{a: 1}"));
  const TreeRecord left = mmdb::leftRecord(tree, kRootNode);
  // The child index used below means something only for a node record, so the test must stop here
  // if the kind is wrong.
  ASSERT_EQ(left.kind, RecordKind::Node);
  EXPECT_EQ(mmdb::leftRecord(tree, left.child).value, value("{b: 2}"));
  EXPECT_EQ(mmdb::rightRecord(tree, left.child).kind, RecordKind::Empty);
}

// Networks nested in one another with distinct member names: their merges commute, so the content
// and with it the shape of the tree do not depend on the order of insertion.
TEST_F(NetworkTreeTest, ShapeDoesNotDependOnInsertionOrder) {
  // The fixed seed makes the generated networks repeat from run to run, since the standard fixes
  // the output of mt19937. The order std::shuffle makes of it may still differ between standard
  // libraries.
  std::mt19937 random(20240601);
  std::vector<NetworkKey> networks;
  for (int i = 0; i < 60; ++i) {
    NetworkKey network;
    const bool ipv4 = i % 4 != 0;
    network.length = ipv4 ? 4 : 16;
    // IPv4 prefixes run from 8 to 24 and IPv6 prefixes from 32 to 48. Together with the few
    // choices for the second or fifth byte below, this makes many of the networks overlap.
    network.prefix = static_cast<uint8_t>(ipv4 ? 8 + random() % 17 : 32 + random() % 17);
    if (ipv4) {
      network.address = {10, static_cast<uint8_t>(random() % 4), static_cast<uint8_t>(random()), 0};
    } else {
      network.address = {0x20,
                         0x01,
                         0x0d,
                         0xb8,
                         static_cast<uint8_t>(random() % 4),
                         static_cast<uint8_t>(random())};
    }
    // Clears the bits past the prefix, so that the key is a plain network address. For a /10,
    // clearing starts at bit 10, which is mask 0x20 of byte 1.
    for (int bit = network.prefix; bit < network.length * 8; ++bit) {
      network.address[bit >> 3] &= static_cast<uint8_t>(~(0x80 >> (bit & 7)));
    }
    networks.push_back(network);
  }
  // These two cover the random networks: the /8 holds all the IPv4 ones and ::/0 holds everything,
  // so each round also merges widely at whatever point the shuffle puts them.
  networks.push_back(key("10.0.0.0/8"));
  networks.push_back(key("::/0"));
  std::vector<DatabaseValue> values;
  for (size_t i = 0; i < networks.size(); ++i) {
    // Each network has a member name of its own, m0, m1 and so on. Were a name shared, the later
    // insertion would win and the result would depend on the order.
    values.push_back(value("{m" + std::to_string(i) + ": " + std::to_string(i) + "}"));
  }

  std::vector<size_t> order(networks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::string firstShape;
  // The trees stay, and with them the merged values they hold, so that identical values have equal
  // ids in every round.
  std::vector<NetworkTree> trees;
  for (int round = 0; round < 4; ++round) {
    // The reference is good for this round only, because the next emplace_back() may reallocate
    // the vector and move the trees.
    NetworkTree& tree = trees.emplace_back(newTree());
    for (size_t index : order) {
      ASSERT_TRUE(tree.insertNetwork(networks[index], values[index]).ok());
      // Checked after every insertion, so a miscount is caught at the step that causes it and
      // cannot be evened out by a later collapse.
      ASSERT_EQ(mmdb::nodeCount(tree), countReachableNodes(tree));
    }
    expectInvariants(tree);
    const std::string shape = structure(tree);
    if (round == 0) {
      firstShape = shape;
    } else {
      EXPECT_EQ(shape, firstShape) << "round " << round;
    }
    // Shuffling at the end leaves the first round in index order, with the two covering networks
    // inserted last; its shape is the reference for the shuffled rounds.
    std::shuffle(order.begin(), order.end(), random);
  }
}

// Wide networks over narrower ones leave their merges waiting, composed with one another; pushing
// every merge down at once after each insertion gives the reference. Values with zero doubles,
// which may be equal without being identical, are among them.
TEST_F(NetworkTreeTest, WaitingMergesGiveTheTreeOfMergesAppliedOneByOne) {
  const std::vector<std::string> networks = {
      "10.1.2.3/32",   "10.1.2.0/24",   "10.1.0.0/16",     "10.0.0.0/8",        "0.0.0.0/0",
      "10.1.2.128/25", "10.1.3.0/24",   "10.2.0.0/15",     "11.0.0.0/8",        "::/0",
      "::/96",         "2001:db8::/32", "2001:db8::1/128", "2001:db8:0:1::/64", "::10.1.2.3/128",
      "10.1.2.2/31",
  };
  // Few names and few values, so that merges often override, change nothing or make neighbours
  // identical. The empty map, the two zeros and the nested values each take a different path
  // through the merge rules.
  const std::vector<std::string> records = {
      "{a: 1}",   "{a: 2}",    "{b: 1}",         "{a: 1, b: 2}",        "{}",
      "{c: 0.0}", "{c: -0.0}", "{a: 0.0, b: 1}", "{a: [1], c: {x: 1}}", "{d: 1.0}",
      "{b: 'X'}", "{a: -0.0}",
  };
  std::mt19937 random(99);
  std::vector<NetworkTree> trees;  // kept, so that identical values keep one id in every tree
  // Room for two trees in each of 300 rounds. The reservation also keeps references valid: without
  // it, adding the second tree of a round could move the first while the reference to it is in
  // use.
  trees.reserve(600);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<NetworkKey, DatabaseValue>> entries;
    const size_t count = 2 + random() % 14;
    for (size_t i = 0; i < count; ++i) {
      entries.emplace_back(key(networks[random() % networks.size()]),
                           value(records[random() % records.size()]));
    }
    // Narrow networks first, as the merges that wait need, in most rounds.
    if (round % 4 != 0) {
      std::stable_sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
        return left.first.prefix + (left.first.length == 4 ? 96 : 0) >
               right.first.prefix + (right.first.length == 4 ? 96 : 0);
      });
    }
    NetworkTree& waiting = trees.emplace_back(newTree());
    NetworkTree& applied = trees.emplace_back(newTree());
    for (const auto& [network, record] : entries) {
      ASSERT_TRUE(waiting.insertNetwork(network, record).ok());
      ASSERT_TRUE(applied.insertNetwork(network, record).ok());
      ASSERT_TRUE(applied.applyPendingMerges().ok());
    }
    ASSERT_TRUE(waiting.applyPendingMerges().ok());
    EXPECT_EQ(mmdb::nodeCount(waiting), mmdb::nodeCount(applied)) << "round " << round;
    // Equal strings mean the same shape and the same value ids. That works because both trees use
    // the fixture's store, where identical values have one id.
    EXPECT_EQ(structure(waiting), structure(applied)) << "round " << round;
    expectInvariants(waiting);
  }
}

// Wide networks over thousands of narrower ones leave merges waiting over more records than are
// merged together at a time, nested and composed, with records that become identical so that
// whole subtrees collapse. Each record ends as the members of every network that holds it, in
// insertion order, with no node left collapsible, and the merged maps no record holds are gone.
TEST_F(NetworkTreeTest, WaitingMergesOverManyRecordsGiveEachRecordItsNetworksMembers) {
  // Host counts that end the walk with merges gathered and without, in a tree whose IPv4 networks
  // lie deep under ::/96 and in one of IPv4 alone, where fewer collapses wait behind the last.
  struct Round {
    int hosts;
    int ipVersion;
  };
  for (const Round round : {Round{3000, 6}, Round{3013, 6}, Round{2990, 4}, Round{3021, 4}}) {
    const int hosts = round.hosts;
    SCOPED_TRACE(hosts);
    SCOPED_TRACE(round.ipVersion);
    ValueStore store;  // of this round alone, whose live values the round counts
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < hosts; ++i) {
      entries.emplace_back(
          "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32",
          "{a: " + std::to_string(i % 3) + ", b: " + std::to_string(i % 2) + "}");
      if (i % 4 == 0) {
        entries.emplace_back("10.1." + std::to_string(i / 4 % 256) + ".0/24",
                             "{a: " + std::to_string(i % 5) + "}");
      }
    }
    const std::vector<std::pair<std::string, std::string>> wide = {
        {"10.0.0.0/22", "{c: 1}"}, {"10.0.0.0/21", "{a: 7}"},   {"10.0.0.0/16", "{b: 1}"},
        {"10.1.0.0/17", "{a: 1}"}, {"10.0.0.0/8", "{d: 2}"},    {"10.0.8.0/21", "{c: 2}"},
        {"10.0.4.0/22", "{c: 1}"}, {"10.1.128.0/17", "{e: 3}"}, {"0.0.0.0/0", "{f: 4}"},
    };
    entries.insert(entries.end(), wide.begin(), wide.end());
    std::vector<std::pair<NetworkKey, DatabaseValue>> made;
    for (const auto& [network, record] : entries)
      made.emplace_back(key(network), ValueNotation(store, record).parse());
    // Taken after the caller's values exist and before the tree does. The names and numbers inside
    // merged maps are already among them, so the tree can add only the maps themselves.
    const size_t madeByCaller = mmdb::liveValueCount(store);

    WriterSettings settings;
    settings.ip_version = round.ipVersion;
    Result<NetworkTree> created = NetworkTree::create(settings, store);
    ASSERT_TRUE(created.ok());
    NetworkTree& tree = created.value();
    for (const auto& [network, record] : made)
      ASSERT_TRUE(tree.insertNetwork(network, record).ok());
    // Makes the tree carry out merges that are still waiting, so that the live values counted
    // below are final.
    ASSERT_TRUE(tree.applyPendingMerges().ok());
    expectInvariants(tree);

    // Tells whether an IPv4 network contains a record, judged by the record's first address. In
    // the IPv6 tree the IPv4 bits begin at byte 12 and the bytes before must be zero; in the IPv4
    // tree they begin at byte 0.
    auto holds = [&round](const NetworkKey& network, const Address& address) {
      const int offset = round.ipVersion == 6 ? 12 : 0;
      for (int bit = 0; bit < network.prefix; ++bit) {
        const int byte = offset + bit / 8;
        const int mask = 0x80 >> (bit % 8);
        if ((network.address[bit / 8] & mask) != (address[byte] & mask)) return false;
      }
      return round.ipVersion == 4 || std::all_of(address.begin(), address.begin() + 12,
                                                 [](uint8_t byte) { return byte == 0; });
    };
    std::vector<uint32_t> merged;
    size_t records = 0;
    forEachValueRecord(tree, [&](const Address& address, int prefix, DatabaseValue held) {
      ++records;
      std::map<std::string, uint64_t> expected;
      // The list is walked in insertion order and each member is assigned over any earlier one, a
      // plain model of the rule that the later network wins.
      for (const auto& [network, record] : made) {
        if (!holds(network, address)) continue;
        for (const MapEntry& member : store.mapEntries(record)) {
          expected[std::string(store.stringText(member.key))] = store.unsignedValue(member.value);
        }
      }
      std::map<std::string, uint64_t> actual;
      for (const MapEntry& member : store.mapEntries(held)) {
        actual[std::string(store.stringText(member.key))] = store.unsignedValue(member.value);
      }
      EXPECT_EQ(actual, expected) << describeNetwork(address, prefix);
      // A record may hold a map the caller made, which is already in the baseline count. Only the
      // others are collected as merged maps.
      const bool madeByTree = std::none_of(made.begin(), made.end(),
                                           [&](const auto& entry) { return entry.second == held; });
      if (madeByTree) merged.push_back(held.id);
    });
    // In the smallest round, hosts 2048 to 2989 lie outside the /21 that folds, and their
    // differing a keeps them apart: 942 records. The bound shows that the test still works on many
    // records.
    EXPECT_GT(records, 900u);  // the hosts that no network overrides stay apart
    std::sort(merged.begin(), merged.end());
    // Several records may hold one merged map, which counts once as a live value. A higher live
    // count than this means that a map stayed alive with no record holding it.
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    EXPECT_EQ(mmdb::liveValueCount(store), madeByCaller + merged.size());
  }
}

// The text serves twice: it goes into the expected error message, and its letters and digits
// become the test's name.
struct NonMapCase {
  const char* what;
  std::function<DatabaseValue(ValueStore&)> make;
};

std::string mergeError(const std::string& what) {
  return "cannot merge " + what +
         " into the existing value: the top-level merge works only when both values are maps";
}

void PrintTo(const NonMapCase& nonMapCase, std::ostream* out) {
  *out << nonMapCase.what;
}

class NonMapValueTest : public NetworkTreeTest, public ::testing::WithParamInterface<NonMapCase> {};

TEST_P(NonMapValueTest, FailsBeforeTouchingTheTree) {
  const DatabaseValue newValue = GetParam().make(store_);
  const std::string expected = mergeError(GetParam().what);
  NetworkTree tree = newTree();
  insert(tree, "10.0.0.0/8", "{a: 1}");
  const std::string before = structure(tree);

  // Over empty records only, over a value, and splitting a value.
  for (const char* network : {"192.168.0.0/16", "10.0.0.0/8", "10.1.0.0/16", "::/0"}) {
    const Status status = tree.insertNetwork(key(network), newValue);
    ASSERT_FALSE(status.ok()) << network;
    EXPECT_EQ(status.message(), expected) << network;
    EXPECT_EQ(structure(tree), before) << network;
    EXPECT_EQ(mmdb::nodeCount(tree), 104u) << network;
  }

  // Merging into the empty value is refused as well, so the outcome depends on the kind of the new
  // value and not on what was there before.
  Result<DatabaseValue> merged = topLevelMerge(store_, kEmptyValue, newValue);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.message(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    NetworkTree, NonMapValueTest,
    ::testing::Values(NonMapCase{"a UTF-8 string", [](ValueStore& s) { return s.makeString("X"); }},
                      NonMapCase{"a double", [](ValueStore& s) { return s.makeDouble(1.5); }},
                      NonMapCase{"a uint16", [](ValueStore& s) { return s.makeUint16(1); }},
                      NonMapCase{"a uint32", [](ValueStore& s) { return s.makeUint32(70000); }},
                      NonMapCase{"a uint64", [](ValueStore& s) { return s.makeUint64(1); }},
                      NonMapCase{"an int32", [](ValueStore& s) { return s.makeInt32(-1); }},
                      NonMapCase{"a boolean", [](ValueStore& s) { return s.makeBoolean(false); }},
                      NonMapCase{"an array",
                                 [](ValueStore& s) {
                                   // The span needs an element with an address, hence the named
                                   // local.
                                   const DatabaseValue element = s.makeUint16(1);
                                   return s.makeArray(std::span<const DatabaseValue>(&element, 1));
                                 }},
                      NonMapCase{"no value", [](ValueStore&) { return kEmptyValue; }}),
    [](const ::testing::TestParamInfo<NonMapCase>& testParam) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores in these names, so blanks and
      // hyphens are dropped: "a UTF-8 string" becomes aUTF8string.
      for (char c : std::string_view(testParam.param.what)) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

TEST_F(NetworkTreeTest, TopLevelMergeTakesMembersOfBothWithNewOnesWinning) {
  // The nested map under c shows how deep a merge goes: a new c replaces it whole, so d and e
  // vanish instead of joining f.
  const DatabaseValue existing = value("{a: 1, c: {d: 4, e: 5}, z: 'old'}");
  struct MergeCase {
    const char* newValue;
    const char* result;
  } cases[] = {
      {"{b: 2}", "{a: 1, b: 2, c: {d: 4, e: 5}, z: 'old'}"},
      {"{z: 'new', 0: true}", "{0: true, a: 1, c: {d: 4, e: 5}, z: 'new'}"},
      {"{c: {f: 6}}", "{a: 1, c: {f: 6}, z: 'old'}"},
      {"{a: 1.0}", "{a: 1.0, c: {d: 4, e: 5}, z: 'old'}"},
      {"{}", "{a: 1, c: {d: 4, e: 5}, z: 'old'}"},
  };
  for (const MergeCase& mergeCase : cases) {
    Result<DatabaseValue> merged = topLevelMerge(store_, existing, value(mergeCase.newValue));
    ASSERT_TRUE(merged.ok()) << merged.message();
    EXPECT_EQ(describe(store_, merged.value()), mergeCase.result) << mergeCase.newValue;
  }
  // Results are interned like any other value.
  Result<DatabaseValue> unchanged = topLevelMerge(store_, existing, value("{a: 1, z: 'old'}"));
  ASSERT_TRUE(unchanged.ok());
  // Equal handles, not just equal text: a merge that changes nothing must give back the existing
  // value itself.
  EXPECT_EQ(unchanged.value(), existing);
  Result<DatabaseValue> intoEmpty = topLevelMerge(store_, kEmptyValue, value("{q: 1}"));
  ASSERT_TRUE(intoEmpty.ok());
  EXPECT_EQ(intoEmpty.value(), value("{q: 1}"));
}

// Maps of many members and few, in every mix: the merge skips runs of old members, so each length
// of run must land the new members in the right places.
TEST_F(NetworkTreeTest, TopLevelMergeOfLargeAndSmallMapsMatchesAPlainModel) {
  std::mt19937 random(5);
  for (int trial = 0; trial < 400; ++trial) {
    std::map<std::string, uint16_t> older;
    std::map<std::string, uint16_t> newer;
    const int oldCount = static_cast<int>(random() % 70);
    // Even trials add at most three new members to up to 69 old ones, which leaves long runs of
    // old members between them. Odd trials mix two maps of similar size.
    const int newCount = static_cast<int>(random() % (trial % 2 == 0 ? 4 : 70));
    auto name = [&random] {
      char text[8];
      // A pool of 100 names makes collisions between the two maps frequent, and repeated names
      // within a map just make it smaller than its count.
      std::snprintf(text, sizeof text, "k%u", static_cast<unsigned>(random() % 100));
      return std::string(text);
    };
    // The number records where a member came from, 1 for old and 2 for new, so a wrong winner is
    // visible in the result.
    for (int i = 0; i < oldCount; ++i) older[name()] = 1;
    for (int i = 0; i < newCount; ++i) newer[name()] = 2;
    auto make = [&](const std::map<std::string, uint16_t>& members) {
      std::vector<MapEntry> entries;
      for (const auto& [key, number] : members) {
        entries.push_back({store_.makeString(key), store_.makeUint16(number)});
      }
      return store_.makeMap(entries);
    };
    std::map<std::string, uint16_t> expected = newer;
    expected.insert(older.begin(), older.end());  // keeps the new members where both have one
    Result<DatabaseValue> merged = topLevelMerge(store_, make(older), make(newer));
    ASSERT_TRUE(merged.ok());
    // Compares handles, so the merge must yield the very value that makeMap() gives for the
    // expected members.
    EXPECT_EQ(merged.value(), make(expected)) << "trial " << trial;
  }
}

// A wide network over more records than an insertion merges at once leaves its merge waiting,
// applied later a batch at a time. With more pairs of keys than a batch remembers the order of,
// keys that share long prefixes, and ids that run against the keys' order, every record is still
// the store's map of its members.
TEST_F(NetworkTreeTest, WideMergesOverManyKeysGiveEachRecordTheStoresMap) {
  std::vector<std::string> names;
  // All names share the 18 characters before the number, so comparing two of them has to read to
  // the end. The numbers all have two digits, so text order is number order.
  for (int i = 99; i >= 40; --i) names.push_back("autonomous_system_" + std::to_string(i));
  for (const std::string& name : names) store_.makeString(name);  // ids in reverse order
  std::mt19937 random(17);
  // Draws until enough different names are chosen, so the count must not exceed the 60 names there
  // are, or the loop would never end.
  auto members = [&](size_t count, uint16_t number) {
    std::map<std::string, uint16_t> chosen;
    while (chosen.size() < count) chosen[names[random() % names.size()]] = number;
    return chosen;
  };
  auto make = [&](const std::map<std::string, uint16_t>& chosen) {
    std::vector<MapEntry> entries;
    for (const auto& [name, number] : chosen) {
      entries.push_back({store_.makeString(name), store_.makeUint16(number)});
    }
    return store_.makeMap(entries);
  };
  NetworkTree tree = newTree();
  std::vector<std::map<std::string, uint16_t>> expected;
  // A /19 leaves 13 host bits, and 2 to the 13th is 8192. Every address in the network thus has a
  // record of its own and none is empty.
  constexpr int kHosts = 8192;  // the whole /19 below
  for (int host = 0; host < kHosts; ++host) {
    expected.push_back(members(random() % 6, 1));
    // The largest number, 8191, fits a uint16. Since the wide network has no member called host,
    // the records stay distinct after the merge and none of them collapse.
    expected.back()["host"] = static_cast<uint16_t>(host);  // no two records alike
    const std::string network =
        "10.0." + std::to_string(host / 256) + "." + std::to_string(host % 256) + "/32";
    const Status status = tree.insertNetwork(key(network), make(expected.back()));
    ASSERT_TRUE(status.ok()) << status.message();
  }
  // Wide members carry 60000 and host members 1, so an overridden name can be told from one that
  // was kept.
  const std::map<std::string, uint16_t> wide = members(8, 60000);
  ASSERT_TRUE(tree.insertNetwork(key("10.0.0.0/19"), make(wide)).ok());
  ASSERT_TRUE(tree.applyPendingMerges().ok());
  size_t records = 0;
  forEachValueRecord(tree, [&](const Address& address, int prefix, DatabaseValue held) {
    ++records;
    // A fatal assertion in a lambda leaves only the lambda, so the walk goes on to the next record
    // after a failure here.
    ASSERT_EQ(prefix, 128);
    const size_t host = size_t{address[14]} * 256 + address[15];
    std::map<std::string, uint16_t> merged = wide;
    // std::map::insert() leaves existing keys alone, so the copied wide members win, as those of
    // the later insertion must.
    merged.insert(expected[host].begin(), expected[host].end());
    EXPECT_EQ(held, make(merged)) << "host " << host;
  });
  EXPECT_EQ(records, size_t{kHosts});
}

TEST_F(NetworkTreeTest, ValueBeyondTheSizeLimitFailsTheInsertion) {
  // The string is one byte over the limit. Making it and the map around it succeeds; the error
  // comes only when the map is inserted.
  std::vector<MapEntry> members{
      {store_.makeString("s"), store_.makeString(std::string(kMaxSizeField + 1, 'x'))}};
  const DatabaseValue tooLarge = store_.makeMap(members);
  const std::string expected = "cannot store 16843037 bytes; max size is 16843036";
  // The rows take the failure through three situations: an empty record, a record with a value,
  // and a value that must be split first.
  struct SizeCase {
    const char* existingNetwork;  // or none
    const char* network;
    const char* afterwards;  // what a later insertion over the same path gives
  } cases[] = {{nullptr, "10.0.0.0/8", "{c: 3}"},
               {"10.0.0.0/8", "10.0.0.0/8", "{a: 1, c: 3}"},
               {"10.0.0.0/8", "10.1.0.0/16", "{a: 1, c: 3}"}};
  for (const SizeCase& sizeCase : cases) {
    NetworkTree tree = newTree();
    if (sizeCase.existingNetwork) insert(tree, sizeCase.existingNetwork, "{a: 1}");
    const Status status = tree.insertNetwork(key(sizeCase.network), tooLarge);
    ASSERT_FALSE(status.ok()) << sizeCase.network;
    EXPECT_EQ(status.message(), expected);

    // The run ends here, but the tree must still be safe to use.
    insert(tree, "10.1.2.0/24", "{c: 3}");
    // The member s of the refused map must not show up in the later result, and an earlier {a: 1}
    // must still be there to merge with.
    EXPECT_EQ(lookup(tree, "10.1.2.3"), sizeCase.afterwards);
    // A path begun before the failure must be either linked and counted or gone from both counts.
    EXPECT_EQ(mmdb::nodeCount(tree), countReachableNodes(tree));
  }
}

TEST_F(NetworkTreeTest, CreationRefusesUnsupportedSettings) {
  struct SettingsCase {
    std::function<void(WriterSettings&)> change;
    const char* message;
  } cases[] = {
      {[](WriterSettings& s) { s.ip_version = 5; }, "unsupported IP version 5"},
      {[](WriterSettings& s) { s.ip_version = 0; }, "unsupported IP version 0"},
      {[](WriterSettings& s) { s.record_size = 30; }, "unsupported record size 30"},
      {[](WriterSettings& s) { s.record_size = 0; }, "unsupported record size 0"},
      {[](WriterSettings& s) { s.ipv4_aliases = true; }, "IPv4 aliases are not supported"},
      {[](WriterSettings& s) { s.reserved_networks_blocked = true; },
       "blocking reserved networks is not supported"},
  };
  for (const SettingsCase& settingsCase : cases) {
    WriterSettings settings;
    // Each case starts from default settings and changes one field, so the message can only come
    // from that field.
    settingsCase.change(settings);
    Result<NetworkTree> tree = NetworkTree::create(settings, store_);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.message(), settingsCase.message);
  }
}

TEST_F(NetworkTreeTest, BuildEpochIsGivenOrTakenFromTheClock) {
  WriterSettings settings;
  settings.build_epoch = 1234567890;
  settings.database_type = "Test";
  const NetworkTree given = newTree(settings);
  EXPECT_EQ(given.buildEpoch(), 1234567890);
  EXPECT_EQ(given.settings().database_type, "Test");
  // Compares addresses: the tree works on the caller's store itself and not on a copy.
  EXPECT_EQ(&given.values(), &store_);

  // The clock may tick while the tree is created, so the epoch is bounded by a reading before and
  // one after instead of compared with a single reading.
  const int64_t before = std::time(nullptr);
  const NetworkTree clocked = newTree();
  const int64_t after = std::time(nullptr);
  EXPECT_GE(clocked.buildEpoch(), before);
  EXPECT_LE(clocked.buildEpoch(), after);
}

TEST_F(NetworkTreeTest, IPv4TreeHasDepth32AndRefusesIPv6Networks) {
  WriterSettings settings;
  settings.ip_version = 4;
  NetworkTree tree = newTree(settings);
  insert(tree, "10.0.0.0/8", "{a: 1}");
  insert(tree, "10.1.2.3/32", "{b: 2}");
  // Without the 96 levels above the IPv4 space, the path to a /32 takes the nodes of depths 0 to
  // 31. The /8 lies on that path and adds none.
  EXPECT_EQ(mmdb::nodeCount(tree), 32u);
  EXPECT_EQ(lookup(tree, "10.1.2.3", 32), "{a: 1, b: 2}");
  EXPECT_EQ(lookup(tree, "10.1.2.4", 32), "{a: 1}");
  EXPECT_EQ(lookup(tree, "11.0.0.0", 32), "none");

  // The 16-byte length of the key is what counts: even ::/0, which has no address bits set, is
  // refused.
  const Status status = tree.insertNetwork(key("::/0"), value("{a: 1}"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "cannot insert an IPv6 network into an IPv4 tree");
}

TEST_F(NetworkTreeTest, KeysOutsideTheirAddressLengthAreRefused) {
  NetworkTree tree = newTree();
  NetworkKey longPrefix = key("10.0.0.0/8");
  // 33 would be a fine prefix for a 16-byte key, but it exceeds the 32 bits of this 4-byte one.
  longPrefix.prefix = 33;
  EXPECT_FALSE(tree.insertNetwork(longPrefix, value("{a: 1}")).ok());
  NetworkKey badLength = key("::/0");
  badLength.length = 8;
  EXPECT_FALSE(tree.insertNetwork(badLength, value("{a: 1}")).ok());
  // Only the root is there, so the refused keys built no part of a path.
  EXPECT_EQ(mmdb::nodeCount(tree), 1u);
}

// Networks /0 to /128 around a few random addresses, each network's record {d<prefix>: address
// number}: every insertion replaces the values of every record below it, and the replaced ones must
// go while the tree keeps exactly the values it holds.
TEST_F(NetworkTreeTest, HeavyMergingKeepsOnlyTheValuesTheRecordsHold) {
  constexpr int kAddresses = 12;
  std::mt19937 random(7);
  std::vector<Address> addresses(kAddresses);
  for (Address& address : addresses) {
    for (uint8_t& byte : address) byte = static_cast<uint8_t>(random());
  }
  std::vector<std::vector<DatabaseValue>> records(kAddresses);
  for (int a = 0; a < kAddresses; ++a) {
    for (int prefix = 0; prefix <= 128; ++prefix) {
      records[a].push_back(value("{d" + std::to_string(prefix) + ": " + std::to_string(a) + "}"));
    }
  }
  // The closing brace is left off on purpose, so that the text can be finished in two ways: as it
  // stands without d0, and with d0 put in front once substr(1) has removed the opening brace.
  std::string everyMemberButTheFirst = "{";
  for (int prefix = 1; prefix <= 128; ++prefix) {
    everyMemberButTheFirst += (prefix == 1 ? "d" : ", d") + std::to_string(prefix) + ": 99";
  }
  const DatabaseValue override = value(everyMemberButTheFirst + "}");
  const DatabaseValue everyMember = value("{d0: 98, " + everyMemberButTheFirst.substr(1) + "}");
  // Must come after the last value the caller makes, the two overriding maps included, since every
  // later count is measured against it.
  const size_t madeByCaller = mmdb::liveValueCount(store_);

  struct Record {
    Address address;
    int prefix;
    DatabaseValue value;
  };
  auto valueRecords = [](const NetworkTree& tree) {
    std::vector<Record> found;
    forEachValueRecord(tree, [&](const Address& address, int prefix, DatabaseValue value) {
      found.push_back({address, prefix, value});
    });
    return found;
  };
  // The length of the common prefix of two addresses, from 0 to 128. An address lies in the /k
  // network of another exactly when this is at least k.
  auto sharedBits = [](const Address& left, const Address& right) {
    auto bit = [](const Address& address, int index) {
      return (address[static_cast<size_t>(index) >> 3] >> (7 - (index & 7))) & 1;
    };
    int bits = 0;
    while (bits < 128 && bit(left, bits) == bit(right, bits)) ++bits;
    return bits;
  };

  NetworkTree tree = newTree();
  for (int a = 0; a < kAddresses; ++a) {
    // Going from wide to narrow, the /0 first merges into every record there is, and each later
    // prefix splits or follows the path to this address one level further.
    for (int prefix = 0; prefix <= 128; ++prefix) {
      NetworkKey network;
      network.length = 16;
      network.prefix = static_cast<uint8_t>(prefix);
      network.address = addresses[a];
      for (int bit = prefix; bit < 128; ++bit) setBit(network.address, bit, 0);
      ASSERT_TRUE(tree.insertNetwork(network, records[a][prefix]).ok());
    }
    // Alive: what the caller made, and the merged maps that records hold (their members are
    // the caller's).
    const std::vector<Record> held = valueRecords(tree);
    std::vector<uint32_t> merged;
    for (const Record& record : held) {
      // A record with a single member is still one of the caller's maps, because every map a merge
      // creates here joins members with different d names.
      if (store_.mapEntries(record.value).size() > 1) merged.push_back(record.value.id);
    }
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    ASSERT_EQ(mmdb::liveValueCount(store_), madeByCaller + merged.size()) << "address " << a;

    // Each record holds d<k> of the last address whose /k network contains it.
    for (const Record& record : held) {
      std::vector<int> shared;
      for (int b = 0; b <= a; ++b) shared.push_back(sharedBits(record.address, addresses[b]));
      std::vector<std::pair<std::string, uint64_t>> expected;
      for (int prefix = 0; prefix <= record.prefix; ++prefix) {
        // Searches from the newest address back, since the last insertion of a name wins. For
        // prefix 0 the first try always matches, so d0 is a in every record.
        for (int b = a; b >= 0; --b) {
          if (shared[b] >= prefix) {
            expected.emplace_back("d" + std::to_string(prefix), b);
            break;
          }
        }
      }
      // Sorted as text, so "d10" comes before "d2". The store's entries are compared as they come,
      // which also checks that a map lists its keys in text order.
      std::sort(expected.begin(), expected.end());
      std::vector<std::pair<std::string, uint64_t>> actual;
      for (const MapEntry& member : store_.mapEntries(record.value)) {
        actual.emplace_back(store_.stringText(member.key), store_.unsignedValue(member.value));
      }
      ASSERT_EQ(actual, expected) << describeNetwork(record.address, record.prefix);
    }
  }
  // Overriding every member but d0 leaves one merged map everywhere, and collapsing hands the
  // references of all those records to the root's two.
  ASSERT_TRUE(tree.insertNetwork(key("::/0"), override).ok());
  // Every record now has d0 from the last address, 11, and 99 for the other 128 members, so they
  // are all one value and the tree folds down to its root.
  EXPECT_EQ(mmdb::nodeCount(tree), 1u);
  EXPECT_EQ(mmdb::liveValueCount(store_), madeByCaller + 1);
  EXPECT_EQ(store_.mapEntries(mmdb::leftRecord(tree, kRootNode).value).size(), 129u);
  // Replacing every member replaces that map with the caller's value, and the map goes.
  ASSERT_TRUE(tree.insertNetwork(key("::/0"), everyMember).ok());
  EXPECT_EQ(mmdb::leftRecord(tree, kRootNode).value, everyMember);
  // Back at the baseline: the map that the two root records shared was the last one the tree had
  // made, and no record refers to it any more.
  EXPECT_EQ(mmdb::liveValueCount(store_), madeByCaller);
}

}  // namespace
}  // namespace mmdb
