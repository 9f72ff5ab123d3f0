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
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/bytes.h"
#include "common/mapped_array.h"
#include "common/quote.h"
#include "common/system_error.h"
#include "json/text.h"
#include "json/value_kind.h"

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

Result<size_t> FileDescriptorSource::read(char* buffer, size_t capacity) {
  constexpr size_t kMaxRead = size_t{1} << 30;
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, capacity < kMaxRead ? capacity : kMaxRead);
    if (count >= 0) return static_cast<size_t>(count);
    const int error = common::retryOrError(fd_, POLLIN);
    if (error == 0) continue;
    return Status::failure(ErrorCode::kReadFailed,
                           "read " + name_ + ": " + common::systemReason(error));
  }
}

MemorySource::MemorySource(std::string_view bytes, size_t maxChunk)
    : rest_(bytes), maxChunk_(maxChunk == 0 ? 1 : maxChunk) {}

Result<size_t> MemorySource::read(char* buffer, size_t capacity) {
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

// Where the scanner stands; each state names what it expects next. The last three are outcomes
// that the steps hand back to scan().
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
  NeedMore,         // the data ran out; state_ holds where to go on
  Finished,
  Failed,
};

enum Container : uint8_t { kArray = 0, kObject = 1 };

using common::isDigit;
using detail::isBlank;
using detail::skipBlanks;

// The chunk being scanned and the position in it. Every step takes it by reference; all of them
// are inlined into scan(), so the position stays in a register.
struct Cursor {
  const char* p;
  const char* const data;
  const char* const end;

  uint64_t offset() const { return static_cast<uint64_t>(p - data); }
  bool atEnd() const { return p == end; }
};

// Verifies JSON as Go's encoding/json scanner does, resumably across chunks. Each step below
// handles one state. It goes on directly into a following step that is not reached otherwise (a
// name into its colon, a '{' into its first name, a ',' into the next name, a quote into the
// string) and hands every other next state back to scan(), which dispatches on it: so no step
// calls itself, and the code of each exists about once.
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
  // Steps, one per state (numbers share one); each returns the state to go on in.
  State top(Cursor& at);
  State value(Cursor& at);
  State beginValue(Cursor& at);
  State valueOrArrayEnd(Cursor& at);
  State keyOrObjectEnd(Cursor& at);
  State key(Cursor& at);
  State beginKey(Cursor& at);
  State keyString(Cursor& at);
  State colon(Cursor& at);
  State valueString(Cursor& at);
  State number(Cursor& at, State part);
  State beginLiteral(Cursor& at, const char* word);
  State literal(Cursor& at);
  State afterValue(Cursor& at);
  State afterScalar(Cursor& at);
  State open(Cursor& at, Container container);

  ScanStatus scanString(const char*& p, const char* end, uint32_t& nonASCII);
  bool completeValue(const Cursor& at);
  bool atTopMember() const { return depth_ == 1 && topObject_; }
  State suspend(State resume) {
    state_ = resume;
    return State::NeedMore;
  }
  [[gnu::cold, gnu::noinline]] State fail(char c, const char* context);
  [[gnu::cold, gnu::noinline]] State failLiteral(char c);
  void recordName(const char* data, const char* closingQuote);

  std::unique_ptr<uint8_t[]> stack_;
  uint32_t depth_ = 0;
  State state_ = State::Top;
  char topByte_ = 0;
  bool topObject_ = false;
  bool inMember_ = false;          // between a top-level name's opening quote and its value's end
  bool memberPending_ = false;     // a top-level member's colon was seen, its value not yet
  bool nameEscaped_ = false;       // the current top-level name has a backslash
  bool nameDecoded_ = false;       // the current top-level name is in decodedNames_
  uint32_t nameNonASCII_ = 0;      // nonzero once the current top-level name has a byte >= 0x80
  const char* literal_ = nullptr;  // the literal being matched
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

State Scanner::fail(char c, const char* context) {
  state_ = State::Failed;
  // The byte stands for the character with its number (ISO 8859-1), shown as Go's encoding/json
  // shows it: in single quotes, escaped as a Go character literal.
  error_ = "invalid character '";
  common::appendQuotedRune(error_, static_cast<unsigned char>(c), '\'');
  error_ += "' ";
  error_ += context;
  return State::Failed;
}

State Scanner::failLiteral(char c) {
  std::string context = "in literal ";
  context += literal_;
  context += " (expecting '";
  context += literal_[literalIndex_];
  context += "')";
  return fail(c, context.c_str());
}

void Scanner::recordName(const char* data, const char* closingQuote) {
  const char* begin = data + nameStart_;
  if (!nameEscaped_ && (nameNonASCII_ == 0 || detail::isValidUTF8(begin, closingQuote))) {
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

// The body of a string, names and values alike, a run of plain bytes at a time; `nonASCII`
// becomes nonzero when a byte of 0x80 or above passes. Done leaves `p` just after the closing
// quote; NeedMore leaves it where scanning resumes once more data has come (at the end, or at a
// backslash whose escape is incomplete).
[[gnu::always_inline]] inline ScanStatus Scanner::scanString(const char*& p, const char* end,
                                                             uint32_t& nonASCII) {
  for (;;) {
    p = detail::findStringStop(p, nonASCII);
    const char c = *p;
    if (c == '"') {
      ++p;
      return ScanStatus::Done;
    }
    if (c != '\\') {
      if (p == end) return ScanStatus::NeedMore;
      fail(c, "in string literal");
      return ScanStatus::Failed;
    }
    if (end - p < 2) return ScanStatus::NeedMore;
    nameEscaped_ = true;  // counts only for a top-level name, which resets it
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
          if (!common::isHexDigit(p[i])) {
            fail(p[i], "in \\u hexadecimal character escape");
            return ScanStatus::Failed;
          }
        }
        p += 6;
        continue;
      default:
        fail(p[1], "in string escape code");
        return ScanStatus::Failed;
    }
  }
}

// A value has ended at the cursor: hands over the top-level member it completes, if any. Returns
// whether it was the whole document.
[[gnu::always_inline]] inline bool Scanner::completeValue(const Cursor& at) {
  if (atTopMember()) {
    completed_.push_back({nameBegin_, nameSize_, valueStart_, at.offset(), nameDecoded_});
    inMember_ = false;
  }
  return depth_ == 0;
}

[[gnu::always_inline]] inline State Scanner::top(Cursor& at) {
  at.p = skipBlanks(at.p);
  if (at.atEnd()) return suspend(State::Top);
  topByte_ = *at.p;
  topObject_ = *at.p == '{';
  return State::Value;
}

[[gnu::always_inline]] inline State Scanner::value(Cursor& at) {
  at.p = skipBlanks(at.p);
  return beginValue(at);
}

[[gnu::always_inline]] inline State Scanner::beginValue(Cursor& at) {
  const char c = *at.p;
  if (memberPending_ && !at.atEnd()) {
    valueStart_ = at.offset();
    memberPending_ = false;
  }
  switch (c) {
    case '{':
      if (open(at, kObject) == State::Failed) return State::Failed;
      return keyOrObjectEnd(at);
    case '[':
      return open(at, kArray);
    case '"':
      ++at.p;
      return valueString(at);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      ++at.p;
      return number(at, c == '-' ? State::Negative : c == '0' ? State::Zero : State::IntegerDigits);
    case 't':
      return beginLiteral(at, "true");
    case 'f':
      return beginLiteral(at, "false");
    case 'n':
      return beginLiteral(at, "null");
    default:
      if (at.atEnd()) return suspend(State::Value);
      return fail(c, "looking for beginning of value");
  }
}

// Enters an object or array at the cursor's '{' or '['; for an array, the state after it.
[[gnu::always_inline]] inline State Scanner::open(Cursor& at, Container container) {
  if (depth_ == kMaxDepth) return fail(*at.p, "exceeded max depth");
  stack_[depth_++] = container;
  ++at.p;
  return State::ValueOrArrayEnd;
}

[[gnu::always_inline]] inline State Scanner::valueOrArrayEnd(Cursor& at) {
  at.p = skipBlanks(at.p);
  if (*at.p == ']') {
    ++at.p;
    --depth_;
    return completeValue(at) ? State::Finished : State::AfterValue;
  }
  if (at.atEnd()) return suspend(State::ValueOrArrayEnd);
  return State::Value;
}

[[gnu::always_inline]] inline State Scanner::keyOrObjectEnd(Cursor& at) {
  at.p = skipBlanks(at.p);
  if (*at.p == '}') {
    ++at.p;
    --depth_;
    return completeValue(at) ? State::Finished : State::AfterValue;
  }
  if (at.atEnd()) return suspend(State::KeyOrObjectEnd);
  return beginKey(at);
}

[[gnu::always_inline]] inline State Scanner::key(Cursor& at) {
  at.p = skipBlanks(at.p);
  return beginKey(at);
}

[[gnu::always_inline]] inline State Scanner::beginKey(Cursor& at) {
  if (*at.p != '"') {
    if (at.atEnd()) return suspend(State::Key);
    return fail(*at.p, "looking for beginning of object key string");
  }
  ++at.p;
  if (atTopMember()) {
    nameStart_ = at.offset();
    inMember_ = true;
    nameEscaped_ = false;
    nameNonASCII_ = 0;
  }
  return keyString(at);
}

[[gnu::always_inline]] inline State Scanner::keyString(Cursor& at) {
  // Only a top-level name is handed over, and only there whether it needs decoding counts.
  uint32_t nonASCII = 0;
  const ScanStatus body = scanString(at.p, at.end, nonASCII);
  const bool topName = atTopMember();
  if (topName) nameNonASCII_ |= nonASCII;
  if (body != ScanStatus::Done) {
    return body == ScanStatus::Failed ? State::Failed : suspend(State::KeyString);
  }
  if (topName) recordName(at.data, at.p - 1);
  return colon(at);
}

[[gnu::always_inline]] inline State Scanner::colon(Cursor& at) {
  if (*at.p != ':') {
    at.p = skipBlanks(at.p);
    if (*at.p != ':') {
      if (at.atEnd()) return suspend(State::Colon);
      return fail(*at.p, "after object key");
    }
  }
  ++at.p;
  if (atTopMember()) memberPending_ = true;
  return State::Value;
}

[[gnu::always_inline]] inline State Scanner::valueString(Cursor& at) {
  uint32_t nonASCII = 0;  // values are only verified here, decoded when walked
  if (const ScanStatus body = scanString(at.p, at.end, nonASCII); body != ScanStatus::Done) {
    return body == ScanStatus::Failed ? State::Failed : suspend(State::ValueString);
  }
  return afterScalar(at);
}

// A number literal from the given part of its grammar on: -? (0 | [1-9][0-9]*) (. [0-9]+)?
// ([eE] [+-]? [0-9]+)?
[[gnu::always_inline]] inline State Scanner::number(Cursor& at, State part) {
  const char*& p = at.p;
  for (;;) {
    switch (part) {
      case State::Negative:
        if (isDigit(*p)) {
          part = *p == '0' ? State::Zero : State::IntegerDigits;
          ++p;
          continue;
        }
        if (at.atEnd()) return suspend(State::Negative);
        return fail(*p, "in numeric literal");
      case State::IntegerDigits:
        p = detail::skipDigits(p);
        if (at.atEnd()) return suspend(State::IntegerDigits);
        [[fallthrough]];
      case State::Zero:
        if (*p == '.') {
          ++p;
          part = State::Dot;
          continue;
        }
        if (*p == 'e' || *p == 'E') {
          ++p;
          part = State::Exponent;
          continue;
        }
        if (at.atEnd()) return suspend(State::Zero);
        return afterScalar(at);
      case State::Dot:
        if (isDigit(*p)) {
          ++p;
          part = State::FractionDigits;
          continue;
        }
        if (at.atEnd()) return suspend(State::Dot);
        return fail(*p, "after decimal point in numeric literal");
      case State::FractionDigits:
        p = detail::skipDigits(p);
        if (at.atEnd()) return suspend(State::FractionDigits);
        if (*p == 'e' || *p == 'E') {
          ++p;
          part = State::Exponent;
          continue;
        }
        return afterScalar(at);
      case State::Exponent:
        if (at.atEnd()) return suspend(State::Exponent);
        if (*p == '+' || *p == '-') ++p;
        [[fallthrough]];
      case State::ExponentSign:
        if (isDigit(*p)) {
          ++p;
          part = State::ExponentDigits;
          continue;
        }
        if (at.atEnd()) return suspend(State::ExponentSign);
        return fail(*p, "in exponent of numeric literal");
      case State::ExponentDigits:
        p = detail::skipDigits(p);
        if (at.atEnd()) return suspend(State::ExponentDigits);
        return afterScalar(at);
      default:
        __builtin_unreachable();
    }
  }
}

[[gnu::always_inline]] inline State Scanner::beginLiteral(Cursor& at, const char* word) {
  literal_ = word;
  ++at.p;
  literalIndex_ = 1;
  return literal(at);
}

[[gnu::always_inline]] inline State Scanner::literal(Cursor& at) {
  while (literal_[literalIndex_] != '\0') {
    if (*at.p != literal_[literalIndex_]) {
      if (at.atEnd()) return suspend(State::Literal);
      return failLiteral(*at.p);
    }
    ++at.p;
    ++literalIndex_;
  }
  return afterScalar(at);
}

[[gnu::always_inline]] inline State Scanner::afterScalar(Cursor& at) {
  return completeValue(at) ? State::Finished : State::AfterValue;
}

// After a value inside an object or array: a comma goes on to the next member or element, a
// closing bracket ends the container (and maybe more around it).
[[gnu::always_inline]] inline State Scanner::afterValue(Cursor& at) {
  for (;;) {
    if (isBlank(*at.p)) at.p = skipBlanks(at.p);
    const char c = *at.p;
    const bool inObject = stack_[depth_ - 1] == kObject;
    if (c == ',') {
      ++at.p;
      return inObject ? key(at) : State::Value;
    }
    if (c == (inObject ? '}' : ']')) {
      ++at.p;
      --depth_;
      if (completeValue(at)) return State::Finished;
      continue;
    }
    if (at.atEnd()) return suspend(State::AfterValue);
    return fail(c, inObject ? "after object key:value pair" : "after array element");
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
  if (state_ == State::Finished || state_ == State::Failed) return ScanStatus::Failed;
  Cursor at{data + pos, data, data + size};
  State state = state_;
  for (;;) {
    switch (state) {
      case State::Top:
        state = top(at);
        break;
      case State::Value:
        state = value(at);
        break;
      case State::ValueOrArrayEnd:
        state = valueOrArrayEnd(at);
        break;
      case State::KeyOrObjectEnd:
        state = keyOrObjectEnd(at);
        break;
      case State::Key:
        state = key(at);
        break;
      case State::KeyString:
        state = keyString(at);
        break;
      case State::ValueString:
        state = valueString(at);
        break;
      case State::Colon:
        state = colon(at);
        break;
      case State::AfterValue:
        state = afterValue(at);
        break;
      case State::Negative:
      case State::Zero:
      case State::IntegerDigits:
      case State::Dot:
      case State::FractionDigits:
      case State::Exponent:
      case State::ExponentSign:
      case State::ExponentDigits:
        state = number(at, state);
        break;
      case State::Literal:
        state = literal(at);
        break;
      case State::NeedMore:
        // Reached only from a step, which has set state_ to the state to resume in.
        pos = at.offset();
        return ScanStatus::NeedMore;
      case State::Finished:
        state_ = State::Finished;
        pos = at.offset();
        return ScanStatus::Done;
      case State::Failed:
        return ScanStatus::Failed;
    }
  }
}

// The input held for scanning: the chunks read since the first byte that scanning on still needs,
// followed by the zero padding. Only the member being read stays from one read to the next.
class InputBuffer {
 public:
  InputBuffer() { bytes_.reserve(kChunk); }

  const char* data() const { return bytes_.data(); }
  uint64_t size() const { return size_; }

  // Appends what one read of the source brings, at most a chunk, and pads it; 0 at the end of
  // input.
  Result<size_t> readFrom(ByteSource& source) {
    // A member larger than the buffer makes it grow (at least doubling), so the work stays linear.
    if (bytes_.capacity() - size_ - detail::kPadding < kMinimumRead) {
      bytes_.reserve(bytes_.capacity() + 1);
    }
    bytes_.resize(bytes_.capacity());  // the reads fill the free room directly
    // One read brings at most a chunk, however much room an earlier large member left: the
    // members of one scan wait in lists until they are handed over, so a read of a gigabyte of
    // small members would hold all of them at once.
    const uint64_t room = bytes_.capacity() - size_ - detail::kPadding;
    Result<size_t> count =
        source.read(bytes_.data() + size_, static_cast<size_t>(std::min(room, kChunk)));
    if (count.ok() && count.value() != 0) {
      size_ += count.value();
      std::memset(bytes_.data() + size_, 0, detail::kPadding);
    }
    return count;
  }

  // Forgets the first `count` bytes, moving the rest to the front.
  void dropFront(uint64_t count) {
    if (count != 0) {
      std::memmove(bytes_.data(), bytes_.data() + count, size_ - count);
      size_ -= count;
    }
    // After an unusually large member, the memory it needed goes back.
    if (bytes_.capacity() > 8 * kChunk && size_ + kMinimumRead < kChunk) bytes_.shrinkTo(kChunk);
  }

 private:
  // Small enough that a chunk is still in cache when its members are converted, large enough that
  // reads and hand-overs are few.
  static constexpr uint64_t kChunk = uint64_t{256} * 1024;
  static constexpr uint64_t kMinimumRead = uint64_t{64} * 1024;

  common::MappedArray<char> bytes_;
  uint64_t size_ = 0;
};

}  // namespace

Result<Kind> readMembers(ByteSource& source, MemberSink& sink) {
  InputBuffer input;
  uint64_t pos = 0;
  Scanner scanner;
  std::vector<Member> batch;
  // Hands over the members the last scan completed, as views into the input and the decoded names.
  auto handOver = [&] {
    batch.clear();
    const char* data = input.data();
    const std::string& decoded = scanner.decodedNames();
    for (const Scanner::Completed& member : scanner.completed()) {
      const char* name = member.nameDecoded ? decoded.data() : data;
      batch.push_back(Member{std::string_view(name + member.nameBegin, member.nameSize),
                             Value(data + member.valueBegin, member.valueEnd - member.valueBegin)});
    }
    const Scanner::Completed& first = scanner.completed().front();
    const uint64_t begin = first.nameDecoded ? first.valueBegin : first.nameBegin;
    sink.members(batch,
                 std::string_view(data + begin, scanner.completed().back().valueEnd - begin));
    scanner.forgetCompleted();
  };

  ScanStatus status = ScanStatus::NeedMore;
  for (;;) {
    Result<size_t> chunk = input.readFrom(source);
    if (!chunk.ok()) return std::move(chunk).status();
    if (chunk.value() == 0) {
      status = scanner.finish();
      break;
    }
    status = scanner.scan(input.data(), pos, input.size());
    if (status == ScanStatus::Failed) break;
    if (!scanner.completed().empty()) handOver();
    if (status == ScanStatus::Done) break;
    const uint64_t keep = scanner.firstNeeded(pos);
    input.dropFront(keep);
    pos -= keep;
    scanner.dropFront(keep);
  }
  if (status == ScanStatus::Failed) {
    return Status::failure(ErrorCode::kInvalidJSON, std::move(scanner.error()));
  }
  return detail::kindStartingWith(scanner.topByte());
}

}  // namespace json
