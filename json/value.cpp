// Walking a verified value: an iterative pass over its text that reports events to a Handler.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/text.h"
#include "json/value_kind.h"

namespace json {
namespace {

// The end of a verified number literal: -? digits (. digits)? ([eE] [+-]? digits)?
const char* skipNumber(const char* p) {
  if (*p == '-') ++p;
  p = detail::skipDigits(p);
  if (*p == '.') p = detail::skipDigits(p + 1);
  if ((*p | 0x20) == 'e') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    p = detail::skipDigits(p);
  }
  return p;
}

// The containers open around the walk's position, innermost last: one bit per level, set for an
// object and clear for an array. A verified value nests at most kMaxDepth levels, so a fixed array
// holds them: no recursion and no allocation, however deep the input.
class OpenContainers {
 public:
  bool empty() const { return depth_ == 0; }
  bool innermostIsObject() const {
    const uint32_t level = depth_ - 1;
    return ((objects_[level >> 6] >> (level & 63)) & 1) != 0;
  }
  void push(bool object) {
    const uint64_t bit = uint64_t{1} << (depth_ & 63);
    if (object) {
      objects_[depth_ >> 6] |= bit;
    } else {
      objects_[depth_ >> 6] &= ~bit;
    }
    ++depth_;
  }
  void pop() { --depth_; }

 private:
  uint64_t objects_[(kMaxDepth + 63) / 64];
  uint32_t depth_ = 0;
};

// One walk over a verified value's text. Each step reports what it reads and says where the walk
// goes on; the steps are inlined into run(), so the position stays in a register (which it would
// not if the walk held the stack of open containers itself).
class Walk {
 public:
  Walk(const char* p, Handler& handler, std::string& scratch, OpenContainers& containers)
      : p_(p), handler_(handler), scratch_(scratch), containers_(containers) {}

  // Whether the walk reached the value's end without the handler stopping it.
  bool run();

 private:
  // Where the walk goes on: a value starts, a value has ended, or the walk is over.
  enum class Next : uint8_t { Value, AfterValue, Stopped, Done };

  static Next goOnIf(bool handlerGoesOn) {
    return handlerGoesOn ? Next::AfterValue : Next::Stopped;
  }
  std::string_view readString();
  Next value();
  Next object();
  Next array();
  Next string();
  Next number();
  Next key();
  Next afterValue();

  const char* p_;
  Handler& handler_;
  std::string& scratch_;
  OpenContainers& containers_;
};

// The string whose body starts at the position, which moves past its closing quote. The reader
// gets a copy of the position: given the member's own address, it would keep the whole walk in
// memory.
[[gnu::always_inline]] inline std::string_view Walk::readString() {
  const char* p = p_;
  const std::string_view text = detail::readString(p, scratch_);
  p_ = p;
  return text;
}

[[gnu::always_inline]] inline Walk::Next Walk::value() {
  p_ = detail::skipBlanks(p_);
  switch (*p_) {
    case '{':
      return object();
    case '[':
      return array();
    case '"':
      return string();
    case 't':
      p_ += 4;
      return goOnIf(handler_.boolean(true));
    case 'f':
      p_ += 5;
      return goOnIf(handler_.boolean(false));
    case 'n':
      p_ += 4;
      return goOnIf(handler_.null());
    default:
      return number();
  }
}

[[gnu::always_inline]] inline Walk::Next Walk::object() {
  if (!handler_.objectStart()) return Next::Stopped;
  p_ = detail::skipBlanks(p_ + 1);
  if (*p_ == '}') {
    ++p_;
    return goOnIf(handler_.objectEnd());
  }
  containers_.push(true);
  return key();
}

[[gnu::always_inline]] inline Walk::Next Walk::array() {
  if (!handler_.arrayStart()) return Next::Stopped;
  p_ = detail::skipBlanks(p_ + 1);
  if (*p_ == ']') {
    ++p_;
    return goOnIf(handler_.arrayEnd());
  }
  containers_.push(false);
  return Next::Value;
}

[[gnu::always_inline]] inline Walk::Next Walk::string() {
  ++p_;
  return goOnIf(handler_.string(readString()));
}

[[gnu::always_inline]] inline Walk::Next Walk::number() {
  const char* start = p_;
  p_ = skipNumber(p_);
  return goOnIf(handler_.number(std::string_view(start, static_cast<size_t>(p_ - start))));
}

// A member's name, up to its value.
[[gnu::always_inline]] inline Walk::Next Walk::key() {
  p_ = detail::skipBlanks(p_) + 1;  // the opening quote
  if (!handler_.key(readString())) return Next::Stopped;
  p_ = detail::skipBlanks(p_) + 1;  // the colon
  return Next::Value;
}

// After a value: a comma goes on to the next member or element, a closing bracket ends the
// innermost container (and maybe more around it).
[[gnu::always_inline]] inline Walk::Next Walk::afterValue() {
  while (!containers_.empty()) {
    p_ = detail::skipBlanks(p_);
    const char c = *p_++;
    if (c == ',') return containers_.innermostIsObject() ? key() : Next::Value;
    containers_.pop();
    if (!(c == '}' ? handler_.objectEnd() : handler_.arrayEnd())) return Next::Stopped;
  }
  return Next::Done;
}

// afterValue() goes on to a value or ends the walk, never to another value's end: so each round is
// one value and at most one afterValue(), with no dispatch between the steps.
bool Walk::run() {
  for (;;) {
    Next next = value();
    if (next == Next::AfterValue) next = afterValue();
    if (next != Next::Value) return next == Next::Done;
  }
}

}  // namespace

Kind Value::kind() const {
  return detail::kindStartingWith(*begin_);
}

bool Value::walk(Handler& handler) const {
  std::string scratch;
  return walk(handler, scratch);
}

bool Value::walk(Handler& handler, std::string& scratch) const {
  OpenContainers containers;
  return Walk(begin_, handler, scratch, containers).run();
}

}  // namespace json
