// Reading on a thread of its own: the members reach the collector in batches, their names parsed
// and their records hashed by the reading thread.
#pragma once

#include <optional>

#include "json/json_reader.h"
#include "mmdb_writer/entry_collector.h"

namespace mmdb_writer {

// Reads `source` as json::readMembers does, on a thread it starts, while this thread adds the
// members to `collector` in document order; returns what readMembers returned once every member
// is added. A few batches of about a megabyte are under way at a time, whatever the reads bring.
// Nothing, before anything is read, when no thread could be started.
std::optional<json::Result<json::Kind>> readMembersInParallel(json::ByteSource& source,
                                                              EntryCollector& collector);

}  // namespace mmdb_writer
