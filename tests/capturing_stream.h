// An output stream that keeps every byte written to it in memory, for the tests and fuzz targets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mmdb/database_writer.h"
#include "mmdb/status.h"

namespace test_support {

// Collects every byte written, and how many writes reached it.
class CapturingStream final : public mmdb::OutputStream {
 public:
  mmdb::Status write(std::span<const uint8_t> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    ++writes;
    return mmdb::Status();
  }
  std::vector<uint8_t> data;
  int writes = 0;
};

}  // namespace test_support
