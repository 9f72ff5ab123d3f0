// Helpers the tests and the fuzz targets share: hex texts and a recorder of JSON walks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"

namespace test_support {

// Bytes as upper-case hexadecimal pairs separated by blanks ("E1 41 61"), for readable
// expectations.
std::string hex(std::span<const uint8_t> bytes);
// The bytes of a text, so shown.
std::string hex(std::string_view text);

// The bytes of a text of hexadecimal pairs, blanks between them ignored: "E1 41 61" or "E14161".
std::vector<uint8_t> fromHex(std::string_view text);

// One event of a walk: '{' '}' '[' ']', 'K' (a name), 'S' (a string), 'N' (a number literal),
// 'T' 'F' (the booleans) or 'Z' (null), with the text of the three that have one.
struct JsonEvent {
  char tag;
  std::string text;
  bool operator==(const JsonEvent&) const = default;
};

// Records every event of the walks it is handed to, in order; it never stops a walk.
class JsonRecorder final : public json::Handler {
 public:
  std::vector<JsonEvent> events;

  // The events as one text, separated by '|': "{|Ka|N1|}".
  std::string text() const;

  bool objectStart() override { return add('{'); }
  bool objectEnd() override { return add('}'); }
  bool arrayStart() override { return add('['); }
  bool arrayEnd() override { return add(']'); }
  bool key(std::string_view name) override { return add('K', name); }
  bool string(std::string_view text) override { return add('S', text); }
  bool number(std::string_view literal) override { return add('N', literal); }
  bool boolean(bool value) override { return add(value ? 'T' : 'F'); }
  bool null() override { return add('Z'); }

 private:
  bool add(char tag, std::string_view text = {}) {
    events.push_back({tag, std::string(text)});
    return true;
  }
};

}  // namespace test_support
