// Writing a NetworkTree as a complete MMDB file: search tree, data section and metadata.
#pragma once

#include "mmdb/network_tree.h"
#include "mmdb/output_stream.h"
#include "mmdb/status.h"

namespace mmdb {

// Numbers the nodes, writes the search tree through a 4096-byte buffer, then the separator, the
// data section, the metadata marker and the metadata. Only reads the tree. Up to `threads` threads
// share the work on a large tree (0 and 1 both mean the calling thread alone); the bytes written
// and any failure are the same for every number of threads.
Status writeDatabase(const NetworkTree& tree, OutputStream& output, unsigned threads = 1);

}  // namespace mmdb
