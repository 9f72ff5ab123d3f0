// The program entry: runs the conversion from standard input to standard output.
#include <csignal>
#include <cstdio>
#include <string>

#include "json/json_reader.h"
#include "mmdb/database_writer.h"
#include "mmdb_writer/run.h"

int main() {
  // A reader that has gone away ends the process by SIGPIPE, even if the parent ignored the signal.
  std::signal(SIGPIPE, SIG_DFL);
  json::FileDescriptorSource input(0, "/dev/stdin");
  mmdb::FileDescriptorStream output(1, "/dev/stdout");
  mmdb::Status status = mmdb_writer::run(input, output);
  if (status.ok()) return 0;
  std::string line = "error: " + status.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}
