// The IPv6 search tree of a database: insertion of networks with the top-level merge of their
// values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "mmdb/database_value.h"
#include "mmdb/status.h"
#include "mmdb/writer_settings.h"

namespace mmdb {

// A network: 4 (IPv4) or 16 (IPv6) address bytes, most significant first, with every bit after the
// prefix zero, and the prefix length (0-32 or 0-128).
struct NetworkKey {
  std::array<uint8_t, 16> address{};  // only the first `length` bytes are used
  uint8_t length = 4;
  uint8_t prefix = 0;
  friend bool operator==(const NetworkKey&, const NetworkKey&) = default;
};

class NetworkTree {
 public:
  // Fails for an IP version other than 4 or 6, a record size other than 24, 28 or 32, and for
  // settings this writer does not support. Takes the build epoch from the clock when
  // `settings.build_epoch` is 0. The store must outlive the tree. A tree that goes keeps the values
  // its records held in the store, as if permanent: the store is meant to go with its tree or soon
  // after.
  static Result<NetworkTree> create(const WriterSettings& settings, ValueStore& values);

  NetworkTree(NetworkTree&&) noexcept;
  NetworkTree& operator=(NetworkTree&&) noexcept;
  ~NetworkTree();

  // Places the network and gives every address inside it the top-level merge of what it held with
  // `newValue`: the members of both, those of `newValue` winning where both have the same key, or
  // `newValue` itself where the address held nothing. Fails with the merge error when `newValue`
  // is not a map, or with the size error of a value that cannot be encoded. The merged maps the
  // tree makes are its own: they are reclaimed in the store once no part of the tree holds them.
  Status insertNetwork(const NetworkKey& key, DatabaseValue newValue);

  // A network inserted over a region already divided leaves its merge waiting at the top of the
  // subtree it covers, to be pushed down when a narrower network is inserted below or the tree is
  // written. This pushes every waiting merge down now; writeDatabase calls it. Logically const:
  // the content stays the same. Fails only with the tree's "too many distinct values".
  Status applyPendingMerges() const;

  const WriterSettings& settings() const;
  int64_t buildEpoch() const;
  const ValueStore& values() const;

 private:
  // The writer's and the tests' access to the records (mmdb/network_tree_internal.h).
  friend struct NetworkTreeInternals;
  struct Impl;
  explicit NetworkTree(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mmdb
