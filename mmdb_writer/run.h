// One run of the program: JSON on the input, an MMDB file on the output.
#pragma once

#include <cstdint>

#include "json/json_reader.h"
#include "mmdb/database_writer.h"
#include "mmdb_writer/status.h"

namespace mmdb_writer {

// Reads one JSON object of networks and records from `input` and writes the database to `output`.
// Returns the first failure, its context in front; nothing is written before the write step.
// Uses the CPUs the process may run on.
Status run(json::ByteSource& input, mmdb::OutputStream& output);
// The same with `threads` threads at most; the file is the same for every count.
Status run(json::ByteSource& input, mmdb::OutputStream& output, unsigned threads);

// Whether entries may go into the tree by address where that builds the same tree (see
// addressOrder), or must go in document order; the tests compare the two.
enum class InsertionOrder : uint8_t { kByAddressWhereSame, kDocument };
Status run(json::ByteSource& input, mmdb::OutputStream& output, unsigned threads,
           InsertionOrder order);

}  // namespace mmdb_writer
