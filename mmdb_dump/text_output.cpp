// Handing text on to the output stream in pieces.
#include "mmdb_dump/text_output.h"

#include <cstdint>
#include <span>

namespace mmdb_dump {

TextOutput::TextOutput(mmdb::OutputStream* stream) : stream_(stream) {
  if (stream_ != nullptr) text_.reserve(2 * kPiece);
}

mmdb::Status TextOutput::handOn() {
  if (stream_ == nullptr || text_.empty()) return mmdb::Status();
  mmdb::Status status =
      stream_->write(std::span(reinterpret_cast<const uint8_t*>(text_.data()), text_.size()));
  handedOn_ += text_.size();
  text_.clear();
  return status;
}

}  // namespace mmdb_dump
