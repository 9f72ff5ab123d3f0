// Fuzz target: the whole conversion in process; every success must be a well-formed MMDB file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capturing_stream.h"
#include "fuzz/fuzz_support.h"
#include "json/json_reader.h"
#include "mmdb_checker.h"
#include "mmdb_writer/run.h"

namespace {

using fuzz_support::fail;

// Whether a failure with this code may leave output behind: those of the write step, which stops
// part way. Everything before it is checked first, so nothing is written yet.
bool mayLeaveOutput(mmdb::ErrorCode code) {
  switch (code) {
    case mmdb::ErrorCode::kWriteFailed:    // the stream
    case mmdb::ErrorCode::kValueTooLarge:  // the file's own limits: record capacity, offsets
    case mmdb::ErrorCode::kTooDeep:        // the encoder's depth check
      return true;
    case mmdb::ErrorCode::kOk:
    case mmdb::ErrorCode::kReadFailed:
    case mmdb::ErrorCode::kInvalidJSON:
    case mmdb::ErrorCode::kInvalidNetwork:
    case mmdb::ErrorCode::kInvalidRecord:
    case mmdb::ErrorCode::kMergeFailed:
    case mmdb::ErrorCode::kUnsupported:
    case mmdb::ErrorCode::kInvalidMMDB:  // only reading a file makes it
      return false;
  }
  fail("a failure without a known code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json::MemorySource input(std::string_view(reinterpret_cast<const char*>(data), size));
  test_support::CapturingStream output;
  mmdb::Status status = mmdb_writer::run(input, output);
  if (status.ok()) {
    mmdb_checker::Report report = mmdb_checker::check(output.data);
    if (!report.valid()) fail("the written file is not well formed", report.text());
    return 0;
  }
  const std::string& message = status.message();
  if (message.empty()) fail("a failure without a message");
  // Input from memory is never unreadable, and the settings are the program's own.
  if (status.code() == mmdb::ErrorCode::kReadFailed) fail("a read failure from memory", message);
  if (status.code() == mmdb::ErrorCode::kUnsupported) fail("settings refused", message);
  if (!mayLeaveOutput(status.code()) && !output.data.empty()) {
    fail("output before the write step", message);
  }
  return 0;
}
