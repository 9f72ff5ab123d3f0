// One run of the program: JSON on the input, an MMDB file on the output.
#pragma once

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

}  // namespace mmdb_writer
