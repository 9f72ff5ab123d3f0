// The program entry: --help, --version, or the conversion from standard input to standard output.
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "common/error_line.h"
#include "json/json_reader.h"
#include "mmdb/database_writer.h"
#include "mmdb_writer/run.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: mmdb_writer < input.json > database.mmdb\n"
    "\n"
    "Reads JSON on standard input: one object whose member names are IPv4 or IPv6\n"
    "networks and whose values are the records for them. Writes a MaxMind DB (MMDB)\n"
    "file to standard output; on failure, one line \"error: ...\" to standard error\n"
    "and exit status 1. From a terminal it waits until the JSON has been typed.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Other arguments are ignored when standard input is not a terminal; from a\n"
    "terminal they only print how to call the program (exit status 2).\n"
    "See mmdb_writer(1).\n";

// Arguments at a terminal are most likely an input file name, which would otherwise leave the
// program waiting for typed JSON: it says how to call it, with the first line of the usage text.
int refuseArgumentsAtTerminal() {
  constexpr std::string_view kRefusal =
      "error: the JSON is read from standard input, not from arguments\n";
  constexpr std::string_view kMore = "Run 'mmdb_writer --help' for more.\n";
  const std::string_view usage_line = kUsage.substr(0, kUsage.find('\n') + 1);
  iovec pieces[] = {
      {const_cast<char*>(kRefusal.data()), kRefusal.size()},
      {const_cast<char*>(usage_line.data()), usage_line.size()},
      {const_cast<char*>(kMore.data()), kMore.size()},
  };
  common::writeToStandardError(pieces, 3);
  return 2;
}

constexpr std::string_view kVersion = "mmdb_writer " MMDB_WRITER_VERSION "\n";

// Writes `text` to standard output: exit status 0, or 1 with the failure on standard error.
int printText(std::string_view text) {
  mmdb::FileDescriptorStream output(1, "/dev/stdout");
  const mmdb::Status status =
      output.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (status.ok()) return 0;
  common::writeFailureLine(status.message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // operator new and the mapped arrays call this instead of throwing std::bad_alloc.
  std::set_new_handler(common::exitOutOfMemory);
  // Every thread allocates from the one heap: a heap of its own would reserve 64 MB of address
  // space (twice that while it is aligned), which a run under an address-space limit cannot spare.
  // The threads allocate seldom, so they hardly wait for each other there.
  (void)mallopt(M_ARENA_MAX, 1);
  // A reader that has gone away ends the process by SIGPIPE, even if the parent ignored the signal.
  std::signal(SIGPIPE, SIG_DFL);
  // Past the file size limit a write then fails with EFBIG and is reported as any other failure.
  std::signal(SIGXFSZ, SIG_IGN);
  // Only a lone --help or --version is an option. Other arguments are ignored in a pipeline, as
  // before; at a terminal they are taken as a call that expected to name the input file.
  if (argc == 2 && argv[1] == std::string_view("--help")) return printText(kUsage);
  if (argc == 2 && argv[1] == std::string_view("--version")) return printText(kVersion);
  if (argc > 1 && ::isatty(STDIN_FILENO) == 1) return refuseArgumentsAtTerminal();
  json::FileDescriptorSource input(0, "/dev/stdin");
  mmdb::FileDescriptorStream output(1, "/dev/stdout");
  try {
    const mmdb_writer::Status status = mmdb_writer::run(input, output);
    if (status.ok()) return 0;
    common::writeFailureLine(status.message());
    return 1;
  } catch (const std::bad_alloc&) {
    // Whatever still throws it (std::bad_array_new_length, say) ends the same way.
    common::exitOutOfMemory();
  }
}
