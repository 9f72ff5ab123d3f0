// A streaming JSON reader: reads one value from a byte stream, verifies it, hands over the members
// of a top-level object as they complete and walks values without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "json/status.h"

namespace json {

// Objects and arrays nested deeper than this are refused ("exceeded max depth").
inline constexpr uint32_t kMaxDepth = 10000;

enum class Kind : uint8_t { Null, Boolean, Number, String, Array, Object };

// Where the bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `capacity` bytes and returns how many it placed in the buffer, 0 at the end of
  // input; may return fewer without meaning the end of input. A failed read is a kReadFailed
  // failure with the system's description.
  virtual Result<size_t> read(char* buffer, size_t capacity) = 0;
};

// Reads a file descriptor; a failed read gives "read <name>: <system reason>".
class FileDescriptorSource final : public ByteSource {
 public:
  explicit FileDescriptorSource(int fd, std::string name = "/dev/stdin");
  Result<size_t> read(char* buffer, size_t capacity) override;

 private:
  int fd_;
  std::string name_;
};

// Serves bytes from memory, at most `maxChunk` per read (for tests of chunk boundaries).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes, size_t maxChunk = SIZE_MAX);
  Result<size_t> read(char* buffer, size_t capacity) override;

 private:
  std::string_view rest_;
  size_t maxChunk_;
};

// Receives the parts of a value in document order. Strings and names arrive decoded: escapes
// resolved, each byte that is not part of valid UTF-8 and each unpaired surrogate escape replaced
// by U+FFFD. Numbers arrive as their literal text. Views are valid only during the call. Returning
// false stops the walk.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool objectStart() = 0;
  virtual bool objectEnd() = 0;
  virtual bool arrayStart() = 0;
  virtual bool arrayEnd() = 0;
  virtual bool key(std::string_view name) = 0;
  virtual bool string(std::string_view text) = 0;
  virtual bool number(std::string_view literal) = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool null() = 0;
};

class MemberSink;

// One verified value: a view of its bytes in the buffer that holds them, valid as long as that
// buffer (during a MemberSink call, or as long as the Document).
class Value {
 public:
  Kind kind() const;
  // Reports the value and everything nested in it to the handler, members of an object in document
  // order (repeated names included). Returns false when the handler stopped the walk. Strings that
  // need decoding are decoded into `scratch`, which callers that walk many values keep and reuse.
  bool walk(Handler& handler, std::string& scratch) const;
  bool walk(Handler& handler) const;
  // The value's bytes exactly as they stand in the input.
  std::string_view text() const { return {begin_, size_}; }
  // Whether the two are the same value: the same bytes at the same place. Values of equal text in
  // different places are told apart; compare text() for those.
  bool operator==(const Value& other) const = default;

 private:
  friend class Document;
  friend class MemberBatch;
  friend Result<Kind> readMembers(ByteSource& source, MemberSink& sink);
  // The bytes must be followed by at least detail::kPadding readable bytes, the first of which
  // cannot continue the value.
  Value(const char* begin, size_t size) : begin_(begin), size_(size) {}
  const char* begin_;
  size_t size_;
};

struct Member {
  std::string_view name;  // decoded
  Value value;
};

// Receives the members of the top-level object in document order, repeated names included, a few
// at a time, as soon as they are complete; their bytes are reused for later input after the call,
// so views into them are valid only during it. Every member handed over is verified, but the
// document around it may still turn out to be invalid.
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  // `input` is the part of the input that holds the batch: from the first member's name (its
  // value when the name was decoded elsewhere) to the end of the last value, followed by at least
  // detail::kPadding readable bytes. Every value and every name not decoded lies within it, so a
  // sink that keeps the members may copy it whole.
  virtual void members(std::span<const Member> batch, std::string_view input) = 0;
};

// Reads the first JSON value of the source, skipping leading whitespace, and stops right after it:
// nothing after the value is read beyond the chunk that completed it, nor examined. Only the
// member being read is held in memory, never the text before it. The sink receives the members
// when the value is an object, and nothing for a value of any other kind; which kinds a caller
// accepts is its own concern. Returns the kind of the value when the whole value is valid;
// otherwise a kInvalidJSON failure, "EOF" (no value at all), "unexpected EOF" or "invalid
// character ..." with its context, or the source's own failure.
Result<Kind> readMembers(ByteSource& source, MemberSink& sink);

}  // namespace json
