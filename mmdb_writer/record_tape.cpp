// RecordTapes: the events of records written down by a walk of their texts, for a later replay.
#include "mmdb_writer/record_tape.h"

#include <functional>

#include "mmdb/value_store_internal.h"
#include "mmdb_writer/number_conversion.h"

namespace mmdb_writer {
namespace {

// Records nested deeper than this get no tape; one bit per level says whether it is an array.
constexpr uint32_t kDeepestTape = 64;

// Writes the events of one walk into the tapes' memory; stops the walk where the record gets no
// tape: where the memory ends, where its conversion could fail (a number out of range, a null
// element) and where it goes deeper than kDeepestTape.
class TapeWriter final : public json::Handler {
 public:
  TapeWriter(std::vector<TapeItem>& items, std::string& decoded, std::string_view record)
      : items_(items), decoded_(decoded), record_(record) {}

  bool objectStart() override { return open(TapeOp::kObjectStart, false); }
  bool objectEnd() override { return close(TapeOp::kObjectEnd); }
  bool arrayStart() override { return open(TapeOp::kArrayStart, true); }
  bool arrayEnd() override { return close(TapeOp::kArrayEnd); }
  bool key(std::string_view name) override { return pushText(TapeOp::kKey, name, 0); }
  bool string(std::string_view text) override {
    return pushText(TapeOp::kString, text, mmdb::stringHash(text));
  }
  bool number(std::string_view literal) override {
    const std::optional<MMDBNumber> number = mmdbNumberOf(literal);
    if (!number) return false;
    // Uint16 values are found by a direct table, without a hash.
    const uint64_t hash =
        number->kind == mmdb::ValueKind::Uint16 ? 0 : mmdb::scalarHash(number->kind, number->bits);
    return push(TapeItem{TapeOp::kNumber, number->kind, false, 0, static_cast<uint32_t>(hash),
                         static_cast<uint32_t>(number->bits),
                         static_cast<uint32_t>(number->bits >> 32)});
  }
  bool boolean(bool value) override { return push(value ? TapeOp::kTrue : TapeOp::kFalse); }
  bool null() override { return !inArray() && push(TapeOp::kNull); }

 private:
  bool inArray() const { return depth_ != 0 && ((arrays_ >> (depth_ - 1)) & 1) != 0; }

  bool push(TapeOp op) { return push(TapeItem{op, mmdb::ValueKind::Empty, false, 0, 0, 0, 0}); }
  bool push(const TapeItem& item) {
    if (items_.size() == items_.capacity()) return false;
    items_.push_back(item);
    return true;
  }
  bool open(TapeOp op, bool array) {
    if (depth_ == kDeepestTape) return false;
    const uint64_t bit = uint64_t{1} << depth_;
    arrays_ = array ? arrays_ | bit : arrays_ & ~bit;
    ++depth_;
    return push(op);
  }
  bool close(TapeOp op) {
    --depth_;
    return push(op);
  }
  // A text in the record is found again by its place; a decoded one is copied. A decoded text
  // lies in another buffer, which only std::less orders against the record.
  bool pushText(TapeOp op, std::string_view text, uint32_t hash) {
    const char* begin = record_.data();
    const std::less<const char*> before;
    const bool inRecord =
        !before(text.data(), begin) && !before(begin + record_.size(), text.data() + text.size());
    size_t offset;
    if (inRecord) {
      offset = static_cast<size_t>(text.data() - begin);
    } else {
      if (decoded_.capacity() - decoded_.size() < text.size()) return false;
      offset = decoded_.size();
      decoded_.append(text);
    }
    return push(TapeItem{op, mmdb::ValueKind::Empty, !inRecord, 0, hash,
                         static_cast<uint32_t>(offset), static_cast<uint32_t>(text.size())});
  }

  std::vector<TapeItem>& items_;
  std::string& decoded_;
  std::string_view record_;
  uint32_t depth_ = 0;
  uint64_t arrays_ = 0;
};

}  // namespace

void RecordTapes::reserve(size_t items, size_t bytes) {
  items_.reserve(items);
  starts_.reserve(items);
  decoded_.reserve(bytes);
  // A decoded string is at most three times as long as its text, where each byte becomes U+FFFD.
  scratch_.reserve(3 * kLongestRecord);
}

uint32_t RecordTapes::add(const json::Value& record) {
  const std::string_view text = record.text();
  if (text.size() > kLongestRecord || starts_.size() == starts_.capacity()) return kNoTape;
  const size_t firstItem = items_.size();
  const size_t firstByte = decoded_.size();
  TapeWriter writer(items_, decoded_, text);
  if (!record.walk(writer, scratch_)) {
    items_.resize(firstItem);
    decoded_.resize(firstByte);
    return kNoTape;
  }
  starts_.push_back(static_cast<uint32_t>(firstItem));
  return static_cast<uint32_t>(starts_.size() - 1);
}

void RecordTapes::clear() {
  items_.clear();
  starts_.clear();
  decoded_.clear();
}

void RecordTape::prefetch(const mmdb::ValueStore& values) const {
  for (const TapeItem& item : items) {
    if (item.op == TapeOp::kString) {
      mmdb::prefetchString(values, item.hash);
    } else if (item.op == TapeOp::kNumber && item.kind != mmdb::ValueKind::Uint16) {
      mmdb::prefetchScalar(values, item.hash);
    }
  }
}

RecordTape RecordTapes::tape(uint32_t number, const json::Value& record) const {
  const size_t first = starts_[number];
  const size_t end = number + 1 < starts_.size() ? starts_[number + 1] : items_.size();
  return RecordTape{std::span(items_).subspan(first, end - first), record.text().data(),
                    decoded_.data()};
}

}  // namespace mmdb_writer
