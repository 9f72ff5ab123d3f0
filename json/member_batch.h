// Copies of top-level members, so that they outlive the reader's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "json/json_reader.h"

namespace json {

// Runs of members copied, each with the part of the input that holds it, into memory that the
// batch keeps between uses, so that a reader can hand members on while it goes on reading.
class MemberBatch {
 public:
  // Adds `members`, all of whose values lie in `input` as MemberSink::members gives it: the
  // input is copied whole, and only the names outside it one by one.
  void add(std::span<const Member> members, std::string_view input);
  // Forgets the members and keeps the memory.
  void clear();
  // The copies, in the order added; valid until the next add() or clear().
  std::span<const Member> members();
  size_t size() const { return places_.size(); }
  // The bytes the batch holds for its members: their bytes and this much for each.
  size_t footprint() const;
  static constexpr size_t kBytesPerMember = 4 * sizeof(uint64_t) + sizeof(Member);

 private:
  struct Place {  // kBytesPerMember counts one of these
    uint64_t name;
    uint64_t nameSize;
    uint64_t value;
    uint64_t valueSize;
  };
  std::string bytes_;  // each name, then its value followed by the padding a Value needs
  std::vector<Place> places_;
  std::vector<Member> members_;
};

}  // namespace json
