// Writing an MMDB file back as mmdb_writer's input: one JSON object of networks, or the metadata.
#pragma once

#include <cstdint>
#include <span>

#include "mmdb/database_writer.h"
#include "mmdb/status.h"

namespace mmdb_dump {

// Writes one JSON object to `output` with a member per network that holds data, in address order,
// its value the network's data; one member per line. The search tree is walked once and the text
// leaves as it is made. Fails with what is wrong and its byte offset on a file that is not a valid
// MMDB database; `output` may then hold the first part of the text.
mmdb::Status dumpNetworks(std::span<const uint8_t> file, mmdb::OutputStream& output);

// Writes the metadata map as one JSON object and a line feed.
mmdb::Status dumpMetadata(std::span<const uint8_t> file, mmdb::OutputStream& output);

}  // namespace mmdb_dump
