// MemberBatch: members copied with the padding their values need.
#include "json/member_batch.h"

#include "json/byte_scan.h"

namespace json {

void MemberBatch::add(const Member& member) {
  const std::string_view value = member.value.text();
  Place place{bytes_.size(), member.name.size(), 0, value.size()};
  bytes_.append(member.name);
  place.value = bytes_.size();
  bytes_.append(value);
  bytes_.append(detail::kPadding, '\0');
  places_.push_back(place);
}

void MemberBatch::clear() {
  bytes_.clear();
  places_.clear();
  members_.clear();
}

std::span<const Member> MemberBatch::members() {
  members_.clear();
  const char* bytes = bytes_.data();
  for (const Place& place : places_) {
    members_.push_back(Member{std::string_view(bytes + place.name, place.nameSize),
                              Value(bytes + place.value, place.valueSize)});
  }
  return members_;
}

size_t MemberBatch::footprint() const {
  return bytes_.size() + places_.size() * (sizeof(Place) + sizeof(Member));
}

}  // namespace json
