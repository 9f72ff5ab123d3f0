// Reading one JSON value from a byte source: a resumable scanner that verifies the syntax as Go's
// encoding/json scanner does and hands over the members of a top-level object as they complete.
#include "json/json_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/bytes.h"
#include "common/mapped_array.h"
#include "common/system_error.h"
#include "json/text.h"

namespace json {

// ---------------------------------------------------------------------------------------------
// Sources

FileDescriptorSource::FileDescriptorSource(int fd, std::string name)
    : fd_(fd), name_(std::move(name)) {
#ifdef F_SETPIPE_SZ
  // In a pipe of the default 64 KiB the two ends take turns a few kilobytes at a time, each turn
  // a wakeup, and that more than doubles the time of reading gigabytes; a larger pipe lets a fast
  // producer run ahead. Not a pipe, already larger, or refused (above the system's limit for
  // unprivileged users): the read works all the same.
  constexpr int kPipeBytes = 1 << 20;
  const int current = ::fcntl(fd_, F_GETPIPE_SZ);
  if (current > 0 && current < kPipeBytes) (void)::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
#endif
}

common::Result<size_t> FileDescriptorSource::read(char* buffer, size_t capacity) {
  constexpr size_t kMaxRead = size_t{1} << 30;
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, capacity < kMaxRead ? capacity : kMaxRead);
    if (count >= 0) return static_cast<size_t>(count);
    const int error = common::retryOrError(fd_, POLLIN);
    if (error == 0) continue;
    return common::Status::failure(common::ErrorCode::kReadFailed,
                                   "read " + name_ + ": " + common::systemReason(error));
  }
}

MemorySource::MemorySource(std::string_view bytes, size_t maxChunk)
    : rest_(bytes), maxChunk_(maxChunk == 0 ? 1 : maxChunk) {}

common::Result<size_t> MemorySource::read(char* buffer, size_t capacity) {
  size_t count = rest_.size();
  if (count > capacity) count = capacity;
  if (count > maxChunk_) count = maxChunk_;
  std::memcpy(buffer, rest_.data(), count);
  rest_.remove_prefix(count);
  return count;
}

// ---------------------------------------------------------------------------------------------
// The scanner

namespace {

enum class ScanStatus : uint8_t { NeedMore, Done, Failed };

// Where the scanner stands between two chunks; each state names what it expects next.
enum class State : uint8_t {
  Top,              // before the first value (only blanks seen)
  Value,            // a value must start
  ValueOrArrayEnd,  // after '['
  KeyOrObjectEnd,   // after '{'
  Key,              // after ',' in an object
  KeyString,        // inside a member name
  ValueString,      // inside a string value
  Colon,            // after a member name
  AfterValue,       // after a value inside an object or array
  Negative,         // after '-'
  Zero,             // after the integer part (a leading 0, or digits once they stop)
  IntegerDigits,    // inside digits 1-9...
  Dot,              // after '.'
  FractionDigits,   // inside the fraction
  Exponent,         // after 'e' or 'E'
  ExponentSign,     // after the exponent's sign
  ExponentDigits,   // inside the exponent digits
  Literal,          // inside true, false or null
  Finished,
  Failed,
};

enum Container : uint8_t { kArray = 0, kObject = 1 };

using common::isBlank;
using common::isDigit;
using common::skipBlanks;

class Scanner {
 public:
  Scanner() : stack_(new uint8_t[kMaxDepth]) {}

  // Scans data[pos, size); data[size, size + kPadding) are zeros. Updates pos to where scanning
  // stopped: the end of the data when more is needed, or the first byte after the value.
  ScanStatus scan(const char* data, uint64_t& pos, uint64_t size);
  // The source has ended; decides between a complete top-level number, "EOF" and "unexpected EOF".
  ScanStatus finish();

  char topByte() const { return topByte_; }
  std::string& error() { return error_; }

  // A top-level member whose value has ended: offsets into the scanned data, or for a name that
  // needed decoding, into decodedNames().
  struct Completed {
    uint64_t nameBegin;
    uint64_t nameSize;
    uint64_t valueBegin;
    uint64_t valueEnd;
    bool nameDecoded;
  };
  // Members completed since the last forgetCompleted(), in document order.
  const std::vector<Completed>& completed() const { return completed_; }
  const std::string& decodedNames() const { return decodedNames_; }
  void forgetCompleted();
  // The offset of the first byte that scanning on still needs, given where it stopped: the start of
  // the name of a member still being read, else the stopping point.
  uint64_t firstNeeded(uint64_t pos) const { return inMember_ ? nameStart_ : pos; }
  // The data lost its first `count` bytes (all before firstNeeded()).
  void dropFront(uint64_t count);

 private:
  ScanStatus scanString(const char*& p, const char* end);
  ScanStatus fail(char c, const char* context);
  ScanStatus failLiteral(char c);
  void recordName(const char* data, const char* closingQuote);

  std::unique_ptr<uint8_t[]> stack_;
  uint32_t depth_ = 0;
  State state_ = State::Top;
  char topByte_ = 0;
  bool topObject_ = false;
  bool inMember_ = false;          // between a top-level name's opening quote and its value's end
  bool memberPending_ = false;     // a top-level member's colon was seen, its value not yet
  bool stringEscaped_ = false;     // the current string has a backslash
  bool nameDecoded_ = false;       // the current top-level name is in decodedNames_
  uint64_t stringHigh_ = 0;        // bytes of the current string ORed together (high bits matter)
  const char* literal_ = nullptr;  // "true", "false" or "null"
  uint32_t literalIndex_ = 0;      // next expected letter of the literal
  uint64_t nameStart_ = 0;         // offset of the current top-level name's first byte
  uint64_t nameBegin_ = 0;         // the current top-level name as Completed holds it
  uint64_t nameSize_ = 0;
  uint64_t valueStart_ = 0;  // offset of the current top-level member's value
  std::vector<Completed> completed_;
  std::string decodedNames_;
  std::string error_;
};

void Scanner::forgetCompleted() {
  completed_.clear();
  if (inMember_ && nameDecoded_ && nameBegin_ != 0) {
    decodedNames_.erase(0, nameBegin_);
    nameBegin_ = 0;
  } else if (!(inMember_ && nameDecoded_)) {
    decodedNames_.clear();
  }
}

void Scanner::dropFront(uint64_t count) {
  nameStart_ -= count;
  valueStart_ -= count;
  if (!nameDecoded_) nameBegin_ -= count;
}

ScanStatus Scanner::fail(char c, const char* context) {
  state_ = State::Failed;
  error_ = "invalid character ";
  error_ += detail::quoteChar(static_cast<unsigned char>(c));
  error_ += ' ';
  error_ += context;
  return ScanStatus::Failed;
}

ScanStatus Scanner::failLiteral(char c) {
  std::string context = "in literal ";
  context += literal_;
  context += " (expecting '";
  context += literal_[literalIndex_];
  context += "')";
  return fail(c, context.c_str());
}

void Scanner::recordName(const char* data, const char* closingQuote) {
  const char* begin = data + nameStart_;
  if (!stringEscaped_ &&
      ((stringHigh_ & detail::kHighBits) == 0 || detail::isValidUTF8(begin, closingQuote))) {
    nameDecoded_ = false;
    nameBegin_ = nameStart_;
    nameSize_ = static_cast<uint64_t>(closingQuote - begin);
    return;
  }
  nameDecoded_ = true;
  nameBegin_ = decodedNames_.size();
  detail::decodeStringBody(begin, decodedNames_);
  nameSize_ = decodedNames_.size() - nameBegin_;
}

// The body of a string, names and values alike: word-at-a-time up to the next quote, backslash or
// control byte. Done leaves `p` just after the closing quote; NeedMore leaves it where scanning
// resumes once more data has come (at the end, or at a backslash whose escape is incomplete).
// Inlined into scan(), so that the state machine keeps `p` in a register across it.
[[gnu::always_inline]] inline ScanStatus Scanner::scanString(const char*& p, const char* end) {
  for (;;) {
    uint64_t high = stringHigh_;
    for (;;) {
      const uint64_t word = common::load64(p);
      const uint64_t stops = detail::stringStopBytes(word);
      if (stops != 0) {
        const unsigned index = detail::firstFlaggedByte(stops);
        high |= detail::lowBytes(word, index);
        p += index;
        break;
      }
      high |= word;
      p += 8;
    }
    stringHigh_ = high;
    const char c = *p;
    if (c == '"') {
      ++p;
      return ScanStatus::Done;
    }
    if (c != '\\') {
      if (p == end) return ScanStatus::NeedMore;
      return fail(c, "in string literal");
    }
    if (end - p < 2) return ScanStatus::NeedMore;
    stringEscaped_ = true;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        continue;
      case 'u':
        for (int i = 2; i < 6; ++i) {
          if (p + i == end) return ScanStatus::NeedMore;
          if (!common::isHexDigit(p[i])) return fail(p[i], "in \\u hexadecimal character escape");
        }
        p += 6;
        continue;
      default:
        return fail(p[1], "in string escape code");
    }
  }
}

ScanStatus Scanner::finish() {
  if (state_ == State::Finished || state_ == State::Failed) return ScanStatus::Failed;
  if (depth_ == 0 && (state_ == State::Zero || state_ == State::IntegerDigits ||
                      state_ == State::FractionDigits || state_ == State::ExponentDigits)) {
    state_ = State::Finished;
    return ScanStatus::Done;
  }
  error_ = state_ == State::Top ? "EOF" : "unexpected EOF";
  state_ = State::Failed;
  return ScanStatus::Failed;
}

ScanStatus Scanner::scan(const char* data, uint64_t& pos, uint64_t size) {
  const char* p = data + pos;
  const char* const end = data + size;
  char c;

#define JSON_NEED_MORE(state)              \
  do {                                     \
    state_ = (state);                      \
    pos = static_cast<uint64_t>(p - data); \
    return ScanStatus::NeedMore;           \
  } while (false)

  switch (state_) {
    case State::Top:
      goto top;
    case State::Value:
      goto value;
    case State::ValueOrArrayEnd:
      goto valueOrArrayEnd;
    case State::KeyOrObjectEnd:
      goto keyOrObjectEnd;
    case State::Key:
      goto key;
    case State::KeyString:
      goto keyString;
    case State::ValueString:
      goto valueString;
    case State::Colon:
      goto colon;
    case State::AfterValue:
      goto afterValue;
    case State::Negative:
      goto negative;
    case State::Zero:
      goto zero;
    case State::IntegerDigits:
      goto integerDigits;
    case State::Dot:
      goto dot;
    case State::FractionDigits:
      goto fractionDigits;
    case State::Exponent:
      goto exponent;
    case State::ExponentSign:
      goto exponentSign;
    case State::ExponentDigits:
      goto exponentDigits;
    case State::Literal:
      goto literal;
    case State::Finished:
    case State::Failed:
      return ScanStatus::Failed;
  }

top:
  p = skipBlanks(p);
  if (p == end) JSON_NEED_MORE(State::Top);
  topByte_ = *p;
  topObject_ = *p == '{';
  goto beginValue;

value:
  p = skipBlanks(p);
beginValue:
  c = *p;
  if (memberPending_ && p != end) {
    valueStart_ = static_cast<uint64_t>(p - data);
    memberPending_ = false;
  }
  switch (c) {
    case '{':
      if (depth_ == kMaxDepth) return fail(c, "exceeded max depth");
      stack_[depth_++] = kObject;
      ++p;
      goto keyOrObjectEnd;
    case '[':
      if (depth_ == kMaxDepth) return fail(c, "exceeded max depth");
      stack_[depth_++] = kArray;
      ++p;
      goto valueOrArrayEnd;
    case '"':
      ++p;
      stringEscaped_ = false;
      stringHigh_ = 0;
      goto valueString;
    case '-':
      ++p;
      goto negative;
    case '0':
      ++p;
      goto zero;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      ++p;
      goto integerDigits;
    case 't':
      literal_ = "true";
      goto beginLiteral;
    case 'f':
      literal_ = "false";
      goto beginLiteral;
    case 'n':
      literal_ = "null";
      goto beginLiteral;
    default:
      if (p == end) JSON_NEED_MORE(State::Value);
      return fail(c, "looking for beginning of value");
  }

valueOrArrayEnd:
  p = skipBlanks(p);
  if (*p == ']') {
    ++p;
    --depth_;
    goto valueEnd;
  }
  if (p == end) JSON_NEED_MORE(State::ValueOrArrayEnd);
  goto beginValue;

keyOrObjectEnd:
  p = skipBlanks(p);
  if (*p == '}') {
    ++p;
    --depth_;
    goto valueEnd;
  }
  if (p == end) JSON_NEED_MORE(State::KeyOrObjectEnd);
  goto beginKey;

key:
  p = skipBlanks(p);
beginKey:
  if (*p != '"') {
    if (p == end) JSON_NEED_MORE(State::Key);
    return fail(*p, "looking for beginning of object key string");
  }
  ++p;
  stringEscaped_ = false;
  stringHigh_ = 0;
  if (depth_ == 1 && topObject_) {
    nameStart_ = static_cast<uint64_t>(p - data);
    inMember_ = true;
  }

keyString:
  if (const ScanStatus body = scanString(p, end); body != ScanStatus::Done) {
    if (body == ScanStatus::Failed) return body;
    JSON_NEED_MORE(State::KeyString);
  }
  if (depth_ == 1 && topObject_) recordName(data, p - 1);
colon:
  if (*p != ':') {
    p = skipBlanks(p);
    if (*p != ':') {
      if (p == end) JSON_NEED_MORE(State::Colon);
      return fail(*p, "after object key");
    }
  }
  ++p;
  if (depth_ == 1 && topObject_) memberPending_ = true;
  goto value;

valueString:
  if (const ScanStatus body = scanString(p, end); body != ScanStatus::Done) {
    if (body == ScanStatus::Failed) return body;
    JSON_NEED_MORE(State::ValueString);
  }
  goto valueEnd;

negative:
  c = *p;
  if (c == '0') {
    ++p;
    goto zero;
  }
  if (c >= '1' && c <= '9') {
    ++p;
    goto integerDigits;
  }
  if (p == end) JSON_NEED_MORE(State::Negative);
  return fail(c, "in numeric literal");

integerDigits:
  while (isDigit(*p)) ++p;
  if (p == end) JSON_NEED_MORE(State::IntegerDigits);
zero:
  c = *p;
  if (c == '.') {
    ++p;
    goto dot;
  }
  if (c == 'e' || c == 'E') {
    ++p;
    goto exponent;
  }
  if (p == end) JSON_NEED_MORE(State::Zero);
  goto valueEnd;

dot:
  if (isDigit(*p)) {
    ++p;
    goto fractionDigits;
  }
  if (p == end) JSON_NEED_MORE(State::Dot);
  return fail(*p, "after decimal point in numeric literal");

fractionDigits:
  while (isDigit(*p)) ++p;
  if (p == end) JSON_NEED_MORE(State::FractionDigits);
  c = *p;
  if (c == 'e' || c == 'E') {
    ++p;
    goto exponent;
  }
  goto valueEnd;

exponent:
  if (p == end) JSON_NEED_MORE(State::Exponent);
  if (*p == '+' || *p == '-') ++p;
exponentSign:
  if (isDigit(*p)) {
    ++p;
    goto exponentDigits;
  }
  if (p == end) JSON_NEED_MORE(State::ExponentSign);
  return fail(*p, "in exponent of numeric literal");

exponentDigits:
  while (isDigit(*p)) ++p;
  if (p == end) JSON_NEED_MORE(State::ExponentDigits);
  goto valueEnd;

beginLiteral:
  ++p;
  literalIndex_ = 1;
literal:
  while (literal_[literalIndex_] != '\0') {
    if (*p != literal_[literalIndex_]) {
      if (p == end) JSON_NEED_MORE(State::Literal);
      return failLiteral(*p);
    }
    ++p;
    ++literalIndex_;
  }
  goto valueEnd;

valueEnd:
  if (depth_ == 1 && topObject_) {
    completed_.push_back(
        {nameBegin_, nameSize_, valueStart_, static_cast<uint64_t>(p - data), nameDecoded_});
    inMember_ = false;
  }
  if (depth_ == 0) {
    state_ = State::Finished;
    pos = static_cast<uint64_t>(p - data);
    return ScanStatus::Done;
  }
afterValue:
  c = *p;
  if (isBlank(c)) {
    p = skipBlanks(p);
    c = *p;
  }
  if (stack_[depth_ - 1] == kObject) {
    if (c == ',') {
      ++p;
      goto key;
    }
    if (c == '}') {
      ++p;
      --depth_;
      goto valueEnd;
    }
    if (p == end) JSON_NEED_MORE(State::AfterValue);
    return fail(c, "after object key:value pair");
  }
  if (c == ',') {
    ++p;
    goto value;
  }
  if (c == ']') {
    ++p;
    --depth_;
    goto valueEnd;
  }
  if (p == end) JSON_NEED_MORE(State::AfterValue);
  return fail(c, "after array element");

#undef JSON_NEED_MORE
}

}  // namespace

// Reads chunks into a buffer that keeps only the member being read, hands over the members each
// chunk completes and moves the rest to the front before the next read.
class MemberReader {
 public:
  static common::Result<Kind> read(ByteSource& source, MemberSink& sink);
};

common::Result<Kind> MemberReader::read(ByteSource& source, MemberSink& sink) {
  // Small enough that a chunk is still in cache when its members are converted, large enough that
  // reads and hand-overs are few.
  constexpr uint64_t kChunk = uint64_t{256} * 1024;
  constexpr uint64_t kMinimumRead = uint64_t{64} * 1024;

  common::MappedArray<char> buffer;
  buffer.reserve(kChunk);
  uint64_t size = 0;
  uint64_t pos = 0;
  Scanner scanner;
  std::vector<Member> batch;

  ScanStatus status = ScanStatus::NeedMore;
  for (;;) {
    // A member larger than the buffer makes it grow (at least doubling), so the work stays linear.
    if (buffer.capacity() - size - detail::kPadding < kMinimumRead) {
      buffer.reserve(buffer.capacity() + 1);
    }
    buffer.resize(buffer.capacity());  // the reads fill the free room directly
    // One read brings at most a chunk, however much room an earlier large member left: the
    // members of one scan wait in lists until they are handed over, so a read of a gigabyte of
    // small members would hold all of them at once.
    const uint64_t room = buffer.capacity() - size - detail::kPadding;
    common::Result<size_t> chunk =
        source.read(buffer.data() + size, static_cast<size_t>(std::min(room, kChunk)));
    if (!chunk.ok()) return std::move(chunk).status();
    if (chunk.value() == 0) {
      status = scanner.finish();
      break;
    }
    size += chunk.value();
    char* data = buffer.data();
    std::memset(data + size, 0, detail::kPadding);
    status = scanner.scan(data, pos, size);
    if (status == ScanStatus::Failed) break;
    if (!scanner.completed().empty()) {
      batch.clear();
      const std::string& decoded = scanner.decodedNames();
      for (const Scanner::Completed& member : scanner.completed()) {
        const char* name = member.nameDecoded ? decoded.data() : data;
        batch.push_back(
            Member{std::string_view(name + member.nameBegin, member.nameSize),
                   Value(data + member.valueBegin, member.valueEnd - member.valueBegin)});
      }
      sink.members(batch);
      scanner.forgetCompleted();
    }
    if (status == ScanStatus::Done) break;
    const uint64_t keep = scanner.firstNeeded(pos);
    if (keep != 0) {
      std::memmove(data, data + keep, size - keep);
      size -= keep;
      pos -= keep;
      scanner.dropFront(keep);
    }
    // After an unusually large member, the memory it needed goes back.
    if (buffer.capacity() > 8 * kChunk && size + kMinimumRead < kChunk) buffer.shrinkTo(kChunk);
  }
  if (status == ScanStatus::Failed) {
    return common::Status::failure(common::ErrorCode::kInvalidJSON, std::move(scanner.error()));
  }
  return detail::kindStartingWith(scanner.topByte());
}

common::Result<Kind> readMembers(ByteSource& source, MemberSink& sink) {
  return MemberReader::read(source, sink);
}

// ---------------------------------------------------------------------------------------------
// Document

// The members' names and values copied one after another, each value followed by padding.
struct Document::Impl {
  struct Entry {
    uint64_t name;
    uint64_t nameSize;
    uint64_t value;
    uint64_t valueSize;
  };
  Kind kind = Kind::Null;
  std::string bytes;
  std::vector<Entry> entries;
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

struct DocumentReader final : MemberSink {
  Document::Impl& impl;
  explicit DocumentReader(Document::Impl& target) : impl(target) {}

  void members(std::span<const Member> batch) override {
    for (const Member& member : batch) {
      const std::string_view value = member.value.text();
      Document::Impl::Entry entry{impl.bytes.size(), member.name.size(), 0, value.size()};
      impl.bytes.append(member.name);
      entry.value = impl.bytes.size();
      impl.bytes.append(value);
      impl.bytes.append(detail::kPadding, '\0');
      impl.entries.push_back(entry);
    }
  }

  // Keeps the last member of each name, at the position of that last occurrence.
  void removeRepeatedNames() {
    std::unordered_map<std::string_view, size_t> last;
    const char* bytes = impl.bytes.data();
    auto name = [&](const Document::Impl::Entry& entry) {
      return std::string_view(bytes + entry.name, entry.nameSize);
    };
    for (size_t i = 0; i < impl.entries.size(); ++i) last[name(impl.entries[i])] = i;
    size_t kept = 0;
    for (size_t i = 0; i < impl.entries.size(); ++i) {
      if (last[name(impl.entries[i])] == i) impl.entries[kept++] = impl.entries[i];
    }
    impl.entries.resize(kept);
  }

  static common::Result<Document> read(ByteSource& source);
};

common::Result<Document> readDocument(ByteSource& source) {
  return DocumentReader::read(source);
}

common::Result<Document> DocumentReader::read(ByteSource& source) {
  auto impl = std::make_unique<Document::Impl>();
  DocumentReader reader(*impl);
  common::Result<Kind> read = readMembers(source, reader);
  if (!read.ok()) return std::move(read).status();
  impl->kind = read.value();
  reader.removeRepeatedNames();
  return Document(std::move(impl));
}

}  // namespace json
