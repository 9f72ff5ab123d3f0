// Writing a NetworkTree as a complete MMDB file: search tree, data section and metadata.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "mmdb/network_tree.h"
#include "mmdb/status.h"

namespace mmdb {

// Where the file's bytes go.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of `bytes` or fails with the stream's own error message.
  virtual Status write(std::span<const uint8_t> bytes) = 0;
};

// A file descriptor, such as standard output. Errors read "write <name>: <system reason>".
class FileDescriptorStream final : public OutputStream {
 public:
  FileDescriptorStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status write(std::span<const uint8_t> bytes) override;

 private:
  int fd_;
  std::string name_;
};

// Numbers the nodes, writes the search tree through a 4096-byte buffer, then the separator, the
// data section, the metadata marker and the metadata. Only reads the tree. Up to `threads` threads
// share the work on a large tree (0 and 1 both mean the calling thread alone); the bytes written
// and any failure are the same for every number of threads.
Status writeDatabase(const NetworkTree& tree, OutputStream& output, unsigned threads = 1);

}  // namespace mmdb
