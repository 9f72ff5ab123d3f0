// Text on its way out: one string that, given a stream, is handed on in pieces as it grows.
#pragma once

#include <cstddef>
#include <string>

#include "mmdb/database_writer.h"
#include "mmdb/status.h"

namespace mmdb_dump {

class TextOutput {
 public:
  // Without a stream the text only grows, for callers that want it whole.
  explicit TextOutput(mmdb::OutputStream* stream = nullptr);

  std::string& text() { return text_; }
  // The number of bytes handed on so far: the position of text()'s first byte in the whole output.
  size_t handedOn() const { return handedOn_; }

  // Hands the text on once it has grown past a piece's size; cheap otherwise.
  mmdb::Status handOnIfFull() { return text_.size() < kPiece ? mmdb::Status() : handOn(); }
  // Hands on whatever the text holds.
  mmdb::Status handOn();

 private:
  static constexpr size_t kPiece = size_t{256} * 1024;
  mmdb::OutputStream* stream_;
  std::string text_;
  size_t handedOn_ = 0;
};

}  // namespace mmdb_dump
