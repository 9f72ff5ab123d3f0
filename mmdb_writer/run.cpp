// The run: read the document member by member (on a thread of its own when there are CPUs for
// it), convert each entry as it arrives, insert the entries that survive repeated names in their
// order, write the database.
#include "mmdb_writer/run.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/cpu_count.h"
#include "mmdb/network_tree.h"
#include "mmdb/parallel_insertion.h"
#include "mmdb/value_store_internal.h"
#include "mmdb_writer/entry_collector.h"
#include "mmdb_writer/inserted_entries.h"
#include "mmdb_writer/insertion_order.h"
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

Status failForKey(std::string_view format, std::string_view key, Status inner) {
  std::string context(format);
  context.append(quote(key));
  return std::move(inner).wrap(context);
}

// Whether most of the first `count` entries are networks of a few addresses. Each of those makes
// a chain of nodes of its own, which the parallel insertion writes twice, in its range's tree and
// again where it joins the ranges' trees: for them the fresh memory and the copying cost more CPU
// time than sharing the insertion saves, and on two CPUs more wall time too.
bool mostlyHosts(const EntryCollector& collector, size_t count) {
  const common::MappedArray<Entry>& entries = collector.entries();
  constexpr int kHostBits = 3;  // at most 8 addresses
  size_t hosts = 0;
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].length * 8 - entries[i].prefix <= kHostBits) ++hosts;
  }
  return hosts > count / 2;
}

// Below kFewestEntriesToHold the shared insertion is over in a fraction of a second. It takes
// three threads at least: with two, the copying and the slices' fresh memory cost more than the
// second thread saves. And it takes four at most: each further thread's slices add memory beside
// the store and save little time.
constexpr unsigned kFewestThreadsToShareShortly = 3;
constexpr unsigned kMostThreadsToShareShortly = 4;

// Documents with at least one entry in this many out of order are inserted by address.
constexpr size_t kOutOfOrderToSort = 16;

// Entries are given back as they go into the tree, a few megabytes at a time, so that the tree
// grows into their memory.
constexpr size_t kReleaseEvery = size_t{1} << 17;

// A record repeated from far back in the document is seldom in cache by the time its entry is
// inserted, and each insertion reads it at once: its value is fetched this many entries ahead,
// and its members half as many.
constexpr size_t kFetchValuesAhead = 16;

void fetchAhead(const mmdb::ValueStore& values, const common::MappedArray<Entry>& entries,
                size_t index, size_t end) {
  if (index + kFetchValuesAhead < end) {
    mmdb::prefetchValue(values, mmdb::DatabaseValue{entries[index + kFetchValuesAhead].value});
  }
  if (index + kFetchValuesAhead / 2 < end) {
    mmdb::prefetchMembers(values,
                          mmdb::DatabaseValue{entries[index + kFetchValuesAhead / 2].value});
  }
}

// Inserts the first `count` entries in their order but those replaced, and fails with the first
// failure.
Status insertInDocumentOrder(const mmdb::ValueStore& values, EntryCollector& collector,
                             mmdb::NetworkTree& tree, size_t count) {
  const common::MappedArray<Entry>& entries = collector.entries();
  size_t addresses = 0;  // IPv6 addresses of the entries before this one
  for (size_t i = 0; i < count; ++i) {
    if (i % kReleaseEvery == 0 && i != 0) collector.releaseBefore(i, addresses);
    fetchAhead(values, entries, i, count);
    const Entry& entry = entries[i];
    if (entry.length == 16) ++addresses;
    if ((entry.flags & kReplaced) != 0) continue;
    mmdb::Status inserted =
        tree.insertNetwork(collector.key(entry), mmdb::DatabaseValue{entry.value});
    collector.releaseValue(entry);
    if (!inserted.ok()) {
      std::array<char, kMaxNetworkText> scratch;
      return failForKey("inserting ", collector.name(entry, scratch), std::move(inserted));
    }
  }
  return {};
}

// Inserts the entries, arranged in the order `documentIndex` gives their places in the document
// of (see addressOrder), and fails as document order would: with the failure of the earliest
// failing entry in the document. Every entry before that one meets in the tree what it would meet
// in document order, since the networks it shares addresses with came before it in both orders,
// and so it succeeds; that one fails alike. So the insertions go on past a failure, which leaves
// the tree usable, to find it; the later ones that meet what a failure left come after it in the
// document.
Status insertArranged(const mmdb::ValueStore& values, EntryCollector& collector,
                      mmdb::NetworkTree& tree, std::span<const uint32_t> documentIndex) {
  const common::MappedArray<Entry>& entries = collector.entries();
  std::optional<size_t> earliestFailing;  // its index in entries
  mmdb::Status earliestFailure;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i % kReleaseEvery == 0 && i != 0) collector.releaseBefore(i, 0);
    fetchAhead(values, entries, i, entries.size());
    const Entry& entry = entries[i];
    mmdb::Status inserted =
        tree.insertNetwork(collector.key(entry), mmdb::DatabaseValue{entry.value});
    collector.releaseValue(entry);
    if (!inserted.ok() &&
        (!earliestFailing || documentIndex[i] < documentIndex[*earliestFailing])) {
      earliestFailing = i;
      earliestFailure = std::move(inserted);
    }
  }
  if (!earliestFailing) return {};
  // The name of an entry given back is still kept.
  std::array<char, kMaxNetworkText> scratch;
  return failForKey("inserting ", collector.name(entries[*earliestFailing], scratch),
                    std::move(earliestFailure));
}

}  // namespace

Status run(json::ByteSource& input, mmdb::OutputStream& output) {
  return run(input, output, common::cpuCount());
}

Status run(json::ByteSource& input, mmdb::OutputStream& output, unsigned threads) {
  return run(input, output, threads, InsertionOrder::kByAddressWhereSame);
}

Status run(json::ByteSource& input, mmdb::OutputStream& output, unsigned threads,
           InsertionOrder insertionOrder, size_t fewestEntriesToHold) {
  mmdb::ValueStore values;
  std::optional<mmdb::NetworkTree> tree;
  {
    // The entries are released once they are in the tree, before the data section grows.
    EntryCollector collector(values);
    // On one CPU a second thread would only take turns with this one.
    std::optional<json::Result<json::Kind>> readAside;
    if (threads > 1) readAside = readMembersInParallel(input, collector, threads);
    json::Result<json::Kind> read =
        readAside ? std::move(*readAside) : json::readMembers(input, collector);
    if (!read.ok()) return std::move(read).status().wrap("invalid JSON");
    // null stands for an empty object; any other kind cannot hold the networks.
    if (read.value() != json::Kind::Object && read.value() != json::Kind::Null) {
      return Status::failure(json::ErrorCode::kInvalidJSON,
                             "invalid JSON: cannot store JSON " +
                                 std::string(kindName(read.value())) +
                                 " as the expected object of records");
    }
    collector.finishReading();
    // From here on the store makes only the maps of merges, and the write makes nothing: the
    // tables that find the other values go.
    values.clearLookupTablesButMaps();
    collector.markReplaced(threads);

    mmdb::Result<mmdb::NetworkTree> created = mmdb::NetworkTree::create(writerSettings(), values);
    if (!created.ok()) return std::move(created).status().wrap("creating MMDB");
    tree.emplace(std::move(created).value());

    const common::MappedArray<Entry>& entries = collector.entries();
    // Entries after the first whose name or record failed are never inserted.
    const size_t insertable = collector.firstFailed();
    // The entry that failed, kept aside if the entries are arranged.
    std::optional<Entry> failed;
    if (insertable < entries.size()) failed = entries[insertable];
    // A document sorted but for a few places is taken as it is: its insertions already sweep
    // the tree, and the sorting would only cost time and memory.
    const bool byAddress = insertionOrder == InsertionOrder::kByAddressWhereSame &&
                           collector.outOfOrder() != 0 &&
                           collector.outOfOrder() >= insertable / kOutOfOrderToSort;
    std::vector<uint32_t> order;
    if (byAddress) {
      order = addressOrder(collector, insertable);
      collector.arrange(order);
    }
    // The parallel insertion gives the tree of the entries, or nothing with the entries all there,
    // and then the insertion on this thread finds out why.
    bool inserted = false;
    const size_t toInsert = byAddress ? order.size() : insertable;
    const bool holds = toInsert >= fewestEntriesToHold;
    const unsigned sharing = holds ? threads : std::min(threads, kMostThreadsToShareShortly);
    if (threads > 1 && (holds || sharing >= kFewestThreadsToShareShortly) &&
        toInsert >= std::min(kFewestEntriesToShare, fewestEntriesToHold) &&
        !mostlyHosts(collector, toInsert)) {
      InsertedEntries shared(collector, toInsert, !byAddress);
      mmdb::Result<std::optional<mmdb::NetworkTree>> built =
          mmdb::insertInParallel(writerSettings(), values, shared, sharing,
                                 holds ? mmdb::Holding::kAllowed : mmdb::Holding::kNotAllowed);
      if (!built.ok()) return std::move(built).status().wrap("inserting networks");
      if (built.value()) {
        tree = std::move(built).value();
        inserted = true;
      }
    }
    if (!inserted) {
      Status status = byAddress ? insertArranged(values, collector, *tree, order)
                                : insertInDocumentOrder(values, collector, *tree, insertable);
      if (!status.ok()) return status;
    }
    if (failed) {
      std::array<char, kMaxNetworkText> scratch;
      const std::string_view name = collector.name(*failed, scratch);
      if ((failed->flags & kKeyFailed) != 0) {
        return failForKey("invalid IP/CIDR ", name, std::move(parseNetwork(name)).status());
      }
      return failForKey("invalid record for ", name, collector.failure(*failed));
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
