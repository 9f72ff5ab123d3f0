// Tests of Status and Result: codes and messages through wrap, a result that is never neither, and
// failures that pass from one code type to another, as from the library up through the program.
#include "mmdb/status.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include "json/status.h"
#include "mmdb_writer/status.h"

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
// failure that says so, never a result that reports neither. The same for every code type.
TEST(ResultDeathTest, MadeFromASuccessIsAFailure) {
  EXPECT_DEBUG_DEATH(
      {
        Result<int> result{Status()};
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.code(), ErrorCode::kInternal);
        EXPECT_EQ(result.message(), "internal error: a result without a value");
      },
      "a Result made from a success");
  EXPECT_DEBUG_DEATH(
      {
        mmdb_writer::Result<int> result{mmdb_writer::Status()};
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.code(), mmdb_writer::ErrorCode::kInternal);
        EXPECT_EQ(result.message(), "internal error: a result without a value");
      },
      "a Result made from a success");
}

// A failure of the library or of the JSON reader reaches the program's status as it was: the same
// message and code, the code still telling which side failed; a success stays one success.
TEST(ProgramStatusTest, TakesTheFailuresOfTheReaderAndTheLibraryAsTheyAre) {
  const mmdb_writer::Status library =
      Status::failure(ErrorCode::kWriteFailed, "write out: broken pipe").wrap("writing MMDB");
  EXPECT_EQ(library.message(), "writing MMDB: write out: broken pipe");
  EXPECT_EQ(library.code(), ErrorCode::kWriteFailed);
  EXPECT_EQ(std::get<ErrorCode>(library.code().origin()), ErrorCode::kWriteFailed);

  const mmdb_writer::Status reader = json::Status::failure(json::ErrorCode::kReadFailed, "read in");
  EXPECT_EQ(reader.code(), json::ErrorCode::kReadFailed);
  EXPECT_EQ(reader.message(), "read in");

  // Codes of the same number from different sides are different codes.
  EXPECT_NE(mmdb_writer::ErrorCode(ErrorCode::kInvalidNetwork),
            mmdb_writer::ErrorCode(mmdb_writer::ErrorCode::kInvalidNetwork));
  EXPECT_NE(mmdb_writer::ErrorCode(json::ErrorCode::kReadFailed),
            mmdb_writer::ErrorCode(ErrorCode::kInvalidNetwork));

  for (const mmdb_writer::Status& success :
       {mmdb_writer::Status(Status()), mmdb_writer::Status(json::Status())}) {
    EXPECT_TRUE(success.ok());
    EXPECT_EQ(success.code(), mmdb_writer::ErrorCode::kOk);
  }
  EXPECT_EQ(mmdb_writer::ErrorCode(ErrorCode::kOk), mmdb_writer::ErrorCode::kOk);

  // The other way round, or between the reader and the library, nothing converts.
  static_assert(!std::is_convertible_v<mmdb_writer::Status, Status>);
  static_assert(!std::is_convertible_v<json::Status, Status>);
  static_assert(!std::is_convertible_v<Status, json::Status>);
}

}  // namespace
}  // namespace mmdb
