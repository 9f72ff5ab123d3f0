// Builds on the installed mmdb/status.h alone: the library's failures, and failures with codes of
// the consumer's own that take the library's as they are.
#include "mmdb/status.h"

#include <cstdio>
#include <string>

namespace {

// The consumer's own codes, or a library code passed up.
struct ConsumerCode {
  enum Own : unsigned char { kOk, kNoInput, kInternal, kLibrary };
  ConsumerCode(Own code) : own(code) {}  // NOLINT(google-explicit-constructor)
  ConsumerCode(mmdb::ErrorCode code)     // NOLINT(google-explicit-constructor)
      : own(code == mmdb::ErrorCode::kOk ? kOk : kLibrary), library(code) {}
  bool operator==(const ConsumerCode&) const = default;
  Own own;
  mmdb::ErrorCode library = mmdb::ErrorCode::kOk;
};
using ConsumerStatus = mmdb::BasicStatus<ConsumerCode>;

mmdb::Result<int> libraryStep(bool fails) {
  if (fails) return mmdb::Status::failure(mmdb::ErrorCode::kWriteFailed, "write out: broken pipe");
  return 7;
}

mmdb::BasicResult<int, ConsumerCode> consumerStep(bool hasInput, bool libraryFails) {
  if (!hasInput) return ConsumerStatus::failure(ConsumerCode::kNoInput, "no input");
  mmdb::Result<int> step = libraryStep(libraryFails);
  if (!step.ok()) return ConsumerStatus(std::move(step).status().wrap("writing"));
  return step.value();
}

}  // namespace

int main() {
  const mmdb::BasicResult<int, ConsumerCode> value = consumerStep(true, false);
  const mmdb::BasicResult<int, ConsumerCode> own = consumerStep(false, false);
  const mmdb::BasicResult<int, ConsumerCode> passed = consumerStep(true, true);
  const bool good = value.ok() && value.value() == 7 && !own.ok() &&
                    own.code() == ConsumerCode::kNoInput && !passed.ok() &&
                    passed.code() == mmdb::ErrorCode::kWriteFailed &&
                    passed.message() == "writing: write out: broken pipe" && ConsumerStatus().ok();
  if (!good) std::fputs("status_consumer: unexpected failures\n", stderr);
  return good ? 0 : 1;
}
