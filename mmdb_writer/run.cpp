// The run: read the document, convert and insert every entry, write the database.
#include "mmdb_writer/run.h"

#include <optional>
#include <string>
#include <utility>

#include "mmdb/network_tree.h"
#include "mmdb_writer/parse_network.h"
#include "mmdb_writer/quote.h"
#include "mmdb_writer/record_conversion.h"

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

mmdb::Status failForKey(std::string_view format, std::string_view key, mmdb::Status inner) {
  std::string context(format);
  context.append(quote(key));
  return std::move(inner).wrap(context);
}

}  // namespace

mmdb::Status run(json::ByteSource& input, mmdb::OutputStream& output) {
  mmdb::ValueStore values;
  std::optional<mmdb::NetworkTree> tree;
  {
    // The document is released once every entry is in the tree, before the data section grows.
    json::ReadResult read = json::readDocument(input);
    if (!read.document) return mmdb::Status::failure("invalid JSON: " + read.error);
    const json::Document& document = *read.document;

    mmdb::Result<mmdb::NetworkTree> created = mmdb::NetworkTree::create(writerSettings(), values);
    if (!created.ok()) return std::move(created).status().wrap("creating MMDB");
    tree.emplace(std::move(created).value());

    RecordConverter converter(values);
    // Records are announced this many entries ahead: the memory their conversion reads is mostly
    // far apart, and waiting for it one record at a time would dominate the loop.
    constexpr size_t kLookahead = 8;
    const size_t count = document.memberCount();
    for (size_t i = 0; i < count && i < kLookahead; ++i)
      converter.prefetch(document.member(i).value);
    for (size_t i = 0; i < count; ++i) {
      if (i + kLookahead < count) converter.prefetch(document.member(i + kLookahead).value);
      json::Member entry = document.member(i);
      mmdb::Result<mmdb::NetworkKey> key = parseNetwork(entry.name);
      if (!key.ok()) return failForKey("invalid IP/CIDR ", entry.name, std::move(key).status());
      mmdb::Result<mmdb::DatabaseValue> record = converter.toMMDBValue(entry.value);
      if (!record.ok()) {
        return failForKey("invalid record for ", entry.name, std::move(record).status());
      }
      mmdb::Status inserted = tree->insertNetwork(key.value(), record.value());
      if (!inserted.ok()) return failForKey("inserting ", entry.name, std::move(inserted));
    }
  }
  return mmdb::writeDatabase(*tree, output).wrap("writing MMDB");
}

}  // namespace mmdb_writer
