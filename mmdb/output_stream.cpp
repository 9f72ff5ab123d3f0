// Writing to a file descriptor: whole requests, retried across interruptions and full pipes.
#include "mmdb/output_stream.h"

#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"

namespace mmdb {

Status FileDescriptorStream::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      const int error = common::retryOrError(fd_, POLLOUT);
      if (error == 0) continue;
      return Status::failure(ErrorCode::kWriteFailed,
                             "write " + name_ + ": " + common::systemReason(error));
    }
    // A write that accepts nothing for a non-empty request would otherwise loop for ever.
    if (written == 0)
      return Status::failure(ErrorCode::kWriteFailed,
                             "write " + name_ + ": " + common::systemReason(EIO));
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return Status();
}

}  // namespace mmdb
