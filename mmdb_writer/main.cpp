// The program entry: --help, --version, or the conversion from standard input to standard output.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <string_view>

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
    "Any other arguments are ignored. See mmdb_writer(1).\n";

constexpr std::string_view kVersion = "mmdb_writer " MMDB_WRITER_VERSION "\n";

// Writes `text` to standard output: exit status 0, or 1 with the failure on standard error.
int printText(std::string_view text) {
  mmdb::FileDescriptorStream output(1, "/dev/stdout");
  const mmdb::Status status =
      output.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (status.ok()) return 0;
  const std::string line = "error: " + status.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that has gone away ends the process by SIGPIPE, even if the parent ignored the signal.
  std::signal(SIGPIPE, SIG_DFL);
  // Only a lone --help or --version is an option; any other arguments are ignored, as before.
  if (argc == 2 && argv[1] == std::string_view("--help")) return printText(kUsage);
  if (argc == 2 && argv[1] == std::string_view("--version")) return printText(kVersion);
  json::FileDescriptorSource input(0, "/dev/stdin");
  mmdb::FileDescriptorStream output(1, "/dev/stdout");
  std::string message;
  try {
    mmdb::Status status = mmdb_writer::run(input, output);
    if (status.ok()) return 0;
    message = status.message();
  } catch (const std::bad_alloc&) {
    // The one failure that does not travel as a value: memory for the input, the values or the
    // tree could not be had.
    message = "out of memory";
  }
  std::string line = "error: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}
