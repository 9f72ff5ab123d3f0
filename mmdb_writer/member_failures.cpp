// MemberFailures: the failures of the members of open objects, kept one per name until they close.
#include "mmdb_writer/member_failures.h"

#include <utility>

namespace mmdb_writer {

void MemberFailures::add(size_t level, size_t member, ConversionFailure&& failure) {
  const auto [known, added] =
      failureOfName_.try_emplace(nameKey(level, failure.path.back()), failures_.size());
  if (added) {
    failures_.push_back(Waiting{std::move(failure), member});
  } else {
    Waiting& replaced = failures_[known->second];
    replaced.failure = std::move(failure);
    replaced.member = member;
  }
}

size_t MemberFailures::firstOf(size_t firstMember) const {
  size_t first = failures_.size();
  while (first != 0 && failures_[first - 1].member >= firstMember) --first;
  return first;
}

std::optional<ConversionFailure> MemberFailures::takeFirstLeft(
    size_t level, size_t first, std::span<const mmdb::MapEntry> members,
    mmdb::DatabaseValue failedMark) {
  // A later failure of a name takes the place of an earlier one, so the first failure left in
  // member order can stand anywhere among them.
  size_t firstLeft = SIZE_MAX;
  for (size_t i = first; i < failures_.size(); ++i) {
    if (members[failures_[i].member].value == failedMark &&
        (firstLeft == SIZE_MAX || failures_[i].member < failures_[firstLeft].member)) {
      firstLeft = i;
    }
  }
  forgetNames(level, first);
  std::optional<ConversionFailure> taken;
  if (firstLeft != SIZE_MAX) taken = std::move(failures_[firstLeft].failure);
  failures_.resize(first);
  return taken;
}

void MemberFailures::dropFrom(size_t level, size_t first) {
  forgetNames(level, first);
  failures_.resize(first);
}

void MemberFailures::forgetNames(size_t level, size_t first) {
  for (size_t i = first; i < failures_.size(); ++i) {
    failureOfName_.erase(nameKey(level, failures_[i].failure.path.back()));
  }
}

void MemberFailures::clear() {
  failures_.clear();
  failureOfName_.clear();
}

}  // namespace mmdb_writer
