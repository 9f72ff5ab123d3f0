// Internal: the kind of a verified JSON value, told by its first byte.
#pragma once

#include "json/json_reader.h"

namespace json::detail {

// The kind of the verified value whose first byte is `firstByte`.
inline Kind kindStartingWith(char firstByte) {
  switch (firstByte) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Boolean;
    case 'n':
      return Kind::Null;
    default:
      return Kind::Number;
  }
}

}  // namespace json::detail
