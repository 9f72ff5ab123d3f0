// Fuzz target: the whole conversion in process; every success must be a well-formed MMDB file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capturing_stream.h"
#include "fuzz/fuzz_support.h"
#include "json/json_reader.h"
#include "mmdb_checker.h"
#include "mmdb_writer/run.h"

namespace {

using fuzz_support::fail;
using fuzz_support::startsWith;

// The contexts that run() puts in front of a failure; only the write step may leave output.
constexpr std::string_view kFailuresBeforeWriting[] = {
    "invalid JSON: ", "creating MMDB: ", "invalid IP/CIDR \"", "invalid record for \"",
    "inserting \""};
constexpr std::string_view kWriteFailure = "writing MMDB: ";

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
  if (startsWith(message, kWriteFailure)) {
    if (message.size() == kWriteFailure.size()) fail("an empty write failure", message);
    return 0;
  }
  bool known = false;
  for (std::string_view context : kFailuresBeforeWriting) {
    if (startsWith(message, context) && message.size() > context.size()) known = true;
  }
  if (!known) fail("a failure without one of the run's contexts", message);
  if (!output.data.empty()) fail("output before the write step", message);
  return 0;
}
