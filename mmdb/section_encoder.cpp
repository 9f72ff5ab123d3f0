// Encoding of values into one MMDB section, with pointers to earlier encodings of identical values.
#include "mmdb/section_encoder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/mapped_array.h"
#include "mmdb/value_store_internal.h"

namespace mmdb {
namespace {

// The format's type numbers; those above 7 are written as type 0 plus an extended-type byte.
enum class TypeNumber : uint8_t {
  String = 2,
  Double = 3,
  Uint16 = 5,
  Uint32 = 6,
  Map = 7,
  Int32 = 8,
  Uint64 = 9,
  Array = 11,
  Boolean = 14,
};
constexpr uint8_t kLastBasicType = 7;

// The encoder walks a map's entries as a sequence of values: key, value, key, value.
static_assert(sizeof(MapEntry) == 2 * sizeof(DatabaseValue) && offsetof(MapEntry, key) == 0 &&
              offsetof(MapEntry, value) == sizeof(DatabaseValue));

constexpr uint64_t kMaxTableOffset = std::numeric_limits<uint32_t>::max();

// Sizes of 29 and more go into big-endian extension bytes after a marker in the control byte.
struct SizeClass {
  uint64_t base;
  uint8_t marker;
  uint8_t extensionBytes;
};
constexpr SizeClass kSizeClasses[] = {{65821, 31, 3}, {285, 30, 2}, {29, 29, 1}};

// Pointer forms, smallest first: targets below `limit` (and not below the previous form's limit)
// store target - bias in length - 1 bytes after the control byte, the three bits above them in the
// control byte when they exist. `marker` is the control byte's type and size bits, placed above
// those payload bytes, so that a pointer is marker | (target - bias) written big-endian.
struct PointerClass {
  uint64_t limit;
  uint64_t marker;
  uint32_t bias;
  uint8_t length;
};
constexpr PointerClass kPointerClasses[] = {
    {2048, uint64_t{0x20} << 8, 0, 2},
    {526336, uint64_t{0x28} << 16, 2048, 3},
    {134744064, uint64_t{0x30} << 24, 526336, 4},
    {kMaxTableOffset + 1, uint64_t{0x38} << 32, 0, 5},
};

uint8_t pointerClassFor(uint64_t target) {
  // Comparisons summed rather than a loop: no branch to mispredict on the target.
  return static_cast<uint8_t>(uint8_t{target >= kPointerClasses[0].limit} +
                              uint8_t{target >= kPointerClasses[1].limit} +
                              uint8_t{target >= kPointerClasses[2].limit});
}

Status sizeError(uint64_t size) {
  return Status::failure(ErrorCode::kValueTooLarge, "cannot store " + std::to_string(size) +
                                                        " bytes; max size is " +
                                                        std::to_string(kMaxSizeField));
}

// Readers count levels from 0 at the value a search-tree record points at; each nested value is one
// level deeper, and a pointer to a map or an array puts its target one level below the pointer.
constexpr uint32_t kDeepestLevel = kMaxNestingLevels - 1;

Status depthError() {
  return Status::failure(ErrorCode::kTooDeep, "value nested more than " +
                                                  std::to_string(kMaxNestingLevels) +
                                                  " levels deep; MMDB readers refuse deeper data");
}

Status offsetError(uint64_t offset) {
  return Status::failure(ErrorCode::kValueTooLarge, "offset of " + std::to_string(offset) +
                                                        " exceeds maximum when writing data");
}

// The encoder proper. Containers are written with an explicit stack, so nesting depth costs heap,
// not call stack, and every level does constant work beyond its own bytes. The steps report
// failure as false with the reason in `failure_`, so that the hot path carries no Status.
class SectionWriter {
 public:
  SectionWriter(const ValueStore& values, bool pointers) : values_(values), pointers_(pointers) {
    if (pointers_) growTable(0);
  }

  Result<uint32_t> writeRecord(DatabaseValue value) {
    if (pointers_) {
      growTable(value.id);
      const FirstCopy first = firsts_[value.id];
      if (first.form != kNoCopy) return first.offset;
    }
    const uint64_t start = size_;
    if (!pointers_ && start > kMaxTableOffset) return offsetError(start);
    if (!writeTree(value, pointers_)) return takeFailure();
    return static_cast<uint32_t>(start);
  }

  // writeRecord for each value in turn, without a Result for each.
  size_t writeRecords(std::span<const DatabaseValue> values, uint32_t* offsets, Status& failure) {
    // The table is far larger than the caches and read at random; a write of a new value between
    // two lookups would keep the processor from starting the next lookup's load early.
    constexpr size_t kLookAhead = 16;
    // Of the values that are not written yet, which are seldom in cache either, the kind and
    // storage are fetched once their entries in the table have arrived, then the members, then
    // the members' entries in the table, kinds and storage, and last the members' texts.
    constexpr size_t kValueAhead = kLookAhead / 2;
    constexpr size_t kMembersAhead = kLookAhead / 4;
    constexpr size_t kMemberCopiesAhead = kLookAhead / 8;
    constexpr size_t kMemberTextsAhead = kLookAhead / 16;
    const auto unwritten = [this](DatabaseValue value) {
      return value.id < firsts_.size() && firsts_[value.id].form == kNoCopy;
    };
    for (size_t index = 0; index < values.size(); ++index) {
      if (pointers_) {
        if (index + kLookAhead < values.size()) {
          const uint32_t ahead = values[index + kLookAhead].id;
          if (ahead < firsts_.size()) __builtin_prefetch(firsts_.data() + ahead);
        }
        if (index + kValueAhead < values.size() && unwritten(values[index + kValueAhead])) {
          prefetchValue(values_, values[index + kValueAhead]);
        }
        if (index + kMembersAhead < values.size() && unwritten(values[index + kMembersAhead])) {
          prefetchMembers(values_, values[index + kMembersAhead]);
        }
        if (index + kMemberCopiesAhead < values.size() &&
            unwritten(values[index + kMemberCopiesAhead])) {
          prefetchCopies(firstMembers(values[index + kMemberCopiesAhead]));
        }
        if (index + kMemberTextsAhead < values.size() &&
            unwritten(values[index + kMemberTextsAhead])) {
          for (const DatabaseValue member : firstMembers(values[index + kMemberTextsAhead])) {
            prefetchText(values_, member);
          }
        }
      }
      const DatabaseValue value = values[index];
      if (pointers_) {
        growTable(value.id);
        const FirstCopy first = firsts_[value.id];
        if (first.form != kNoCopy) {
          offsets[index] = first.offset;
          continue;
        }
      }
      Result<uint32_t> offset = writeRecord(value);
      if (!offset.ok()) {
        failure = std::move(offset).status();
        return index;
      }
      offsets[index] = offset.value();
    }
    return values.size();
  }

  Result<uint64_t> writeValue(DatabaseValue value) {
    const uint64_t start = size_;
    baseLevel_ = 1;
    if (!openNested(value, 1) || !drainStack()) return takeFailure();
    return size_ - start;
  }

  Result<uint64_t> writeFull(DatabaseValue value) {
    const uint64_t start = size_;
    if (!writeTree(value, false)) return takeFailure();
    return size_ - start;
  }

  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

  // The members of a container that the hints below reach: a map of a few entries or the first
  // elements of an array, so that a large container costs no more than a small one.
  static constexpr size_t kPrefetchedMembers = 8;

  // The first kPrefetchedMembers members of a container (keys and values of a map alike), none
  // for any other value.
  std::span<const DatabaseValue> firstMembers(DatabaseValue value) const {
    std::span<const DatabaseValue> members;
    switch (values_.kind(value)) {
      case ValueKind::Map: {
        const std::span<const MapEntry> entries = values_.mapEntries(value);
        members = {reinterpret_cast<const DatabaseValue*>(entries.data()), entries.size() * 2};
        break;
      }
      case ValueKind::Array:
        members = values_.arrayElements(value);
        break;
      default:
        break;
    }
    return members.first(std::min(members.size(), kPrefetchedMembers));
  }

  // Brings in, for the first members of a container whose members are in cache, their entries in
  // the table and their kinds and storage: each is looked up as the container is written.
  void prefetchCopies(std::span<const DatabaseValue> members) const {
    for (const DatabaseValue member : members.first(std::min(members.size(), kPrefetchedMembers))) {
      if (member.id < firsts_.size()) __builtin_prefetch(firsts_.data() + member.id);
      prefetchValue(values_, member);
    }
  }

  // A value that writeRecord gave an offset for has its first copy there.
  void recordOffsets(std::span<const DatabaseValue> values, uint32_t* offsets) const {
    for (size_t index = 0; index < values.size(); ++index) {
      offsets[index] = firsts_[values[index].id].offset;
    }
  }

 private:
  // A container whose children are being written. Children of a map alternate key, value. Each
  // frame's container lies one level below the previous frame's, so a frame's level is its index
  // in the stack plus `baseLevel_`.
  struct Frame {
    const uint8_t* children;  // MapEntry or DatabaseValue objects, read as DatabaseValues
    uint64_t start;
    DatabaseValue value;
    uint32_t nextChild;
    uint32_t childCount;
    uint32_t deepest;  // the deepest level that readers reach in it so far
    bool enterWhenDone;
  };

  // Writes `value` in full at level 0; `enterWhenDone` makes it a first copy that later repeats
  // refer to.
  bool writeTree(DatabaseValue value, bool enterWhenDone) {
    baseLevel_ = 0;
    return openFull(value, enterWhenDone, 0) && drainStack();
  }

  bool drainStack() {
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      const uint32_t childLevel = baseLevel_ + static_cast<uint32_t>(stack_.size());
      if (frame.nextChild == frame.childCount) {
        const Frame done = frame;
        stack_.pop_back();
        if (!stack_.empty()) stack_.back().deepest = std::max(stack_.back().deepest, done.deepest);
        // The container itself lay at childLevel - 1.
        if (!finish(done.value, done.start, done.enterWhenDone, 2 + done.deepest - childLevel)) {
          return abandon();
        }
        continue;
      }
      const uint32_t child = frame.nextChild++;
      DatabaseValue next;
      std::memcpy(&next, frame.children + size_t{child} * sizeof next, sizeof next);
      // May push a frame and so invalidate `frame`.
      if (!openNested(next, childLevel)) return abandon();
    }
    return true;
  }

  bool abandon() {
    stack_.clear();
    return false;
  }

  bool fail(Status failure) {
    failure_ = std::move(failure);
    return false;
  }

  Status takeFailure() {
    stack_.clear();
    return std::exchange(failure_, Status());
  }

  // A nested value at `level`: a pointer to its first copy when that is strictly shorter and keeps
  // readers within their depth, else a full write that becomes the first copy only if there is
  // none yet. The enclosing container's `deepest` takes the levels that readers reach here.
  bool openNested(DatabaseValue value, uint32_t level) {
    bool enterWhenDone = false;
    if (pointers_) {
      growTable(value.id);
      const FirstCopy first = firsts_[value.id];
      if (first.form == kNoCopy) {
        enterWhenDone = true;
      } else {
        const uint32_t reached = level + first.reach;
        if (first.form != kNoPointer && reached <= kDeepestLevel) {
          writePointer(first.offset, kPointerClasses[first.form - kFirstPointerForm]);
          // Scalars and strings reach no deeper than their container counts from the start.
          if (first.reach != 0 && !stack_.empty()) {
            stack_.back().deepest = std::max(stack_.back().deepest, reached);
          }
          return true;
        }
      }
    }
    return openFull(value, enterWhenDone, level);
  }

  // Writes a scalar or string completely, or a container's control bytes with a frame for its
  // children. Children lie one level below their container, which readers must reach; a
  // container's `deepest` counts that level from the start. An empty container needs no frame:
  // readers reach only the container, one level below a pointer to it.
  bool openFull(DatabaseValue value, bool enterWhenDone, uint32_t level) {
    const uint64_t start = size_;
    switch (values_.kind(value)) {
      case ValueKind::Map: {
        const std::span<const MapEntry> entries = values_.mapEntries(value);
        if (entries.size() > kMaxSizeField) return fail(sizeError(entries.size()));
        if (!entries.empty() && level >= kDeepestLevel) return fail(depthError());
        writeControl(TypeNumber::Map, entries.size());
        if (entries.empty()) return finish(value, start, enterWhenDone, 1);
        // Nested containers come without the hints that the records' values had.
        if (level != 0) {
          prefetchCopies(
              {reinterpret_cast<const DatabaseValue*>(entries.data()), entries.size() * 2});
        }
        stack_.push_back({reinterpret_cast<const uint8_t*>(entries.data()), start, value, 0,
                          static_cast<uint32_t>(entries.size() * 2), level + 1, enterWhenDone});
        return true;
      }
      case ValueKind::Array: {
        const std::span<const DatabaseValue> elements = values_.arrayElements(value);
        if (elements.size() > kMaxSizeField) return fail(sizeError(elements.size()));
        if (!elements.empty() && level >= kDeepestLevel) return fail(depthError());
        writeControl(TypeNumber::Array, elements.size());
        if (elements.empty()) return finish(value, start, enterWhenDone, 1);
        if (level != 0) prefetchCopies(elements);
        stack_.push_back({reinterpret_cast<const uint8_t*>(elements.data()), start, value, 0,
                          static_cast<uint32_t>(elements.size()), level + 1, enterWhenDone});
        return true;
      }
      case ValueKind::String: {
        const std::string_view text = values_.stringText(value);
        if (text.size() > kMaxSizeField) return fail(sizeError(text.size()));
        writeControl(TypeNumber::String, text.size());
        makeRoom(text.size());
        if (!text.empty()) std::memcpy(bytes_.data() + size_, text.data(), text.size());
        size_ += text.size();
        break;
      }
      case ValueKind::Double: {
        writeNumber(TypeNumber::Double, std::bit_cast<uint64_t>(values_.doubleValue(value)), 8);
        break;
      }
      case ValueKind::Uint16:
        writeUnsigned(TypeNumber::Uint16, values_.unsignedValue(value));
        break;
      case ValueKind::Uint32:
        writeUnsigned(TypeNumber::Uint32, values_.unsignedValue(value));
        break;
      case ValueKind::Uint64:
        writeUnsigned(TypeNumber::Uint64, values_.unsignedValue(value));
        break;
      case ValueKind::Int32: {
        // Shorter payloads read back as positive, so only non-negative values drop leading bytes.
        const uint32_t pattern = std::bit_cast<uint32_t>(values_.int32Value(value));
        const unsigned payload = 4 - static_cast<unsigned>(std::countl_zero(pattern)) / 8;
        writeNumber(TypeNumber::Int32, pattern, payload);
        break;
      }
      case ValueKind::Boolean:
        writeControl(TypeNumber::Boolean, values_.booleanValue(value) ? 1 : 0);
        break;
      case ValueKind::Empty:
        return fail(Status::failure(ErrorCode::kInvalidRecord, "the empty value has no encoding"));
    }
    return finish(value, start, enterWhenDone, 0);
  }

  // `reach`: how many levels below a pointer to this copy readers go, 0 for scalars and strings.
  bool finish(DatabaseValue value, uint64_t start, bool enterWhenDone, uint32_t reach) {
    if (!enterWhenDone) return true;
    if (start > kMaxTableOffset) return fail(offsetError(start));
    const uint8_t pointerClass = pointerClassFor(start);
    const bool shorter = kPointerClasses[pointerClass].length < size_ - start;
    firsts_[value.id] = {
        static_cast<uint32_t>(start),
        shorter ? static_cast<uint8_t>(kFirstPointerForm + pointerClass) : kNoPointer,
        static_cast<uint16_t>(reach)};
    return true;
  }

  void growTable(uint32_t id) {
    if (id < firsts_.size()) return;
    const size_t size = std::max<size_t>(size_t{id} + 1, valueCount(values_));
    firsts_.resizeForRandomAccess(size);
  }

  // A value's control bytes and payload are put together in a chunk and appended with one copy of
  // fixed size, which costs less than copies of a few bytes each.
  static constexpr size_t kChunkBytes = 16;

  void appendChunk(const uint8_t* chunk, size_t length) {
    makeRoom(kChunkBytes);
    std::memcpy(bytes_.data() + size_, chunk, kChunkBytes);
    size_ += length;
  }

  // Makes `bytes_` hold at least `count` bytes beyond the section's end. It is sized to its whole
  // capacity, so that most appends only compare.
  void makeRoom(size_t count) {
    if (bytes_.size() - size_ >= count) return;
    bytes_.resize(size_ + count);
    bytes_.resize(bytes_.capacity());
  }

  // Puts the control bytes (1 to 5) at `out`; returns how many.
  static size_t putControl(TypeNumber type, uint64_t size, uint8_t* out) {
    size_t length = 0;
    const auto number = static_cast<uint8_t>(type);
    out[length++] = number <= kLastBasicType ? static_cast<uint8_t>(number << 5) : 0;
    if (number > kLastBasicType) out[length++] = static_cast<uint8_t>(number - kLastBasicType);
    if (size < kSizeClasses[std::size(kSizeClasses) - 1].base) {
      out[0] |= static_cast<uint8_t>(size);
      return length;
    }
    const SizeClass* sizeClass =
        std::find_if(std::begin(kSizeClasses), std::end(kSizeClasses),
                     [size](const SizeClass& candidate) { return size >= candidate.base; });
    out[0] |= sizeClass->marker;
    const uint64_t extension = size - sizeClass->base;
    const auto extensionBytes = static_cast<unsigned>(sizeClass->extensionBytes);
    common::storeBigEndian(out + length, extension, extensionBytes);
    return length + extensionBytes;
  }

  void writeControl(TypeNumber type, uint64_t size) {
    uint8_t chunk[kChunkBytes];
    appendChunk(chunk, putControl(type, size, chunk));
  }

  void writeUnsigned(TypeNumber type, uint64_t number) {
    writeNumber(type, number, static_cast<unsigned>((std::bit_width(number) + 7) / 8));
  }

  // A number of `byteCount` bytes, which is also its size field.
  void writeNumber(TypeNumber type, uint64_t number, unsigned byteCount) {
    uint8_t chunk[kChunkBytes];
    const size_t control = putControl(type, byteCount, chunk);
    common::storeBigEndianWord(chunk + control, number, byteCount);
    appendChunk(chunk, control + byteCount);
  }

  void writePointer(uint32_t target, const PointerClass& pointerClass) {
    uint8_t chunk[kChunkBytes];
    common::storeBigEndianWord(chunk, pointerClass.marker | (target - pointerClass.bias),
                               pointerClass.length);
    appendChunk(chunk, pointerClass.length);
  }

  const ValueStore& values_;
  bool pointers_;
  // The section is the first `size_` bytes; those after it are room for the next appends.
  common::MappedArray<uint8_t> bytes_{common::Access::kInOrder};
  uint64_t size_ = 0;
  // Where a value's first full copy starts, how a repeat refers to it and its reach (as in
  // finish). All in one element, so that a lookup is one access. A pointer to a copy has the same
  // bytes wherever it is written, so whether it is shorter than the copy is settled once.
  static constexpr uint8_t kNoCopy = 0;     // none yet: fresh pages are zero
  static constexpr uint8_t kNoPointer = 1;  // repeats are written in full: no pointer is shorter
  static constexpr uint8_t kFirstPointerForm = 2;  // plus the index in kPointerClasses
  struct FirstCopy {
    uint32_t offset;
    uint8_t form;
    uint16_t reach;
  };
  // By value id. Fresh pages are zero.
  common::MappedArray<FirstCopy> firsts_;
  std::vector<Frame> stack_;
  // The level of the value that the current write started with.
  uint32_t baseLevel_ = 0;
  Status failure_;
};

}  // namespace

struct SectionEncoder::Impl {
  SectionWriter writer;
};

SectionEncoder::SectionEncoder(const ValueStore& values, bool pointers)
    : impl_(std::make_unique<Impl>(Impl{SectionWriter(values, pointers)})) {}
SectionEncoder::~SectionEncoder() = default;
SectionEncoder::SectionEncoder(SectionEncoder&&) noexcept = default;
SectionEncoder& SectionEncoder::operator=(SectionEncoder&&) noexcept = default;

Result<uint32_t> SectionEncoder::writeRecord(DatabaseValue value) {
  return impl_->writer.writeRecord(value);
}
Result<uint64_t> SectionEncoder::writeValue(DatabaseValue value) {
  return impl_->writer.writeValue(value);
}
Result<uint64_t> SectionEncoder::writeFull(DatabaseValue value) {
  return impl_->writer.writeFull(value);
}
size_t SectionEncoder::writeRecords(std::span<const DatabaseValue> values, uint32_t* offsets,
                                    Status& failure) {
  return impl_->writer.writeRecords(values, offsets, failure);
}
void SectionEncoder::recordOffsets(std::span<const DatabaseValue> values, uint32_t* offsets) const {
  impl_->writer.recordOffsets(values, offsets);
}
std::span<const uint8_t> SectionEncoder::bytes() const {
  const SectionWriter& writer = impl_->writer;
  return writer.bytes();
}

Result<std::vector<uint8_t>> fullEncoding(const ValueStore& values, DatabaseValue value) {
  SectionWriter writer(values, false);
  Result<uint64_t> written = writer.writeFull(value);
  if (!written.ok()) return std::move(written).status();
  const std::span<const uint8_t> bytes = writer.bytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace mmdb
