// Writes a two-network database to the file named on the command line, with the installed library.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "mmdb/database_value.h"
#include "mmdb/database_writer.h"
#include "mmdb/network_tree.h"
#include "mmdb/output_stream.h"

// The exit status is 2 for a wrong argument count, 1 for a failure of the library or of open, and
// 0 once the database is written.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  mmdb::ValueStore values;
  mmdb::WriterSettings settings;
  settings.database_type = "Consumer";
  mmdb::Result<mmdb::NetworkTree> tree = mmdb::NetworkTree::create(settings, values);
  if (!tree.ok()) return 1;

  mmdb::MapEntry outer[] = {{values.makeString("name"), values.makeString("documentation")},
                            {values.makeString("size"), values.makeUint16(24)}};
  mmdb::NetworkKey network;  // 192.0.2.0/24
  network.address = {192, 0, 2, 0};
  network.prefix = 24;
  // The status is kept instead of returned at once: later steps run only while it is ok, so the
  // first failure is the one reported.
  mmdb::Status status = tree.value().insertNetwork(network, values.makeMap(outer));

  mmdb::MapEntry inner[] = {{values.makeString("size"), values.makeUint16(32)}};
  mmdb::NetworkKey host;  // 192.0.2.1/32, merged over the /24
  host.address = {192, 0, 2, 1};
  host.prefix = 32;
  if (status.ok()) status = tree.value().insertNetwork(host, values.makeMap(inner));

  int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  mmdb::FileDescriptorStream output(fd, argv[1]);
  // A failed insertion skips the write, but control still passes through the close below before
  // the status decides the exit code, so the descriptor is released on both paths.
  if (status.ok()) status = mmdb::writeDatabase(tree.value(), output);
  ::close(fd);
  if (!status.ok()) {
    std::fprintf(stderr, "error: %s\n", status.message().c_str());
    return 1;
  }
  return 0;
}
