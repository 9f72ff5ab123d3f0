// One run of the program: JSON on the input, an MMDB file on the output.
#pragma once

#include <cstddef>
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
// Below this many entries the insertion runs on one thread: it is over too soon for others to
// help.
inline constexpr size_t kFewestEntriesToShare = size_t{1} << 16;
// Below this many, the threads share the insertion only where the entries can go as they are
// read (see mmdb::insertInParallel): entries held until it is done, beside the slices' work, would
// raise the peak of memory.
inline constexpr size_t kFewestEntriesToHold = size_t{1} << 20;
// The tests set the least number of entries that the shared insertion holds lower.
Status run(json::ByteSource& input, mmdb::OutputStream& output, unsigned threads,
           InsertionOrder order, size_t fewestEntriesToHold = kFewestEntriesToHold);

}  // namespace mmdb_writer
