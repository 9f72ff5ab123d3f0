// A whole document read at once, its members held in memory: for tests and tools that look at a
// small document, not for the program, which takes members as they come (json_reader.h).
#pragma once

#include <cstddef>
#include <memory>

#include "json/json_reader.h"
#include "json/status.h"

namespace json {

// The first value of an input, verified, with the members of an object held in memory: for tests
// and tools that want to look at a whole small document.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The kind of the top-level value.
  Kind kind() const;
  // Members of the top-level object (none for any other kind), one per distinct decoded name, in
  // the document order of each name's last occurrence; that last member is the one kept.
  size_t memberCount() const;
  Member member(size_t index) const;

 private:
  friend Result<Document> readDocument(ByteSource& source);
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// readMembers, keeping the members in a Document.
Result<Document> readDocument(ByteSource& source);

}  // namespace json
