// Tests of Status and Result: codes and messages through wrap, and a result that is never neither.
#include "mmdb/status.h"

#include <gtest/gtest.h>

#include <string>

namespace mmdb {
namespace {

TEST(StatusTest, WrapPutsContextInFrontAndKeepsTheCode) {
  Status inner = Status::failure(ErrorCode::kWriteFailed, "write out: broken pipe");
  Status outer = std::move(inner).wrap("flushing").wrap("writing MMDB");
  EXPECT_EQ(outer.code(), ErrorCode::kWriteFailed);
  EXPECT_EQ(outer.message(), "writing MMDB: flushing: write out: broken pipe");
  Status success = Status().wrap("writing MMDB");
  EXPECT_TRUE(success.ok());
  EXPECT_EQ(success.message(), "");
}

TEST(ResultTest, HoldsAValueOrAFailure) {
  Result<std::string> value(std::string("text"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "text");
  Result<std::string> failure(Status::failure(ErrorCode::kMergeFailed, "cannot merge"));
  EXPECT_FALSE(failure.ok());
  EXPECT_EQ(failure.code(), ErrorCode::kMergeFailed);
  EXPECT_EQ(std::move(failure).status().message(), "cannot merge");
}

// Made from a success, a result has no value to give: debug builds stop at once, others get a
// failure that says so, never a result that reports neither.
TEST(ResultDeathTest, MadeFromASuccessIsAFailure) {
  EXPECT_DEBUG_DEATH(
      {
        Result<int> result{Status()};
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.code(), ErrorCode::kInternal);
        EXPECT_EQ(result.message(), "internal error: a result without a value");
      },
      "a Result made from a success");
}

}  // namespace
}  // namespace mmdb
