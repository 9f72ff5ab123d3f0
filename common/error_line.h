// The programs' last words on standard error: the failure line and the out-of-memory exit.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

namespace common {

// Writes all of `pieces` to standard error; there is no one left to tell about a failure.
inline void writeToStandardError(iovec* pieces, int count) {
  while (count > 0) {
    ssize_t written = ::writev(STDERR_FILENO, pieces, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    while (count > 0 && static_cast<size_t>(written) >= pieces->iov_len) {
      written -= static_cast<ssize_t>(pieces->iov_len);
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
      pieces->iov_len -= static_cast<size_t>(written);
    }
  }
}

// The failure line "error: <message>", written without building it in memory first.
inline void writeFailureLine(std::string_view message) {
  constexpr char kPrefix[] = "error: ";
  iovec pieces[] = {
      {const_cast<char*>(kPrefix), sizeof kPrefix - 1},
      {const_cast<char*>(message.data()), message.size()},
      {const_cast<char*>("\n"), 1},
  };
  writeToStandardError(pieces, 3);
}

// Memory that cannot be had ends the process where it happens: unwinding would need memory for the
// exception, and building a message more still. Nothing buffered for standard output is flushed.
// Threads that run out at once say it once: the first ends the process, the others wait for that.
[[noreturn]] inline void exitOutOfMemory() {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  constexpr char kOutOfMemory[] = "error: out of memory\n";
  iovec piece{const_cast<char*>(kOutOfMemory), sizeof kOutOfMemory - 1};
  writeToStandardError(&piece, 1);
  ::_exit(1);
}

}  // namespace common
