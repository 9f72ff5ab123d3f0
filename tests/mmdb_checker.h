// A structural checker for MMDB files: metadata, search tree and every referenced data value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mmdb_checker {

// Checking stops after this many problems, with a last entry saying so.
inline constexpr size_t kMaxProblems = 64;

// The problems found in a file, in the order they were found; none means the file is well formed.
struct Report {
  std::vector<std::string> problems;
  bool valid() const { return problems.empty(); }
  // All problems, one per line, for test failure messages.
  std::string text() const;
};

// Checks `file` as this writer's output must look:
// - the metadata marker's last occurrence within the final 128 KiB, followed by exactly one map
//   that ends the file and holds exactly the nine standard keys with their types and allowed
//   values, without pointers;
// - node_count nodes in preorder (every node but the root the child of exactly one record of an
//   earlier node, left subtrees before right ones, no deeper than the address has bits), then the
//   16-byte zero separator;
// - every record is a node, empty, or an offset inside the data section where a map decodes
//   completely: only map, array, UTF-8 string, double, uint16/32/64, int32 and boolean, integers
//   in their shortest form, strings valid UTF-8, map keys strings in strictly ascending byte order,
//   pointers in their shortest form and strictly shorter than their target, which is no pointer
//   and lies entirely before the pointer.
// Works on any bytes without recursion, in time and memory bounded by the file's size.
Report check(std::span<const uint8_t> file);

}  // namespace mmdb_checker
