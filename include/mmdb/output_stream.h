// Where a written database's bytes go: the OutputStream interface and a file descriptor stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "mmdb/status.h"

namespace mmdb {

// Where the file's bytes go.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of `bytes` or fails with the stream's own error message.
  virtual Status write(std::span<const uint8_t> bytes) = 0;
};

// A file descriptor, such as standard output. Errors read "write <name>: <system reason>". The
// descriptor is neither owned nor closed.
class FileDescriptorStream final : public OutputStream {
 public:
  FileDescriptorStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status write(std::span<const uint8_t> bytes) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace mmdb
