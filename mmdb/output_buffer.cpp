// The slow paths of the output buffer: passing bytes on to the stream.
#include "mmdb/output_buffer.h"

#include <algorithm>

#include "mmdb/output_stream.h"

namespace mmdb {

// Hands buffered bytes to the stream, with each stream write going through passOn, which keeps a
// failure in failure_. The entry points test failure_ first, so nothing reaches the stream after a
// failed write. used_ is reset before the buffer is passed on, so bytes whose write fails are
// dropped and not sent again.
Status OutputBuffer::flush() {
  if (!failure_.ok()) return failure_;
  if (used_ == 0) return Status();
  const size_t held = used_;
  used_ = 0;
  return passOn(std::span<const uint8_t>(buffer_.data(), held));
}

Status OutputBuffer::writeOverflowing(std::span<const uint8_t> piece) {
  if (!failure_.ok()) return failure_;
  while (piece.size() > kCapacity - used_) {
    // With 4000 bytes held, a 5000-byte piece first gives 96 to fill the buffer; the other 4904
    // then go to the stream in one write.
    if (used_ == 0) return passOn(piece);
    const size_t room = kCapacity - used_;
    if (room != 0) std::memcpy(buffer_.data() + used_, piece.data(), room);
    piece = piece.subspan(room);
    used_ = 0;
    Status status = passOn(buffer_);
    if (!status.ok()) return status;
  }
  if (!piece.empty()) std::memcpy(buffer_.data() + used_, piece.data(), piece.size());
  used_ += piece.size();
  return Status();
}

Status OutputBuffer::writeAsSmallPieces(std::span<const uint8_t> bytes) {
  if (!failure_.ok()) return failure_;
  while (!bytes.empty()) {
    if (used_ == kCapacity) {
      used_ = 0;
      Status status = passOn(buffer_);
      if (!status.ok()) return status;
    }
    const size_t taken = std::min(bytes.size(), kCapacity - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), taken);
    used_ += taken;
    bytes = bytes.subspan(taken);
  }
  return Status();
}

Status OutputBuffer::passOn(std::span<const uint8_t> bytes) {
  Status status = stream_.write(bytes);
  if (!status.ok()) failure_ = status;
  return status;
}

}  // namespace mmdb
