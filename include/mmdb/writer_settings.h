// The settings of a search tree and of the MMDB file written from it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mmdb {

// Settings of the tree and of the file written from it.
struct WriterSettings {
  int64_t build_epoch = 0;  // seconds since 1970; 0 takes the clock when the tree is created
  std::string database_type;
  std::vector<std::pair<std::string, std::string>> description;  // language code -> text
  // Both stay false: NetworkTree::create refuses a tree that links IPv6 ranges to the IPv4 part
  // or that blocks reserved networks, which this writer does not build.
  bool ipv4_aliases = false;
  bool reserved_networks_blocked = false;
  int ip_version = 6;
  std::vector<std::string> languages;
  int record_size = 28;
  bool metadata_pointers = true;
};

}  // namespace mmdb
