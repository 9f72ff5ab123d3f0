// The database to dump, whole in memory: a regular file mapped, anything else read to its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mmdb/status.h"

namespace mmdb_dump {

// What failed in opening the input: the system's open, stat or read.
enum class InputErrorCode : uint8_t {
  kOk = 0,
  kReadFailed,
  kInternal,  // a fault of this code itself, such as a result made without a value
};

class InputFile {
 public:
  // Opens `path`, or standard input for "-". Errors read "open <path>: <reason>" or
  // "read <path>: <reason>", as the system says it.
  static mmdb::BasicResult<InputFile, InputErrorCode> open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  ~InputFile();

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  InputFile() = default;
  std::span<const uint8_t> bytes_;
  void* mapping_ = nullptr;  // from mmap, or null when the bytes are in read_
  std::vector<uint8_t> read_;
};

}  // namespace mmdb_dump
