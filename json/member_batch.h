// Copies of top-level members, so that they outlive the reader's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "json/json_reader.h"

namespace json {

// Members copied one after another into memory that the batch keeps between uses, so that a
// reader can hand members on while it goes on reading.
class MemberBatch {
 public:
  void add(const Member& member);
  // Forgets the members and keeps the memory.
  void clear();
  // The copies, in the order added; valid until the next add() or clear().
  std::span<const Member> members();
  size_t size() const { return places_.size(); }
  // The bytes the batch holds for its members.
  size_t footprint() const;

 private:
  struct Place {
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
