// Fuzz target: any bytes through the JSON reader, in chunks whose size the first byte picks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "json/document.h"
#include "json/json_reader.h"
#include "test_helpers.h"

namespace {

using fuzz_support::fail;

// The reader's failures: exact texts and the beginnings of the others.
constexpr std::string_view kExactMessages[] = {"EOF", "unexpected EOF"};
// These need only match the start of a message, so whatever follows the opening quote is accepted.
constexpr std::string_view kMessageBeginnings[] = {"invalid character '"};

// The fixed texts must match in full and the others only at their start. An empty message matches
// neither, which lets readAll use an empty error to mean success.
bool isReaderMessage(std::string_view error) {
  for (std::string_view exact : kExactMessages) {
    if (error == exact) return true;
  }
  for (std::string_view beginning : kMessageBeginnings) {
    if (fuzz_support::startsWith(error, beginning)) return true;
  }
  return false;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view literal) {
  // One cursor runs through the whole grammar; digits() moves it past a run of digits and returns
  // the run's length, so 0 means that a required digit is missing.
  size_t i = 0;
  auto digits = [&] {
    size_t begin = i;
    while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') ++i;
    return i - begin;
  };
  if (i < literal.size() && literal[i] == '-') ++i;
  // A leading zero must stand alone: for "01" the cursor stops at 1, no later branch takes the
  // second digit, and the final comparison fails.
  if (i < literal.size() && literal[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover characters make the literal invalid: "1.5x" stops at 3 of 4.
  return i == literal.size();
}

// What the walk reported must be valid: decoded texts valid UTF-8, number literals JSON syntax.
void checkEvents(const std::vector<test_support::JsonEvent>& events) {
  for (const test_support::JsonEvent& event : events) {
    if ((event.tag == 'K' || event.tag == 'S') && !fuzz_support::validUTF8(event.text)) {
      fail("a decoded text is not valid UTF-8", event.text);
    }
    if (event.tag == 'N' && !isJSONNumber(event.text)) {
      fail("a number literal is not JSON number syntax", event.text);
    }
  }
}

struct Outcome {
  std::string error;
  json::Kind kind = json::Kind::Null;
  std::vector<test_support::JsonEvent> events;
};

// Gives either an error or a kind with events. After a failure the kind stays Null and the events
// stay empty, so two failed outcomes can differ only in their error.
Outcome readAll(std::string_view text, size_t chunk) {
  json::MemorySource source(text, chunk);
  json::Result<json::Document> read = json::readDocument(source);
  Outcome outcome;
  if (!read.ok()) {
    if (read.code() != json::ErrorCode::kInvalidJSON)
      fail("not an invalid JSON failure", read.message());
    if (!isReaderMessage(read.message())) fail("not one of the reader's messages", read.message());
    outcome.error = read.message();
    return outcome;
  }
  const json::Document& document = read.value();
  if (document.kind() != json::Kind::Object && document.memberCount() != 0) {
    fail("members of a top-level value that is no object");
  }
  test_support::JsonRecorder recorder;
  // The set holds views, not copies, so the bytes of the names must stay in place until the loop
  // ends.
  std::unordered_set<std::string_view> names;
  for (size_t i = 0; i < document.memberCount(); ++i) {
    json::Member member = document.member(i);
    if (!names.insert(member.name).second) fail("a member name occurs twice", member.name);
    // The walk covers only the member's value, so its name is handed to the recorder separately,
    // ahead of the value's events.
    recorder.key(member.name);
    if (!member.value.walk(recorder)) fail("the walk stopped although the handler never stops it");
  }
  checkEvents(recorder.events);
  // A top-level value that is no object has no members and so records no events; the kind is what
  // still tells an array from a string when two outcomes are compared.
  outcome.kind = document.kind();
  outcome.events = std::move(recorder.events);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A first byte of 0 asks for the largest chunk size, 1 to 255 for that many bytes: the input 3,
  // '{', '}' reads "{}" with chunk size 3.
  const size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome chunked = readAll(text, chunk);
  // When the first run already used SIZE_MAX, a second would only repeat it.
  if (chunk != SIZE_MAX) {
    Outcome whole = readAll(text, SIZE_MAX);
    // This also catches one run failing where the other succeeds, since the success has an empty
    // error.
    if (chunked.error != whole.error) {
      fail("the chunk size changed the error", chunked.error + "\nversus\n" + whole.error);
    }
    if (chunked.kind != whole.kind || chunked.events != whole.events) {
      fail("the chunk size changed the decoded document");
    }
  }
  return 0;
}
