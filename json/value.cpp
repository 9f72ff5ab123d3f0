// Walking a verified value: an iterative pass over its text that reports events to a Handler.
#include <string>

#include "json/json_reader.h"
#include "json/text.h"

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

}  // namespace

Kind Value::kind() const {
  return detail::kindStartingWith(*begin_);
}

bool Value::walk(Handler& handler) const {
  std::string scratch;
  return walk(handler, scratch);
}

bool Value::walk(Handler& handler, std::string& text) const {
  const char* p = begin_;
  // One bit per open level: set for an object, clear for an array. No recursion, no allocation.
  uint64_t objects[(kMaxDepth + 63) / 64];
  uint32_t depth = 0;
  auto isObject = [&](uint32_t level) { return (objects[level >> 6] >> (level & 63)) & 1; };
  auto open = [&](bool object) {
    const uint64_t bit = uint64_t{1} << (depth & 63);
    if (object) {
      objects[depth >> 6] |= bit;
    } else {
      objects[depth >> 6] &= ~bit;
    }
    ++depth;
  };

value:
  p = detail::skipBlanks(p);
  switch (*p) {
    case '{':
      if (!handler.objectStart()) return false;
      p = detail::skipBlanks(p + 1);
      if (*p == '}') {
        ++p;
        if (!handler.objectEnd()) return false;
        goto afterValue;
      }
      open(true);
      goto key;
    case '[':
      if (!handler.arrayStart()) return false;
      p = detail::skipBlanks(p + 1);
      if (*p == ']') {
        ++p;
        if (!handler.arrayEnd()) return false;
        goto afterValue;
      }
      open(false);
      goto value;
    case '"': {
      ++p;
      if (!handler.string(detail::readString(p, text))) return false;
      goto afterValue;
    }
    case 't':
      p += 4;
      if (!handler.boolean(true)) return false;
      goto afterValue;
    case 'f':
      p += 5;
      if (!handler.boolean(false)) return false;
      goto afterValue;
    case 'n':
      p += 4;
      if (!handler.null()) return false;
      goto afterValue;
    default: {
      const char* start = p;
      p = skipNumber(p);
      if (!handler.number(std::string_view(start, static_cast<size_t>(p - start)))) return false;
      goto afterValue;
    }
  }

afterValue:
  while (depth != 0) {
    p = detail::skipBlanks(p);
    const char c = *p++;
    if (c == ',') {
      if (isObject(depth - 1)) goto key;
      goto value;
    }
    --depth;
    if (c == '}') {
      if (!handler.objectEnd()) return false;
    } else {
      if (!handler.arrayEnd()) return false;
    }
  }
  return true;

key:
  p = detail::skipBlanks(p) + 1;  // the opening quote
  if (!handler.key(detail::readString(p, text))) return false;
  p = detail::skipBlanks(p) + 1;  // the colon
  goto value;
}

}  // namespace json
