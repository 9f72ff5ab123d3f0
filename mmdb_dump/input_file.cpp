// Opening the input: mmap for a regular file, a read loop for pipes and terminals.
#include "mmdb_dump/input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"

namespace mmdb_dump {
namespace {

// Brings the whole input into memory and presents it as one span of bytes, whichever way it was
// obtained. A regular file that is not empty is mapped; anything else, or a file that cannot be
// mapped, is read into a growing buffer. The span points into the mapping or the buffer, so it is
// valid only while the object that owns them lives. Failures of the system calls become a status
// naming the operation and the path.
mmdb::BasicStatus<InputErrorCode> systemFailure(const std::string& operation,
                                                const std::string& path, int error) {
  return mmdb::BasicStatus<InputErrorCode>::failure(
      InputErrorCode::kReadFailed, operation + " " + path + ": " + common::systemReason(error));
}

// Closes the descriptor it holds unless it is standard input.
struct Descriptor {
  int fd;
  ~Descriptor() {
    // The test also passes over the -1 of a failed open.
    if (fd > 0) ::close(fd);
  }
};

}  // namespace

// Moving the vector hands over its storage without relocating it, so the copied span stays valid.
// Clearing the other's mapping_ leaves a single owner to unmap it.
InputFile::InputFile(InputFile&& other) noexcept
    : bytes_(other.bytes_), mapping_(other.mapping_), read_(std::move(other.read_)) {
  other.mapping_ = nullptr;
  other.bytes_ = {};
}

InputFile::~InputFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, bytes_.size());
}

mmdb::BasicResult<InputFile, InputErrorCode> InputFile::open(const std::string& path) {
  const bool standardInput = path == "-";
  const std::string name = standardInput ? "/dev/stdin" : path;
  Descriptor descriptor{standardInput ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (descriptor.fd < 0) return systemFailure("open", name, errno);
  struct stat status {};
  if (::fstat(descriptor.fd, &status) != 0) return systemFailure("stat", name, errno);
  if (S_ISDIR(status.st_mode)) return systemFailure("read", name, EISDIR);

  InputFile input;
  // A size of 0 goes to the read loop, because mmap refuses an empty length and some special files
  // report 0 although they have content.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    const auto size = static_cast<size_t>(status.st_size);
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor.fd, 0);
    if (mapping != MAP_FAILED) {
      input.mapping_ = mapping;
      input.bytes_ = std::span(static_cast<const uint8_t*>(mapping), size);
      // The descriptor is closed on return; a mapping stays valid without it.
      return input;
    }
    // A file system that cannot map files is read like a pipe.
  }
  size_t length = 0;
  input.read_.resize(1 << 16);
  for (;;) {
    // Growing a full buffer first keeps the request above 0 bytes; a read of 0 bytes would return
    // 0 and be taken for the end of the input.
    if (length == input.read_.size()) input.read_.resize(input.read_.size() * 2);
    const ssize_t got =
        ::read(descriptor.fd, input.read_.data() + length, input.read_.size() - length);
    if (got == 0) break;
    if (got < 0) {
      const int error = common::retryOrError(descriptor.fd, POLLIN);
      if (error != 0) return systemFailure("read", name, error);
      continue;
    }
    length += static_cast<size_t>(got);
  }
  input.read_.resize(length);
  // Taken only after the last resize, since a resize may move the storage.
  input.bytes_ = std::span(input.read_.data(), input.read_.size());
  return input;
}

}  // namespace mmdb_dump
