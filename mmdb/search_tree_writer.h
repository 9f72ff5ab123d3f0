// Writing the search tree's nodes in preorder, on one thread or several, each record's value
// entered into the data section in order of first reference.
#pragma once

#include <cstdint>
#include <functional>

#include "mmdb/network_tree.h"
#include "mmdb/output_buffer.h"
#include "mmdb/section_encoder.h"
#include "mmdb/status.h"

namespace mmdb {

class OutputStream;

// How the write of the search tree shares its work. The bytes are the same for any split.
struct TreeSplit {
  unsigned threads = 1;  // 0 and 1 both mean the calling thread alone
  // Each thread beyond the first needs this many nodes of the tree, or fewer threads are used.
  uint32_t nodesPerThread = uint32_t{1} << 16;
  // Nodes passed on to the output together, and packed together by one thread.
  uint32_t batchNodes = 8192;
};

// Called once, with the node count, after the data section holds the values of the records (up
// to a failing one, or as far as the records can address) and before the first byte of the tree
// goes out, so that what else allocates can be done while a failure still leaves the output
// empty. Its failure ends the write.
using BeforeFirstByte = std::function<Status(uint64_t nodeCount)>;

// Writes every node of `tree` in preorder, left before right, through `output`, and returns the
// number of nodes. Node records hold their child's preorder number, empty records the node count,
// value records the node count plus 16 plus the value's offset in `data`, a section encoder with
// pointers, which takes the values in order of first reference. After a failure at a node,
// exactly the nodes before it have been written. Fails for a record size other than 24, 28 or 32.
Result<uint64_t> writeSearchTree(const NetworkTree& tree, const TreeSplit& split,
                                 OutputBuffer& output, SectionEncoder& data,
                                 const BeforeFirstByte& beforeFirstByte);

// writeDatabase (mmdb/database_writer.h) with the split given in full.
Status writeDatabase(const NetworkTree& tree, OutputStream& output, const TreeSplit& split);

}  // namespace mmdb
