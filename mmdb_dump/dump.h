// Writing an MMDB file back as mmdb_writer's input: one JSON object of networks, or the metadata.
#pragma once

#include <cstdint>
#include <span>

#include "mmdb/database_writer.h"
#include "mmdb/status.h"

namespace mmdb_dump {

// How long the text of a dump may grow: `base` bytes and `perFileByte` for each byte of the file.
// Pointers and shared records let a small file stand for a text far larger than itself; one that
// grows past this is refused rather than written for hours. A file that mmdb_writer makes from
// text of that size does not exist in practice.
struct DumpLimits {
  uint64_t base = uint64_t{1} << 30;
  uint64_t perFileByte = 65536;
};

// Writes one JSON object to `output` with a member per network that holds data, in address order,
// its value the network's data; one member per line. The search tree is walked once and the text
// leaves as it is made. Fails with what is wrong and its byte offset on a file that is not a valid
// MMDB database, or whose text grows past `limits`; `output` may then hold the first part of the
// text.
mmdb::Status dumpNetworks(std::span<const uint8_t> file, mmdb::OutputStream& output,
                          const DumpLimits& limits = {});

// Writes the metadata map as one JSON object and a line feed.
mmdb::Status dumpMetadata(std::span<const uint8_t> file, mmdb::OutputStream& output);

}  // namespace mmdb_dump
