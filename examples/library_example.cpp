// Builds a small MMDB file with the mmdb_writer library: values, overlapping networks, a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mmdb/database_value.h"
#include "mmdb/database_writer.h"
#include "mmdb/network_tree.h"
#include "mmdb/output_stream.h"
#include "mmdb/status.h"

namespace {

// Makes a map from (name, value) pairs; the store sorts the keys.
mmdb::DatabaseValue makeRecord(
    mmdb::ValueStore& values,
    const std::vector<std::pair<std::string, mmdb::DatabaseValue>>& members) {
  std::vector<mmdb::MapEntry> entries;
  entries.reserve(members.size());
  for (const auto& [name, value] : members) entries.push_back({values.makeString(name), value});
  return values.makeMap(entries);
}

mmdb::Status buildDatabase(const char* path) {
  // Every value lives in the store; identical values share one id and one encoding in the file.
  mmdb::ValueStore values;

  mmdb::WriterSettings settings;
  settings.database_type = "Example Networks";
  settings.description = {{"en", "Networks of the library example"}};
  settings.build_epoch = 1700000000;  // fixed, so that the file is the same on every run
  mmdb::Result<mmdb::NetworkTree> created = mmdb::NetworkTree::create(settings, values);
  if (!created.ok()) return std::move(created).status().wrap("creating MMDB");
  mmdb::NetworkTree tree = std::move(created).value();

  // 10.0.0.0/8: an IPv4 key of 4 address bytes.
  mmdb::NetworkKey corporate;
  corporate.length = 4;
  corporate.address = {10, 0, 0, 0};
  corporate.prefix = 8;
  mmdb::DatabaseValue tags[] = {values.makeString("private"), values.makeString("corporate")};
  mmdb::Status status = tree.insertNetwork(
      corporate, makeRecord(values, {{"network_owner", values.makeString("Example Corp")},
                                     {"tags", values.makeArray(tags)}}));
  if (!status.ok()) return std::move(status).wrap("inserting 10.0.0.0/8");

  // 10.1.0.0/16 merges over it: its addresses get both records' members, this one's winning.
  mmdb::NetworkKey lab;
  lab.length = 4;
  lab.address = {10, 1, 0, 0};
  lab.prefix = 16;
  status = tree.insertNetwork(lab, makeRecord(values, {{"network_owner", values.makeString("Lab")},
                                                       {"floor", values.makeUint16(3)},
                                                       {"is_lab", values.makeBoolean(true)}}));
  if (!status.ok()) return std::move(status).wrap("inserting 10.1.0.0/16");

  // 2001:db8::/32: an IPv6 key of 16 address bytes.
  mmdb::NetworkKey documentation;
  documentation.length = 16;
  documentation.address = {0x20, 0x01, 0x0d, 0xb8};
  documentation.prefix = 32;
  status = tree.insertNetwork(
      documentation,
      makeRecord(values, {{"autonomous_system_number", values.makeUint32(4200000000)},
                          {"latitude", values.makeDouble(52.52)},
                          {"offset", values.makeInt32(-32400)}}));
  if (!status.ok()) return std::move(status).wrap("inserting 2001:db8::/32");

  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return mmdb::Status::failure(mmdb::ErrorCode::kWriteFailed,
                                 std::string("open ") + path + ": " + std::strerror(errno));
  }
  mmdb::FileDescriptorStream output(fd, path);
  status = mmdb::writeDatabase(tree, output).wrap("writing MMDB");
  if (::close(fd) != 0 && status.ok()) {
    status = mmdb::Status::failure(mmdb::ErrorCode::kWriteFailed,
                                   std::string("close ") + path + ": " + std::strerror(errno));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.mmdb\n", argv[0]);
    return 2;
  }
  mmdb::Status status = buildDatabase(argv[1]);
  if (!status.ok()) {
    std::fprintf(stderr, "error: %s\n", status.message().c_str());
    return 1;
  }
  return 0;
}
