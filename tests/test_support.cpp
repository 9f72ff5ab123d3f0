// Test helpers: in-process runs and lookups through libmaxminddb.
#include "test_support.h"

#include <maxminddb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "common/cpu_count.h"
#include "json/json_reader.h"
#include "mmdb_checker.h"
#include "mmdb_dump/dump.h"
#include "mmdb_writer/run.h"

namespace test_support {

// Runs the writer in memory and reads its result back through independent paths, so that a test
// can state only the value it cares about. Each successful run is checked for structure, then
// dumped to text and rebuilt, and the two files are compared with their build epochs zeroed.
// ReaderDatabase takes the same bytes through a temporary file, because libmaxminddb opens paths,
// and turns lookups into text that tests can compare. Faults found on the way are recorded as test
// failures, while a failed run is handed back in its status for the test to judge.
RunOutcome runOn(std::string_view json) {
  return runOn(json, common::cpuCount());
}

RunOutcome runOn(std::string_view json, unsigned threads) {
  json::MemorySource input(json);
  CapturingStream output;
  mmdb_writer::Status status = mmdb_writer::run(input, output, threads);
  // Every database a test makes must also be well formed as a whole, whatever the test looks at,
  // and come back from its dump.
  if (status.ok()) {
    mmdb_checker::Report report = mmdb_checker::check(output.data);
    EXPECT_TRUE(report.valid()) << report.text();
    expectRoundTrip(output.data);
  }
  return RunOutcome{std::move(status), std::move(output.data)};
}

// Uses EXPECT rather than ASSERT, since a fatal assertion can only return from a void function.
// After a failure the caller still gets whatever text was written.
std::string dumpOf(std::span<const uint8_t> file) {
  CapturingStream dumped;
  const mmdb::Status status = mmdb_dump::dumpNetworks(file, dumped);
  EXPECT_TRUE(status.ok()) << status.message();
  return std::string(dumped.data.begin(), dumped.data.end());
}

void expectRoundTrip(const std::vector<uint8_t>& file) {
  const std::string dumped = dumpOf(file);
  json::MemorySource input(dumped);
  CapturingStream rebuilt;
  // Calls run() directly: runOn() calls this function after a successful run, so using it here
  // would recurse without end.
  const mmdb_writer::Status status = mmdb_writer::run(input, rebuilt);
  ASSERT_TRUE(status.ok()) << status.message() << "\nrebuilding from the dump:\n" << dumped;
  // Only a mismatch is worth the hexadecimal text of both files.
  if (withoutBuildEpoch(rebuilt.data) != withoutBuildEpoch(file)) {
    ADD_FAILURE() << "the dump rebuilds a different file\ndump:\n"
                  << dumped << "\noriginal: " << hex(withoutBuildEpoch(file))
                  << "\nrebuilt:  " << hex(withoutBuildEpoch(rebuilt.data));
  }
}

std::vector<uint8_t> withoutBuildEpoch(std::vector<uint8_t> file) {
  // The epoch is a uint64 of four bytes (04 02 and the four) right after its key.
  const std::string key = "build_epoch";
  auto at = std::search(file.begin(), file.end(), key.begin(), key.end());
  EXPECT_NE(at, file.end());
  // The zeroed range ends 17 bytes after the start of the key: 11 for the name, 2 of header and 4
  // of value. A shorter tail is returned unchanged, so the fill stays inside the vector.
  if (at == file.end() || file.end() - at < static_cast<long>(key.size()) + 6) return file;
  std::fill(at + static_cast<long>(key.size()) + 2, at + static_cast<long>(key.size()) + 6, 0);
  return file;
}

struct ReaderDatabase::Impl {
  MMDB_s mmdb{};
};

ReaderDatabase::ReaderDatabase(const std::vector<uint8_t>& bytes) : impl_(new Impl) {
  // A writable array, since mkstemp replaces the six X characters in place.
  char name[] = "/tmp/mmdb_writer_test_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) {
    openError_ = "mkstemp failed";
    return;
  }
  // Set only once the file exists; the destructor takes an empty path to mean there is nothing to
  // remove.
  path_ = name;
  size_t done = 0;
  while (done < bytes.size()) {
    // One write may accept fewer bytes than asked, so each pass resumes at the first byte not yet
    // written.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  int status = MMDB_open(path_.c_str(), MMDB_MODE_MMAP, &impl_->mmdb);
  opened_ = status == MMDB_SUCCESS;
  if (!opened_) openError_ = MMDB_strerror(status);
}

ReaderDatabase::~ReaderDatabase() {
  // The mapping is released before its file is removed, and only an open that succeeded has one to
  // release.
  if (opened_) MMDB_close(&impl_->mmdb);
  if (!path_.empty()) std::remove(path_.c_str());
  delete impl_;
}

namespace {

// Renders one value and returns the list node after it.
MMDB_entry_data_list_s* render(MMDB_entry_data_list_s* node, std::ostringstream& out) {
  const MMDB_entry_data_s& data = node->entry_data;
  switch (data.type) {
    case MMDB_DATA_TYPE_MAP: {
      uint32_t count = data.data_size;
      out << '{';
      node = node->next;
      for (uint32_t i = 0; i < count; ++i) {
        if (i) out << ',';
        out << '"' << std::string(node->entry_data.utf8_string, node->entry_data.data_size)
            << "\":";
        // The key is a single node, so its value starts at the next one; the recursive call then
        // returns the following key, or the node after the map.
        node = render(node->next, out);
      }
      out << '}';
      // Already past the last member, so the shared step at the end must not run; an empty map
      // gives {} and the node after it.
      return node;
    }
    case MMDB_DATA_TYPE_ARRAY: {
      uint32_t count = data.data_size;
      out << '[';
      node = node->next;
      for (uint32_t i = 0; i < count; ++i) {
        if (i) out << ',';
        node = render(node, out);
      }
      out << ']';
      return node;
    }
    case MMDB_DATA_TYPE_UTF8_STRING:
      out << '"' << std::string(data.utf8_string, data.data_size) << '"';
      break;
    case MMDB_DATA_TYPE_DOUBLE: {
      char text[64];
      // Seventeen significant digits tell any two different doubles apart, so 0.1 shows as
      // d:0.10000000000000001 while 1.5 stays d:1.5.
      std::snprintf(text, sizeof text, "d:%.17g", data.double_value);
      out << text;
      break;
    }
    case MMDB_DATA_TYPE_UINT16:
      out << "u16:" << data.uint16;
      break;
    case MMDB_DATA_TYPE_UINT32:
      out << "u32:" << data.uint32;
      break;
    case MMDB_DATA_TYPE_UINT64:
      out << "u64:" << data.uint64;
      break;
    case MMDB_DATA_TYPE_INT32:
      out << "i32:" << data.int32;
      break;
    case MMDB_DATA_TYPE_BOOLEAN:
      out << (data.boolean ? "true" : "false");
      break;
    default:
      out << "?type" << data.type;
      break;
  }
  return node->next;
}

}  // namespace

std::optional<std::string> ReaderDatabase::lookup(const std::string& address) const {
  int gaiError = 0;
  int mmdbError = 0;
  MMDB_lookup_result_s result =
      MMDB_lookup_string(&impl_->mmdb, address.c_str(), &gaiError, &mmdbError);
  if (gaiError != 0 || mmdbError != MMDB_SUCCESS) {
    // Errors come back as text, not nullopt, so a test that expects no entry cannot pass because
    // of a failed lookup.
    return "lookup error: " + std::string(MMDB_strerror(mmdbError));
  }
  if (!result.found_entry) return std::nullopt;
  MMDB_entry_data_list_s* list = nullptr;
  int status = MMDB_get_entry_data_list(&result.entry, &list);
  if (status != MMDB_SUCCESS) return "data error: " + std::string(MMDB_strerror(status));
  std::ostringstream out;
  render(list, out);
  // The rendered text holds its own copies, so the list can be freed before it is returned.
  MMDB_free_entry_data_list(list);
  return out.str();
}

int ReaderDatabase::netmask(const std::string& address) const {
  int gaiError = 0;
  int mmdbError = 0;
  MMDB_lookup_result_s result =
      MMDB_lookup_string(&impl_->mmdb, address.c_str(), &gaiError, &mmdbError);
  // The depth counts from the root of the tree, so an IPv4 network in an IPv6 database includes
  // the 96 leading bits: a /24 gives 120.
  return result.netmask;
}

uint32_t ReaderDatabase::nodeCount() const {
  return impl_->mmdb.metadata.node_count;
}
uint16_t ReaderDatabase::recordSize() const {
  return impl_->mmdb.metadata.record_size;
}
uint16_t ReaderDatabase::ipVersion() const {
  return impl_->mmdb.metadata.ip_version;
}
std::string ReaderDatabase::databaseType() const {
  // Requires opened(), since the name is a pointer that is filled in by a successful open.
  return impl_->mmdb.metadata.database_type;
}
uint64_t ReaderDatabase::buildEpoch() const {
  return impl_->mmdb.metadata.build_epoch;
}

json::Document documentOf(std::string_view text) {
  json::MemorySource source(text);
  json::Result<json::Document> result = json::readDocument(source);
  EXPECT_TRUE(result.ok()) << result.message();
  return std::move(result).value();
}

}  // namespace test_support
