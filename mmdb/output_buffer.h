// A 4096-byte buffer in front of an OutputStream that remembers the stream's first failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "mmdb/output_stream.h"
#include "mmdb/status.h"

namespace mmdb {

// Bytes reach the stream only when a piece does not fit into the free room, and on flush. A piece
// that does not fit goes to the stream whole when the buffer is empty; otherwise it tops up the
// buffer, the full buffer is written, and the rest is handled the same way. Once the stream has
// failed, every later write and flush returns that failure and passes nothing on.
class OutputBuffer {
 public:
  static constexpr size_t kCapacity = 4096;

  explicit OutputBuffer(OutputStream& stream) : stream_(stream) {}
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  Status write(std::span<const uint8_t> piece) {
    // Inline so that the search tree's small node writes cost only a copy.
    if (failure_.ok() && piece.size() <= kCapacity - used_) {
      if (!piece.empty()) std::memcpy(buffer_.data() + used_, piece.data(), piece.size());
      used_ += piece.size();
      return Status();
    }
    return writeOverflowing(piece);
  }

  // Writes `bytes` as a run of small pieces would: the stream receives whole buffers of them, and a
  // buffer that they fill exactly waits for the next byte or the flush. The search tree goes out
  // this way in batches of nodes, with the same writes to the stream as node by node.
  Status writeAsSmallPieces(std::span<const uint8_t> bytes);

  // Writes whatever the buffer holds, if anything.
  Status flush();

 private:
  Status writeOverflowing(std::span<const uint8_t> piece);
  Status passOn(std::span<const uint8_t> bytes);

  OutputStream& stream_;
  size_t used_ = 0;
  Status failure_;
  std::array<uint8_t, kCapacity> buffer_;
};

}  // namespace mmdb
