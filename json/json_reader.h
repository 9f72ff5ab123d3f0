// A streaming JSON reader: reads one value from a byte stream, verifies it and walks it without
// recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace json {

// Objects and arrays nested deeper than this are refused ("exceeded max depth").
inline constexpr uint32_t kMaxDepth = 10000;

enum class Kind : uint8_t { Null, Boolean, Number, String, Array, Object };

// Where the bytes come from.
class ByteSource {
 public:
  struct ReadResult {
    size_t count = 0;   // bytes placed in the buffer; 0 with no error is the end of input
    std::string error;  // the system's description of a failed read
  };
  virtual ~ByteSource() = default;
  // Reads at most `capacity` bytes; may return fewer without meaning the end of input.
  virtual ReadResult read(char* buffer, size_t capacity) = 0;
};

// Reads a file descriptor; a failed read gives "read <name>: <system reason>".
class FileDescriptorSource final : public ByteSource {
 public:
  explicit FileDescriptorSource(int fd, std::string name = "/dev/stdin");
  ReadResult read(char* buffer, size_t capacity) override;

 private:
  int fd_;
  std::string name_;
};

// Serves bytes from memory, at most `maxChunk` per read (for tests of chunk boundaries).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes, size_t maxChunk = SIZE_MAX);
  ReadResult read(char* buffer, size_t capacity) override;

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

class Document;

// One verified value inside a Document.
class Value {
 public:
  Kind kind() const;
  // Reports the value and everything nested in it to the handler, members of an object in document
  // order (repeated names included). Returns false when the handler stopped the walk. Walks of the
  // values of one Document share its memory for decoded strings: one at a time.
  bool walk(Handler& handler) const;
  // The value's bytes exactly as they stand in the input.
  std::string_view text() const;

 private:
  friend class Document;
  Value(const Document* document, uint64_t begin) : document_(document), begin_(begin) {}
  const Document* document_;
  uint64_t begin_;
};

struct Member {
  std::string_view name;  // decoded; valid as long as the Document
  Value value;
};

// The first value of an input, verified to be an object or null, with the object's members.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Members of the top-level object (none for null), one per distinct decoded name, in the document
  // order of each name's last occurrence; that last member is the one kept.
  size_t memberCount() const;
  Member member(size_t index) const;

 private:
  friend class Value;
  friend struct DocumentReader;
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ReadResult {
  std::optional<Document> document;
  std::string error;  // set when there is no document
};

// Reads the first JSON value of the source, skipping leading whitespace, and stops right after it:
// nothing after the value is read beyond the chunk that completed it, nor examined. The whole value
// is verified before it is returned. Errors: "EOF" (no value at all), "unexpected EOF", "invalid
// character ..." with its context, the source's read error, or a type mismatch when the value is
// neither an object nor null.
ReadResult readDocument(ByteSource& source);

}  // namespace json
