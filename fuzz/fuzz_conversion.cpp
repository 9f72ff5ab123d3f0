// Fuzz target: the whole conversion in process; every success must be a well-formed MMDB file that
// comes back from its dump.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capturing_stream.h"
#include "fuzz/fuzz_support.h"
#include "json/json_reader.h"
#include "mmdb_checker.h"
#include "mmdb_dump/dump.h"
#include "mmdb_writer/run.h"

namespace {

using fuzz_support::fail;

// Whether a failure with this code may leave output behind: those of the write step, which stops
// part way, and only the library writes. Everything before it is checked first, so nothing is
// written yet.
bool mayLeaveOutput(const mmdb_writer::ErrorCode& code) {
  if (code == mmdb_writer::ErrorCode::kInternal || code == json::ErrorCode::kInternal) {
    fail("an internal fault");
  }
  const mmdb_writer::ErrorCode::Origin origin = code.origin();
  const mmdb::ErrorCode* library = std::get_if<mmdb::ErrorCode>(&origin);
  if (library == nullptr) return false;
  switch (*library) {
    case mmdb::ErrorCode::kWriteFailed:    // the stream
    case mmdb::ErrorCode::kValueTooLarge:  // the file's own limits: record capacity, offsets
    case mmdb::ErrorCode::kTooDeep:        // the encoder's depth check
      return true;
    case mmdb::ErrorCode::kOk:
    case mmdb::ErrorCode::kInvalidNetwork:
    case mmdb::ErrorCode::kInvalidRecord:
    case mmdb::ErrorCode::kMergeFailed:
    case mmdb::ErrorCode::kUnsupported:
    case mmdb::ErrorCode::kInvalidMMDB:  // only reading a file makes it
      return false;
    case mmdb::ErrorCode::kInternal:
      fail("an internal fault");
  }
  fail("a failure without a known code");
}

// Whether two files are the same but for the build epoch, which a later run may read a second
// later.
bool sameApartFromEpoch(const std::vector<uint8_t>& left, const std::vector<uint8_t>& right) {
  if (left.size() != right.size()) return false;
  // The epoch is the uint64 of four payload bytes right after its key's 11 bytes and 04 02.
  const std::string_view bytes(reinterpret_cast<const char*>(left.data()), left.size());
  const size_t epoch = bytes.rfind("build_epoch") + 11 + 2;
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i] != right[i] && (i < epoch || i >= epoch + 4)) return false;
  }
  return true;
}

// The file comes back from its dump: mmdb_dump's text, converted again, gives the same bytes but
// for the build epoch, which the second run may read a second later.
void checkRoundTrip(const std::vector<uint8_t>& file) {
  test_support::CapturingStream dumped;
  const mmdb::Status dump = mmdb_dump::dumpNetworks(file, dumped);
  if (!dump.ok()) fail("a written file that does not dump", dump.message());
  const std::string_view text(reinterpret_cast<const char*>(dumped.data.data()),
                              dumped.data.size());
  json::MemorySource input(text);
  test_support::CapturingStream rebuilt;
  const mmdb_writer::Status again = mmdb_writer::run(input, rebuilt);
  if (!again.ok()) fail("a dump that does not convert again", again.message());
  if (!sameApartFromEpoch(rebuilt.data, file)) fail("a dump that rebuilds another file", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::MemorySource input(text);
  test_support::CapturingStream output;
  mmdb_writer::Status status = mmdb_writer::run(input, output, 1);
  // Reading on a thread of its own changes nothing: the same file, or the same failure.
  json::MemorySource again(text);
  test_support::CapturingStream threadedOutput;
  const mmdb_writer::Status threaded = mmdb_writer::run(again, threadedOutput, 3);
  if (threaded.ok() != status.ok() || threaded.message() != status.message()) {
    fail("another outcome on three threads", threaded.message());
  }
  if (status.ok() && !sameApartFromEpoch(threadedOutput.data, output.data)) {
    fail("another file on three threads", text);
  }
  // Entries taken by address where that changes nothing give what document order gives.
  json::MemorySource inOrder(text);
  test_support::CapturingStream inOrderOutput;
  const mmdb_writer::Status documentOrder =
      mmdb_writer::run(inOrder, inOrderOutput, 1, mmdb_writer::InsertionOrder::kDocument);
  if (documentOrder.ok() != status.ok() || documentOrder.message() != status.message()) {
    fail("another outcome in document order", documentOrder.message());
  }
  if (status.ok() && !sameApartFromEpoch(inOrderOutput.data, output.data)) {
    fail("another file in document order", text);
  }
  if (status.ok()) {
    mmdb_checker::Report report = mmdb_checker::check(output.data);
    if (!report.valid()) fail("the written file is not well formed", report.text());
    checkRoundTrip(output.data);
    return 0;
  }
  const std::string& message = status.message();
  if (message.empty()) fail("a failure without a message");
  // Input from memory is never unreadable, and the settings are the program's own.
  if (status.code() == json::ErrorCode::kReadFailed) fail("a read failure from memory", message);
  if (status.code() == mmdb::ErrorCode::kUnsupported) fail("settings refused", message);
  if (!mayLeaveOutput(status.code()) && !output.data.empty()) {
    fail("output before the write step", message);
  }
  return 0;
}
