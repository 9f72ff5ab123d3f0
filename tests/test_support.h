// Test helpers: run the program in process, capture its output, and read it back with libmaxminddb.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capturing_stream.h"
#include "json/document.h"
#include "mmdb_writer/status.h"
#include "test_helpers.h"

namespace test_support {

struct RunOutcome {
  mmdb_writer::Status status;
  std::vector<uint8_t> output;
};

// run() on `json` as standard input; a database it writes is also checked for structural faults
// and for the round trip below.
RunOutcome runOn(std::string_view json);
// The same on `threads` threads rather than the CPUs the process may run on.
RunOutcome runOn(std::string_view json, unsigned threads);

// The text mmdb_dump writes for `file`; a failure to dump fails the test.
std::string dumpOf(std::span<const uint8_t> file);

// Expects that `file`, dumped and rebuilt by run(), comes back byte for byte but for the build
// epoch.
void expectRoundTrip(const std::vector<uint8_t>& file);

// The file with the four bytes of its build epoch set to zero, so that files of different runs
// compare equal when nothing else differs.
std::vector<uint8_t> withoutBuildEpoch(std::vector<uint8_t> file);

// The document of `text`, which must read; its member names must differ, since a document keeps
// one member per name.
json::Document documentOf(std::string_view text);

// A database file opened with libmaxminddb.
class ReaderDatabase {
 public:
  explicit ReaderDatabase(const std::vector<uint8_t>& bytes);
  ~ReaderDatabase();
  ReaderDatabase(const ReaderDatabase&) = delete;
  ReaderDatabase& operator=(const ReaderDatabase&) = delete;

  bool opened() const { return opened_; }
  const std::string& openError() const { return openError_; }
  // The value stored for the address, rendered by renderEntry, or nullopt when there is none.
  std::optional<std::string> lookup(const std::string& address) const;
  // The prefix length of the network the lookup landed in.
  int netmask(const std::string& address) const;
  // The metadata fields libmaxminddb reports.
  uint32_t nodeCount() const;
  uint16_t recordSize() const;
  uint16_t ipVersion() const;
  std::string databaseType() const;
  uint64_t buildEpoch() const;

 private:
  struct Impl;
  Impl* impl_;
  bool opened_ = false;
  std::string openError_;
  std::string path_;
};

// Values render as JSON-like text with a type tag on numbers: u16:1 u32:1 u64:1 i32:-1 d:1.5,
// strings in double quotes, maps {"k":v,...} in file order, arrays [v,...], true/false.

}  // namespace test_support
