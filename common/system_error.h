// Internal: the system's description of an errno value, as it goes into an error message.
#pragma once

#include <poll.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace common {

// "No such file or directory" as "no such file or directory": messages here are lower case, as Go
// prints them after a context ("read /dev/stdin: is a directory").
inline std::string systemReason(int error) {
  std::string reason = std::generic_category().message(error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

// After a read or write on `fd` failed with errno: 0 when the call should be made again (it was
// interrupted, or the descriptor is in non-blocking mode and is now ready for `events`), else the
// error to report. A descriptor in non-blocking mode (shared with whoever set it so) is waited for
// here, as a blocking one would be in the call itself.
inline int retryOrError(int fd, short events) {
  const int error = errno;
  if (error == EINTR) return 0;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    pollfd ready{fd, events, 0};
    if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) return 0;
    return errno;
  }
  return error;
}

}  // namespace common
