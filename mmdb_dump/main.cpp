// The program entry: arguments, then the dump of one MMDB file (or its metadata) to standard
// output.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error_line.h"
#include "mmdb/database_writer.h"
#include "mmdb_dump/dump.h"
#include "mmdb_dump/input_file.h"

namespace {

// Turns the command line into one dump and its outcome into an exit status: 0 for success, 1 for a
// failure while running, 2 for wrong arguments. main sets up memory and signal handling first,
// then answers --help and --version directly. Otherwise parseArguments picks the mode and the
// path, and dump opens the input, writes to descriptor 1 and reports a failure on standard error.
constexpr int kUsageStatus = 2;

constexpr std::string_view kUsage =
    "Usage: mmdb_dump [--metadata] [FILE | -]\n"
    "\n"
    "Writes the MaxMind DB (MMDB) file FILE, or standard input when FILE is - or\n"
    "missing, to standard output as JSON in the input format of mmdb_writer: one\n"
    "object with a member per network that holds data, in address order. So\n"
    "'mmdb_dump db.mmdb | mmdb_writer' rebuilds a file that mmdb_writer wrote.\n"
    "On failure, one line \"error: ...\" to standard error and exit status 1;\n"
    "exit status 2 for wrong arguments.\n"
    "\n"
    "  --metadata  print the metadata map as JSON instead\n"
    "  --help      print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "See mmdb_dump(1).\n";

constexpr std::string_view kVersion = "mmdb_dump " MMDB_DUMP_VERSION "\n";

// Goes through the same output stream as a dump, so that a failed write of the help or version
// text is reported and gives status 1.
int printText(std::string_view text) {
  mmdb::FileDescriptorStream output(1, "/dev/stdout");
  const mmdb::Status status =
      output.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (status.ok()) return 0;
  common::writeFailureLine(status.message());
  return 1;
}

struct Arguments {
  bool metadata = false;
  std::string path = "-";
};

// The arguments, or nullopt after a message on standard error.
std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  bool havePath = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // After "--" a name that starts with a dash is taken as a file: "-- --metadata" opens a file
    // called "--metadata".
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && argument == "--metadata") {
      arguments.metadata = true;
    } else if (!optionsEnded && argument.size() > 1 && argument.front() == '-') {
      common::writeFailureLine("unknown option " + std::string(argument) +
                               " (see mmdb_dump --help)");
      return std::nullopt;
    } else if (havePath) {
      common::writeFailureLine("more than one input file given (see mmdb_dump --help)");
      return std::nullopt;
    } else {
      arguments.path = argument;
      havePath = true;
    }
  }
  return arguments;
}

// input stays alive to the end of the function because bytes only points into it.
int dump(const Arguments& arguments) {
  auto input = mmdb_dump::InputFile::open(arguments.path);
  if (!input.ok()) {
    common::writeFailureLine(input.message());
    return 1;
  }
  mmdb::FileDescriptorStream output(1, "/dev/stdout");
  const std::span<const uint8_t> bytes = input.value().bytes();
  mmdb::Status status = arguments.metadata ? mmdb_dump::dumpMetadata(bytes, output)
                                           : mmdb_dump::dumpNetworks(bytes, output);
  if (status.ok()) return 0;
  // A write failure concerns the output, so only other errors get the input's name put in front.
  if (status.code() != mmdb::ErrorCode::kWriteFailed) {
    status = std::move(status).wrap(arguments.path == "-" ? "/dev/stdin" : arguments.path);
  }
  common::writeFailureLine(status.message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before anything else, so that a failed operator new anywhere later ends in
  // exitOutOfMemory.
  std::set_new_handler(common::exitOutOfMemory);
  // A reader that has gone away ends the process by SIGPIPE, even if the parent ignored the signal.
  std::signal(SIGPIPE, SIG_DFL);
  // With the signal ignored, a write past the file size limit fails with EFBIG and can be
  // reported, instead of the process being killed.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc == 2 && argv[1] == std::string_view("--help")) return printText(kUsage);
  if (argc == 2 && argv[1] == std::string_view("--version")) return printText(kVersion);
  const std::optional<Arguments> arguments = parseArguments(argc, argv);
  // parseArguments has already written the message, so only the status is left to give.
  if (!arguments) return kUsageStatus;
  // The new handler does not see every case: std::bad_array_new_length, which is also a bad_alloc,
  // is thrown without calling it.
  try {
    return dump(*arguments);
  } catch (const std::bad_alloc&) {
    common::exitOutOfMemory();
  }
}
