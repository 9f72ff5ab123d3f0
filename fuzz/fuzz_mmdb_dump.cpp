// Fuzz target: mmdb_dump on any bytes ends with its text or one message, never outside the bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "capturing_stream.h"
#include "fuzz/fuzz_support.h"
#include "mmdb_dump/dump.h"

// Runs the networks dump and then the metadata dump over the same bytes, each into a stream of its
// own so that one dump's output cannot count as the other's. A successful dump must have produced
// UTF-8 text that ends in a newline. A failed one must carry the invalid-file code and a message
// in one of the known forms, and whatever it wrote before failing is not examined.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  for (const bool metadata : {false, true}) {
    test_support::CapturingStream output;
    const mmdb::Status status =
        metadata ? mmdb_dump::dumpMetadata(file, output) : mmdb_dump::dumpNetworks(file, output);
    if (status.ok()) {
      const std::string_view text(reinterpret_cast<const char*>(output.data.data()),
                                  output.data.size());
      if (text.empty() || text.back() != '\n') {
        fuzz_support::fail("a dump that does not end its last line", text);
      }
      if (!fuzz_support::validUTF8(text)) fuzz_support::fail("a dump that is not UTF-8", text);
      continue;
    }
    if (status.code() != mmdb::ErrorCode::kInvalidMMDB) {
      fuzz_support::fail("a failure of another kind than an invalid file", status.message());
    }
    // The byte position may stand anywhere in the message, while the other three forms must begin
    // it.
    if (status.message().find(" at byte ") == std::string::npos &&
        !fuzz_support::startsWith(status.message(), "metadata ") &&
        !fuzz_support::startsWith(status.message(), "no metadata") &&
        !fuzz_support::startsWith(status.message(), "search tree of")) {
      fuzz_support::fail("a failure that does not say where", status.message());
    }
  }
  return 0;
}
