// Fuzz target: the MMDB checker on any bytes must finish without reading outside them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_support.h"
#include "mmdb_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mmdb_checker::Report report = mmdb_checker::check(std::span<const uint8_t>(data, size));
  if (report.problems.size() > mmdb_checker::kMaxProblems) {
    fuzz_support::fail("more problems than the checker's limit");
  }
  return 0;
}
