// Document: a whole small document's members copied out of the reader, the last of each name kept.
#include "json/document.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/byte_scan.h"

namespace json {

// The members' names and values copied one after another, each value followed by padding; it
// receives them as the reader hands them over.
struct Document::Impl final : MemberSink {
  struct Entry {
    uint64_t name;
    uint64_t nameSize;
    uint64_t value;
    uint64_t valueSize;
  };
  Kind kind = Kind::Null;
  std::string bytes;
  std::vector<Entry> entries;

  void members(std::span<const Member> batch, std::string_view /*input*/) override {
    for (const Member& member : batch) {
      const std::string_view value = member.value.text();
      Entry entry{bytes.size(), member.name.size(), 0, value.size()};
      bytes.append(member.name);
      entry.value = bytes.size();
      bytes.append(value);
      bytes.append(detail::kPadding, '\0');
      entries.push_back(entry);
    }
  }

  std::string_view nameOf(const Entry& entry) const {
    return {bytes.data() + entry.name, entry.nameSize};
  }

  // Keeps the last member of each name, at the position of that last occurrence.
  void removeRepeatedNames() {
    std::unordered_map<std::string_view, size_t> last;
    for (size_t i = 0; i < entries.size(); ++i) last[nameOf(entries[i])] = i;
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (last[nameOf(entries[i])] == i) entries[kept++] = entries[i];
    }
    entries.resize(kept);
  }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Kind Document::kind() const {
  return impl_->kind;
}

size_t Document::memberCount() const {
  return impl_->entries.size();
}

Member Document::member(size_t index) const {
  const Impl::Entry& entry = impl_->entries[index];
  const char* bytes = impl_->bytes.data();
  return Member{std::string_view(bytes + entry.name, entry.nameSize),
                Value(bytes + entry.value, entry.valueSize)};
}

Result<Document> readDocument(ByteSource& source) {
  auto impl = std::make_unique<Document::Impl>();
  Result<Kind> read = readMembers(source, *impl);
  if (!read.ok()) return std::move(read).status();
  impl->kind = read.value();
  impl->removeRepeatedNames();
  return Document(std::move(impl));
}

}  // namespace json
