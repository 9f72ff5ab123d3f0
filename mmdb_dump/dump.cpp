// The dump: one preorder walk of the search tree, the values' texts reused through a cache.
#include "mmdb_dump/dump.h"

#include <algorithm>
#include <string>
#include <vector>

#include "mmdb/database_reader.h"
#include "mmdb_dump/json_text.h"
#include "mmdb_dump/value_renderer.h"

namespace mmdb_dump {
namespace {

// The cache may use about a quarter of the file's size, within these bounds.
size_t cacheBudget(size_t fileSize) {
  // A 40 MiB file gets a 10 MiB cache; below 4 MiB the lower bound of 1 MiB applies, above 1 GiB
  // the upper bound of 256 MiB.
  return std::clamp<size_t>(fileSize / 4, size_t{1} << 20, size_t{256} << 20);
}

mmdb::Status invalid(std::string message) {
  return mmdb::Status::failure(mmdb::ErrorCode::kInvalidMMDB, std::move(message));
}

// Walks the tree depth first, record 0 before record 1, which is what puts the networks in address
// order. The recursion shares one path buffer, address_, instead of passing copies. layout_ is
// declared before cache_, renderer_, visited_ and addressBits_ because their initialisers read it,
// and members are initialised in the order of declaration.
class TreeDumper {
 public:
  // visited_ takes one bit per node, rounded up to whole words, so 65 nodes need two. With the
  // default limits a file of 1 KiB may grow to 1 GiB + 64 MiB of text.
  TreeDumper(const mmdb::DatabaseReader& reader, mmdb::OutputStream& output, size_t fileSize,
             const DumpLimits& limits)
      : reader_(reader),
        layout_(reader.layout()),
        output_(&output),
        cache_(cacheBudget(fileSize), layout_.data.size()),
        renderer_(layout_.data, &cache_),
        visited_((size_t{layout_.nodeCount} + 63) / 64),
        addressBits_(layout_.ipVersion == 6 ? 128 : 32),
        maxTextBytes_(limits.base + limits.perFileByte * fileSize) {}

  mmdb::Status run() {
    // Must come before the walk, since enterChild compares repeated nodes with ipv4Root_.
    ipv4Root_ = findIPv4Root();
    // No record leads to the root on a sound walk, so it is marked by hand; a record pointing back
    // to node 0 then counts as a repeat.
    markVisited(0);
    output_.text().push_back('{');
    mmdb::Status walked = walk(0, 0);
    if (!walked.ok()) return walked;
    // Without members the result is "{}"; otherwise the closing brace gets a line of its own.
    output_.text().append(members_ == 0 ? "}\n" : "\n}\n");
    return output_.handOn();
  }

 private:
  // The node that IPv4 addresses reach after 96 zero bits in an IPv6 tree; the aliases that some
  // writers place at ::ffff:0:0/96 and elsewhere lead there again. kNone when there is none.
  static constexpr uint32_t kNone = UINT32_MAX;
  // Takes record 0 of each node 96 times. The fixed number of steps ends the loop even if the
  // records form a cycle, so visited_ is not needed here.
  uint32_t findIPv4Root() const {
    if (layout_.ipVersion != 6) return kNone;
    uint32_t node = 0;
    uint32_t records[2];
    for (int depth = 0; depth < 96; ++depth) {
      reader_.readNode(node, records);
      if (records[0] >= layout_.nodeCount) return kNone;
      node = records[0];
    }
    return node;
  }

  // Returns whether this is the first visit. Node 70, for example, is bit 6 of word 1.
  bool markVisited(uint32_t node) {
    uint64_t& word = visited_[node / 64];
    const uint64_t bit = uint64_t{1} << (node % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

  std::string nodeAt(uint32_t node) const {
    return "node " + std::to_string(node) + " at byte " +
           std::to_string(reader_.nodeFileOffset(node));
  }

  // Both records of `node`, which sits `depth` bits below the root; address_ holds its path.
  mmdb::Status walk(uint32_t node, unsigned depth) {
    uint32_t records[2];
    reader_.readNode(node, records);
    for (unsigned side = 0; side < 2; ++side) {
      const uint32_t record = records[side];
      // Sets the bit that this node decides, counted from the most significant: at depth 9 that is
      // mask 0x40 of byte 1. For side 0 it is still clear.
      if (side == 1) address_[depth / 8] |= static_cast<uint8_t>(0x80u >> (depth % 8));
      mmdb::Status status;
      // A record below nodeCount is another node and one above it refers to data. One equal to
      // nodeCount means no data for that network: nothing is written and status stays OK.
      if (record < layout_.nodeCount) {
        status = enterChild(node, record, depth + 1);
      } else if (record > layout_.nodeCount) {
        status = writeNetwork(node, record, depth + 1);
      }
      if (!status.ok()) return status;
    }
    // Clears the bit again, so that the caller finds its own path in address_ and the bits after a
    // later network's prefix are zero, as the network texts require. An error return skips this,
    // but it also ends the whole walk.
    address_[depth / 8] &= static_cast<uint8_t>(~(0x80u >> (depth % 8)));
    return mmdb::Status();
  }

  // Enters each node at most once, so a cycle cannot make the walk endless. A repeated visit to
  // the IPv4 root is an alias and is left out silently, as its networks belong to the first visit;
  // a repeat of another node is an error.
  mmdb::Status enterChild(uint32_t parent, uint32_t child, unsigned depth) {
    if (!markVisited(child)) {
      if (child == ipv4Root_) return mmdb::Status();
      return invalid("search tree reaches node " + std::to_string(child) + " a second time, from " +
                     nodeAt(parent));
    }
    // A node at this depth would have no address bit left to decide, and walk would index past the
    // address. In an IPv4 tree the deepest node allowed is at depth 31, and its records are /32
    // networks.
    if (depth >= addressBits_) {
      return invalid("search tree deeper than " + std::to_string(addressBits_) + " levels at " +
                     nodeAt(parent));
    }
    return walk(child, depth);
  }

  mmdb::Status writeNetwork(uint32_t node, uint32_t record, unsigned prefix) {
    // With 1000 nodes, record 1016 is offset 0 of the data section, while 1001 to 1015 are
    // refused. Testing for less than 16 first keeps the subtraction from wrapping around.
    const uint64_t beyond = uint64_t{record} - layout_.nodeCount;
    if (beyond < 16 || beyond - 16 >= layout_.data.size()) {
      return invalid("record value " + std::to_string(record) + " of " + nodeAt(node) +
                     " points outside the data section");
    }
    const auto offset = static_cast<uint32_t>(beyond - 16);
    std::string& text = output_.text();
    // The separator goes before each member rather than after it, so no comma is left over at the
    // end.
    text.append(members_++ == 0 ? "\n\"" : ",\n\"");
    if (addressBits_ == 128) {
      appendIPv6Network(text, address_, prefix);
    } else {
      appendIPv4Network(text, address_, prefix);
    }
    text.append("\":");
    mmdb::Status rendered = renderer_.render(offset, output_);
    if (!rendered.ok()) return rendered;
    // Counts the text already handed on plus what is still held. The test runs after a member is
    // rendered, so its text is included.
    if (output_.handedOn() + text.size() > maxTextBytes_) {
      return invalid("the text grows past " + std::to_string(maxTextBytes_) +
                     " bytes, far more than the file's size, at the record of " + nodeAt(node) +
                     ": its pointers and records expand it beyond any real database");
    }
    return output_.handOnIfFull();
  }

  // Held by reference, as is the layout taken from it: the reader must outlive the dumper.
  const mmdb::DatabaseReader& reader_;
  const mmdb::DatabaseLayout& layout_;
  TextOutput output_;
  RenderedValueCache cache_;
  ValueRenderer renderer_;
  std::vector<uint64_t> visited_;
  const unsigned addressBits_;
  const uint64_t maxTextBytes_;
  uint32_t ipv4Root_ = kNone;
  // The path from the root to the current record, most significant bit first; an IPv4 tree uses
  // the first 4 bytes.
  uint8_t address_[16] = {};
  uint64_t members_ = 0;
};

}  // namespace

mmdb::Status dumpNetworks(std::span<const uint8_t> file, mmdb::OutputStream& output,
                          const DumpLimits& limits) {
  mmdb::Result<mmdb::DatabaseReader> reader = mmdb::DatabaseReader::open(file);
  if (!reader.ok()) return std::move(reader).status();
  TreeDumper dumper(reader.value(), output, file.size(), limits);
  return dumper.run();
}

// Renders straight from the metadata bytes and without a cache, as only one value is written. The
// search tree is not walked.
mmdb::Status dumpMetadata(std::span<const uint8_t> file, mmdb::OutputStream& output) {
  mmdb::Result<mmdb::DatabaseReader> reader = mmdb::DatabaseReader::open(file);
  if (!reader.ok()) return std::move(reader).status();
  const mmdb::DatabaseLayout& layout = reader.value().layout();
  ValueRenderer renderer(layout.metadata);
  TextOutput text(&output);
  mmdb::Status rendered = renderer.render(layout.metadataMapOffset, text);
  if (!rendered.ok()) return std::move(rendered).wrap("reading metadata");
  text.text().push_back('\n');
  return text.handOn();
}

}  // namespace mmdb_dump
