// The run: read the document member by member (on a thread of its own when there are CPUs for
// it), convert each entry as it arrives, insert the entries that survive repeated names in their
// order, write the database.
#include "mmdb_writer/run.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/cpu_count.h"
#include "mmdb/network_tree.h"
#include "mmdb/parallel_insertion.h"
#include "mmdb_writer/entry_collector.h"
#include "mmdb_writer/inserted_entries.h"
#include "mmdb_writer/member_pipeline.h"
#include "mmdb_writer/parse_network.h"
#include "mmdb_writer/quote.h"

namespace mmdb_writer {
namespace {

mmdb::WriterSettings writerSettings() {
  mmdb::WriterSettings settings;
  settings.build_epoch = 0;
  settings.database_type = "IP Classification";
  settings.description = {{"en", "Tessalune"}};
  settings.ipv4_aliases = false;
  settings.reserved_networks_blocked = false;
  settings.ip_version = 6;
  settings.languages = {};
  settings.record_size = 28;
  settings.metadata_pointers = true;
  return settings;
}

// A JSON kind as Go's encoding/json names it in its type errors.
std::string_view kindName(json::Kind kind) {
  switch (kind) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Boolean:
      return "bool";
    case json::Kind::Number:
      return "number";
    case json::Kind::String:
      return "string";
    case json::Kind::Array:
      return "array";
    case json::Kind::Object:
      return "object";
  }
  return "value";
}

// Below this many entries the insertion is over too soon for other threads to help.
constexpr size_t kFewestEntriesToShare = size_t{1} << 16;

mmdb::Status failForKey(std::string_view format, std::string_view key, mmdb::Status inner) {
  std::string context(format);
  context.append(quote(key));
  return std::move(inner).wrap(context);
}

}  // namespace

mmdb::Status run(json::ByteSource& input, mmdb::OutputStream& output) {
  return run(input, output, common::cpuCount());
}

mmdb::Status run(json::ByteSource& input, mmdb::OutputStream& output, unsigned threads) {
  mmdb::ValueStore values;
  std::optional<mmdb::NetworkTree> tree;
  {
    // The entries are released once they are in the tree, before the data section grows.
    EntryCollector collector(values);
    // On one CPU a second thread would only take turns with this one.
    std::optional<mmdb::Result<json::Kind>> readAside;
    if (threads > 1) readAside = readMembersInParallel(input, collector);
    mmdb::Result<json::Kind> read =
        readAside ? std::move(*readAside) : json::readMembers(input, collector);
    if (!read.ok()) return std::move(read).status().wrap("invalid JSON");
    // null stands for an empty object; any other kind cannot hold the networks.
    if (read.value() != json::Kind::Object && read.value() != json::Kind::Null) {
      return mmdb::Status::failure(mmdb::ErrorCode::kInvalidJSON,
                                   "invalid JSON: cannot store JSON " +
                                       std::string(kindName(read.value())) +
                                       " as the expected object of records");
    }
    collector.finishReading();
    collector.markReplaced();

    mmdb::Result<mmdb::NetworkTree> created = mmdb::NetworkTree::create(writerSettings(), values);
    if (!created.ok()) return std::move(created).status().wrap("creating MMDB");
    tree.emplace(std::move(created).value());

    std::array<char, kMaxNetworkText> scratch;
    // Entries are given back as they go into the tree, a few megabytes at a time, so that the
    // tree grows into their memory.
    constexpr size_t kReleaseEvery = size_t{1} << 17;
    const common::MappedArray<Entry>& entries = collector.entries();
    size_t addresses = 0;  // IPv6 addresses of the entries before this one
    size_t first = 0;      // the first entry not in the tree
    if (threads > 1 && entries.size() >= kFewestEntriesToShare) {
      // The parallel insertion gives the tree of the entries before the first failure, or
      // nothing, and then this loop finds out why from the start.
      InsertedEntries inserted(collector);
      std::optional<mmdb::NetworkTree> built =
          mmdb::insertInParallel(writerSettings(), values, inserted, threads);
      if (built) {
        tree = std::move(built);
        first = inserted.size();
        addresses = inserted.ipv6Addresses();
      }
    }
    for (size_t i = first; i < entries.size(); ++i) {
      if (i % kReleaseEvery == 0 && i != 0) collector.releaseBefore(i, addresses);
      const Entry& entry = entries[i];
      if (entry.length == 16) ++addresses;
      if ((entry.flags & kReplaced) != 0) continue;
      if ((entry.flags & kKeyFailed) != 0) {
        const std::string_view name = collector.name(entry, scratch);
        return failForKey("invalid IP/CIDR ", name, std::move(parseNetwork(name)).status());
      }
      if ((entry.flags & kRecordFailed) != 0) {
        return failForKey("invalid record for ", collector.name(entry, scratch),
                          collector.failure(entry));
      }
      mmdb::Status inserted =
          tree->insertNetwork(collector.key(entry), mmdb::DatabaseValue{entry.value});
      collector.releaseValue(entry);
      if (!inserted.ok()) {
        return failForKey("inserting ", collector.name(entry, scratch), std::move(inserted));
      }
    }
  }
  // Merges left waiting in the tree make their values now, while the store can still find them.
  if (mmdb::Status applied = tree->applyPendingMerges(); !applied.ok()) {
    return std::move(applied).wrap("writing MMDB");
  }
  // No value is made from here on: the write only reads them, beside its own data section.
  values.clearLookupTables();
  return mmdb::writeDatabase(*tree, output, threads).wrap("writing MMDB");
}

}  // namespace mmdb_writer
