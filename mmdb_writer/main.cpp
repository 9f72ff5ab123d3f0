// The program entry: runs the conversion from standard input to standard output.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <new>
#include <string>

#include "json/json_reader.h"
#include "mmdb/database_writer.h"
#include "mmdb_writer/run.h"

namespace {

constexpr char kOutOfMemory[] = "error: out of memory\n";

// Writes all of `pieces` to standard error; there is no one left to tell about a failure.
void writeError(iovec* pieces, int count) {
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

// Memory that cannot be had ends the run where it happens: unwinding would need memory for the
// exception, and building a message more still. Nothing buffered for standard output is flushed.
[[noreturn]] void outOfMemory() {
  iovec piece{const_cast<char*>(kOutOfMemory), sizeof kOutOfMemory - 1};
  writeError(&piece, 1);
  ::_exit(1);
}

}  // namespace

int main() {
  // operator new and the mapped arrays call this instead of throwing std::bad_alloc.
  std::set_new_handler(outOfMemory);
  // A reader that has gone away ends the process by SIGPIPE, even if the parent ignored the signal.
  std::signal(SIGPIPE, SIG_DFL);
  // Past the file size limit a write then fails with EFBIG and is reported as any other failure.
  std::signal(SIGXFSZ, SIG_IGN);
  json::FileDescriptorSource input(0, "/dev/stdin");
  mmdb::FileDescriptorStream output(1, "/dev/stdout");
  try {
    const mmdb::Status status = mmdb_writer::run(input, output);
    if (status.ok()) return 0;
    constexpr char kPrefix[] = "error: ";
    iovec pieces[] = {
        {const_cast<char*>(kPrefix), sizeof kPrefix - 1},
        {const_cast<char*>(status.message().data()), status.message().size()},
        {const_cast<char*>("\n"), 1},
    };
    writeError(pieces, 3);
    return 1;
  } catch (const std::bad_alloc&) {
    // Whatever still throws it (std::bad_array_new_length, say) ends the same way.
    outOfMemory();
  }
}
