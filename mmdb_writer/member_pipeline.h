// Reading on a thread of its own: the members reach the collector in batches, their names parsed
// and their records hashed by preparing threads (or by the reading thread when there is no CPU
// for them), which also look the records up among those converted before.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "json/json_reader.h"
#include "mmdb_writer/entry_collector.h"

namespace mmdb_writer {

// Reads `source` as json::readMembers does, on a thread it starts, while this thread adds the
// members to `collector` in document order; returns what readMembers returned once every member
// is added. Of `threads` (at least 2) the others prepare batches; a few batches of about a
// megabyte are under way at a time, whatever the reads bring and however many threads there are.
// Nothing, before anything is read, when no reading thread could be started.
// `beforePreparing`, for tests, is called on a preparing thread with the number of the batch (in
// document order, from 0) that it is about to prepare, and may hold it back.
std::optional<json::Result<json::Kind>> readMembersInParallel(
    json::ByteSource& source, EntryCollector& collector, unsigned threads,
    const std::function<void(size_t)>& beforePreparing = {});

}  // namespace mmdb_writer
