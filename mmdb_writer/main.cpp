// The program entry: runs the conversion from standard input to standard output.
#include <csignal>
#include <cstdio>
#include <new>
#include <string>

#include "json/json_reader.h"
#include "mmdb/database_writer.h"
#include "mmdb_writer/run.h"

int main() {
  // A reader that has gone away ends the process by SIGPIPE, even if the parent ignored the signal.
  std::signal(SIGPIPE, SIG_DFL);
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
