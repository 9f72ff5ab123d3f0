// Failures of object members that wait for their object to close, one per member name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "mmdb/database_value.h"
#include "mmdb/status.h"

namespace mmdb_writer {

// A failure on its way out of a record: the innermost message and the member names on its path,
// innermost first, so that passing it out one level costs one name rather than a longer message.
struct ConversionFailure {
  mmdb::ErrorCode code = mmdb::ErrorCode::kInvalidRecord;
  std::string message;
  std::vector<mmdb::DatabaseValue> path;
  std::optional<int64_t> integerBelowRange;  // when it is that integer literal's failure
};

// The failures of the members of a record's open objects, in member order. Only the innermost open
// object can be taking failures, so those of an object are the ones from its first member on. Only
// the last member of a name counts, so a later failure of a name takes the place of an earlier one:
// an object keeps one failure per name however many fail. Objects are told apart by their level
// (nesting depth), members by their index among the builder's members.
class MemberFailures {
 public:
  // The failure of the member at `member`, the last of its name so far in the object at `level`;
  // the name is the last of the failure's path.
  void add(size_t level, size_t member, ConversionFailure&& failure);

  // The index of the first failure of the object whose members start at `firstMember`, for the
  // calls below.
  size_t firstOf(size_t firstMember) const;

  // Of the failures of the object at `level` from `first` on: the one of the earliest member that
  // still holds `failedMark` in `members` (the members of every open object), if any. Forgets all
  // of them either way.
  std::optional<ConversionFailure> takeFirstLeft(size_t level, size_t first,
                                                 std::span<const mmdb::MapEntry> members,
                                                 mmdb::DatabaseValue failedMark);
  // Forgets the failures of the object at `level` from `first` on.
  void dropFrom(size_t level, size_t first);

  void clear();

 private:
  struct Waiting {
    ConversionFailure failure;
    size_t member;
  };
  static uint64_t nameKey(size_t level, mmdb::DatabaseValue name) {
    return uint64_t{level} << 32 | name.id;
  }
  void forgetNames(size_t level, size_t first);

  std::vector<Waiting> failures_;
  // Where in failures_ the failure of each member name of an open object stands, keyed by the
  // object's level above the name's id.
  std::unordered_map<uint64_t, size_t> failureOfName_;
};

}  // namespace mmdb_writer
