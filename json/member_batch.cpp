// MemberBatch: runs of members copied with the input that holds them, padded after each run.
#include "json/member_batch.h"

#include <functional>

#include "json/byte_scan.h"

namespace json {

void MemberBatch::add(std::span<const Member> members, std::string_view input) {
  // Taken before the append, so it is where this run starts: with 200 bytes already held, a value
  // 10 bytes into `input` gets offset 210. Offsets stay right when a later append moves the
  // buffer; pointers would not.
  const uint64_t base = bytes_.size();
  bytes_.append(input);
  bytes_.append(detail::kPadding, '\0');
  // Whether the bytes lie in the input; decoded names are elsewhere.
  const auto within = [&](const char* bytes) {
    // std::less orders pointers into unrelated buffers, which the built-in < leaves unspecified.
    return !std::less<const char*>()(bytes, input.data()) &&
           std::less<const char*>()(bytes, input.data() + input.size());
  };
  for (const Member& member : members) {
    const std::string_view value = member.value.text();
    Place place{0, member.name.size(), base + static_cast<uint64_t>(value.data() - input.data()),
                value.size()};
    if (!member.name.empty() && within(member.name.data())) {
      place.name = base + static_cast<uint64_t>(member.name.data() - input.data());
    } else {
      // Lands after the run's padding, so the value offsets stay unchanged; an empty name adds no
      // bytes.
      place.name = bytes_.size();
      bytes_.append(member.name);
    }
    places_.push_back(place);
  }
}

void MemberBatch::clear() {
  bytes_.clear();
  places_.clear();
  members_.clear();
}

// Rebuilds every view from the offsets on each call, because add() may have moved the bytes.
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
  static_assert(kBytesPerMember == sizeof(Place) + sizeof(Member));
  // Counts a Member for each place even before members() has built them.
  return bytes_.size() + places_.size() * kBytesPerMember;
}

}  // namespace json
