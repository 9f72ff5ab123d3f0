// Structural checks of MMDB files, written from the format's rules and this writer's choices.
#include "mmdb_checker.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace mmdb_checker {

// Checks a complete MMDB file held in memory and gathers readable descriptions of what breaks the
// rules. Control runs from the end of the file to its front: the last metadata marker is found,
// the metadata map behind it is walked, and only when that raised no problem are the search tree
// and the values its records point at checked, because their offsets depend on the metadata. One
// walker class decodes both sections and remembers which value starts are done. The stages append
// to one shared, capped problem list, which drops further entries once it is full.
std::string Report::text() const {
  std::string all;
  for (const std::string& problem : problems) all.append(problem).append("\n");
  return all;
}

namespace {

using Bytes = std::span<const uint8_t>;

constexpr std::array<uint8_t, 14> kMetadataMarker = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M',
                                                     'i',  'n',  'd',  '.', 'c', 'o', 'm'};
constexpr size_t kMarkerSearchWindow = 128 * 1024;
constexpr size_t kSeparatorSize = 16;

// Type numbers after resolving the extended-type byte.
enum Type : uint8_t {
  kPointer = 1,
  kString = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kDataCacheContainer = 12,
  kEndMarker = 13,
  kBoolean = 14,
  kFloat = 15,
};

// How a type's size field and payload are to be read, and whether this writer uses the type.
enum class Shape : uint8_t { Pointer, String, Double, Integer, Map, Array, Boolean, NotWritten };

struct TypeInfo {
  std::string_view name;
  Shape shape;
  // Longest payload in bytes. Shorter payloads are accepted too, since an integer is expected
  // without its leading zero bytes.
  uint8_t maxPayload;  // for integers
};

// Indexed by type number, so the order must follow the Type enum. Entry 0 just fills the place of
// the extended marker, which readField replaces by the resolved type. Marking a type NotWritten
// makes scalarProblem report it when it appears as a value.
constexpr std::array<TypeInfo, 16> kTypes = {{
    {"extended", Shape::NotWritten, 0},
    {"pointer", Shape::Pointer, 0},
    {"UTF-8 string", Shape::String, 0},
    {"double", Shape::Double, 0},
    {"bytes", Shape::NotWritten, 0},
    {"uint16", Shape::Integer, 2},
    {"uint32", Shape::Integer, 4},
    {"map", Shape::Map, 0},
    {"int32", Shape::Integer, 4},
    {"uint64", Shape::Integer, 8},
    {"uint128", Shape::NotWritten, 0},
    {"array", Shape::Array, 0},
    {"data cache container", Shape::NotWritten, 0},
    {"end marker", Shape::NotWritten, 0},
    {"boolean", Shape::Boolean, 0},
    {"float", Shape::NotWritten, 0},
}};

// There is no bounds check, so the type must be at most 15. readField keeps to that: a direct type
// is 1 to 7, and an extended byte of at most 8 gives 7 + 8 = 15.
const TypeInfo& info(uint8_t type) {
  return kTypes[type];
}

// Pointer size classes: bytes after the control byte and the bias added to the value.
struct PointerClass {
  uint8_t extraBytes;
  uint32_t bias;
};
// The biases make the ranges adjoin: 11 bits reach 0 to 2047, 19 bits reach 2048 to 526335, and 27
// bits reach 526336 to 134744063. A target therefore has one encoding among the first three
// classes, and only the last class can be longer than needed.
constexpr std::array<PointerClass, 4> kPointerClasses = {{{1, 0}, {2, 2048}, {3, 526336}, {4, 0}}};
constexpr uint32_t kSmallestFiveBytePointerTarget = 134744064;

// Size classes of the size field's low five bits from 29 up.
constexpr std::array<uint32_t, 3> kSizeBias = {29, 285, 65821};

std::string hex(uint8_t byte) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  return {kDigits[byte >> 4], kDigits[byte & 15]};
}

// A text for messages: printable ASCII unchanged, everything else as \x escapes.
std::string printable(std::string_view text) {
  // The limit counts input bytes, not output characters, so forty unprintable bytes still give 160
  // characters.
  constexpr size_t kShown = 40;
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    auto byte = static_cast<uint8_t>(text[i]);
    // Quote and backslash are escaped as well, so that a quoted text in a message cannot be
    // mistaken for one that ends earlier or already holds an escape.
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));
    } else {
      out.append("\\x").append(hex(byte));
    }
  }
  if (text.size() > kShown) out.append("...");
  return out.append("\"");
}

// Decodes each sequence to its code point and checks that, which catches overlong forms and
// surrogates. For example E2 82 AC starts as 2, becomes 0x82 and then 0x20AC, which is above the
// minimum of 0x800 and accepted. An empty text is valid.
bool validUTF8(Bytes text) {
  size_t i = 0;
  while (i < text.size()) {
    uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t codePoint;
    uint32_t minimum;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, codePoint = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, codePoint = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, codePoint = lead & 0x07u, minimum = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      uint8_t next = text[i + k];
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // The lead byte alone does not rule out overlong forms or too large values: E0 80 80 decodes
    // to 0, below 0x800, and F4 90 80 80 decodes to 0x110000.
    if (codePoint < minimum || codePoint > 0x10FFFF) return false;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

// No bytes give 0, which is how an integer without payload gets its value. Beyond eight bytes the
// first ones would be shifted out, so callers pass at most eight.
uint64_t bigEndian(Bytes bytes) {
  uint64_t value = 0;
  for (uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

class Problems {
 public:
  explicit Problems(std::vector<std::string>& list) : list_(list) {}
  // The last free place goes to the closing notice, so a full list holds kMaxProblems - 1 real
  // problems and the notice. Later problems are dropped silently, so callers may keep adding
  // without a check of their own.
  void add(std::string problem) {
    if (full()) return;
    list_.push_back(std::move(problem));
    if (list_.size() == kMaxProblems - 1) {
      list_.push_back("too many problems; checking stopped");
    }
  }
  bool full() const { return list_.size() >= kMaxProblems; }
  // checkMetadata compares this before and after its work to learn whether it found anything.
  size_t count() const { return list_.size(); }

 private:
  std::vector<std::string>& list_;
};

// One decoded control byte with its extensions. For a pointer, `size` is the target offset.
struct Field {
  size_t start = 0;    // offset of the control byte
  uint8_t type = 0;    // 1 to 15, the extended type resolved
  uint32_t size = 0;   // size field, or the pointer's target
  size_t payload = 0;  // first byte after the control byte and its extensions
  size_t end = 0;      // one past the payload; for maps and arrays the same as `payload`
  uint8_t pointerClass = 0;
};

// The result of readField: either the field is set, or the problem says why it could not be read.
struct FieldOrProblem {
  std::optional<Field> field;
  std::string problem;
};

// Receives a walked value's parts in order; `depth` 0 is the walked value itself.
class ValueVisitor {
 public:
  virtual ~ValueVisitor() = default;
  virtual void container(const Field& field, size_t depth) = 0;
  // A key has the depth of the values beside it: the keys of the walked map come with depth 1, as
  // do their values, while the map itself came with depth 0.
  virtual void key(std::string_view text, size_t depth) = 0;
  virtual void scalar(const Field& field, Bytes payload, size_t depth) = 0;
};

// Decodes and checks values of one section. Every value start that decoded completely is
// remembered with its end, so that no value is walked twice and pointers can be checked against
// their targets' extent. Pointers are not followed inside a walk: their targets are walked on
// their own afterwards, which keeps the work linear even when pointers fan out.
class SectionWalker {
 public:
  SectionWalker(Bytes section, std::string name, bool pointersAllowed, Problems& problems)
      : section_(section),
        name_(std::move(name)),
        pointersAllowed_(pointersAllowed),
        problems_(problems),
        stepBudget_(2 * section.size() + 16) {}

  // Checks the value at `offset` and every value reached from it through pointers. Returns the
  // value's end, or nothing when the value itself could not be decoded.
  std::optional<size_t> checkValue(size_t offset, ValueVisitor* visitor = nullptr) {
    // Pointers noted before a failure stay pending, so they are followed even when the walk itself
    // returns nothing.
    std::optional<size_t> end = walk(offset, visitor);
    followPointers();
    return end;
  }

  // Decodes the header at one offset and makes sure that the payload lies inside the section, but
  // does not judge the content; scalarProblem does that. Callers may therefore take subspans from
  // `payload` to `end` without checking again.
  FieldOrProblem readField(size_t at) const {
    FieldOrProblem out;
    if (at >= section_.size()) {
      out.problem =
          where(at) + "lies outside the section of " + std::to_string(section_.size()) + " bytes";
      return out;
    }
    Field field;
    field.start = at;
    uint8_t control = section_[at];
    size_t next = at + 1;
    field.type = control >> 5;
    if (field.type == kPointer) {
      field.pointerClass = (control >> 3) & 3;
      const PointerClass& pointerClass = kPointerClasses[field.pointerClass];
      // `next` never exceeds the section size here, so the subtraction cannot wrap, whereas adding
      // to `next` would need a check of its own.
      if (section_.size() - next < pointerClass.extraBytes) {
        out.problem = where(at) + "pointer runs past the end of the section";
        return out;
      }
      uint64_t value = bigEndian(section_.subspan(next, pointerClass.extraBytes));
      // The control byte's low three bits go above the extra bytes. Control 0x2A with bytes 01 00
      // is class 1 with bits 2: 2 << 16 | 256 = 131328, and the bias of 2048 makes it offset
      // 133376. The four-byte class fills all 32 bits by itself, so its control bits are ignored.
      if (pointerClass.extraBytes < 4)
        value |= uint64_t{control & 7u} << (8 * pointerClass.extraBytes);
      field.size = static_cast<uint32_t>(value + pointerClass.bias);
      field.payload = field.end = next + pointerClass.extraBytes;
      out.field = field;
      return out;
    }
    if (field.type == 0) {
      if (next >= section_.size()) {
        out.problem = where(at) + "extended type byte missing at the end of the section";
        return out;
      }
      uint8_t extended = section_[next++];
      // Values 1 to 8 map to types 8 to 15. Zero would give 7, the map, which has a direct number,
      // and anything above 8 would index past kTypes.
      if (extended == 0 || extended > 8) {
        out.problem =
            where(at) + "extended type byte " + std::to_string(extended) + " names no type";
        return out;
      }
      field.type = static_cast<uint8_t>(7 + extended);
    }
    uint32_t sizeBits = control & 31u;
    if (sizeBits < 29) {
      field.size = sizeBits;
    } else {
      // Size bits 29, 30 and 31 announce one, two or three more bytes. Bits 30 followed by 01 00
      // mean 256 + 285 = 541.
      size_t extraBytes = sizeBits - 28;
      if (section_.size() - next < extraBytes) {
        out.problem = where(at) + "size bytes run past the end of the section";
        return out;
      }
      field.size = static_cast<uint32_t>(bigEndian(section_.subspan(next, extraBytes)) +
                                         kSizeBias[extraBytes - 1]);
      next += extraBytes;
    }
    field.payload = next;
    Shape shape = info(field.type).shape;
    // For a map or array the size counts entries, and for a boolean it is the value itself, so
    // none of them has payload bytes to test against the section's end.
    size_t payloadBytes =
        shape == Shape::Map || shape == Shape::Array || shape == Shape::Boolean ? 0 : field.size;
    if (section_.size() - next < payloadBytes) {
      out.problem = where(at) + std::string(info(field.type).name) + " of " +
                    std::to_string(field.size) + " bytes runs past the end of the section";
      return out;
    }
    field.end = next + payloadBytes;
    out.field = field;
    return out;
  }

  std::string where(size_t at) const { return name_ + " offset " + std::to_string(at) + ": "; }

 private:
  // An open container on walk's own stack, which replaces recursion so that deeply nested input
  // cannot exhaust the call stack.
  struct Frame {
    size_t start;
    uint32_t remaining;  // elements, or key/value pairs
    bool isMap;
    bool expectKey;
    // Views the section's bytes, perhaps those of a pointer's target, so it needs no copy but must
    // not outlive the section.
    std::optional<std::string_view> lastKey;
  };

  struct PendingPointer {
    size_t position;
    size_t length;
    uint32_t target;
  };

  // Walks one value without following pointers; returns its end.
  std::optional<size_t> walk(size_t root, ValueVisitor* visitor) {
    // A root that is already known returns before the visitor is called, so a visitor sees a value
    // only on its first walk.
    if (auto known = ends_.find(root); known != ends_.end()) return known->second;
    if (failed_.contains(root)) return std::nullopt;
    std::vector<Frame> frames;
    size_t at = root;
    do {
      // In a map, keys and values alternate: reading a key clears expectKey, and finishElement
      // sets it again after the value.
      bool asKey = !frames.empty() && frames.back().expectKey;
      // Keys are decoded even when their start is known, because the order check needs their text
      // and ends_ holds just the end.
      auto known = asKey ? ends_.end() : ends_.find(at);
      // With a visitor, known values are decoded again, since skipping them would hide their parts
      // from it.
      if (known != ends_.end() && visitor == nullptr) {
        at = known->second;
      } else {
        if (stepsTaken_++ >= stepBudget_) {
          return fail(root, where(at) + "decoding takes more steps than the section has bytes");
        }
        FieldOrProblem read = readField(at);
        if (!read.field) return fail(root, read.problem);
        const Field& field = *read.field;
        if (asKey) {
          std::optional<std::string_view> text = readKey(field);
          // readKey has already reported the reason, so the empty text marks the root as failed
          // without adding a second problem.
          if (!text) return fail(root, "");
          Frame& map = frames.back();
          // The comparison is strict, so a repeated key is reported too. The walk goes on
          // afterwards, as wrong order does not hinder decoding.
          if (map.lastKey && !(*map.lastKey < *text)) {
            problems_.add(where(map.start) + "map key " + printable(*text) + " does not follow " +
                          printable(*map.lastKey) + " in ascending byte order");
          }
          if (visitor) visitor->key(*text, frames.size());
          map.lastKey = text;
          map.expectKey = false;
          at = field.end;
          // Goes to the loop condition, which holds because the map's frame is still open.
          // finishElement is skipped, as a key without its value does not complete a pair.
          continue;
        }
        Shape shape = info(field.type).shape;
        if (shape == Shape::Pointer) {
          if (!pointersAllowed_) return fail(root, where(at) + "pointer where none may occur");
          // The pointer's target is left for followPointers; here the pointer counts as one
          // finished element that ends after its own bytes.
          notePointer(field);
          at = field.end;
        } else if (shape == Shape::Map || shape == Shape::Array) {
          if (visitor) visitor->container(field, frames.size());
          // The size is not checked against the section, but it reserves nothing: a count that is
          // too large fails when an element's header runs past the end.
          frames.push_back({at, field.size, shape == Shape::Map, shape == Shape::Map, {}});
          at = field.end;
        } else {
          if (std::string problem = scalarProblem(field); !problem.empty())
            return fail(root, problem);
          if (visitor) {
            visitor->scalar(field, section_.subspan(field.payload, field.end - field.payload),
                            frames.size());
          }
          ends_.emplace(at, field.end);
          at = field.end;
        }
        // A container with elements is completed by its last element, not by itself.
        if ((shape == Shape::Map || shape == Shape::Array) && field.size > 0) continue;
      }
      // An empty container arrives here with its own frame on top, and finishElement closes it at
      // once.
      finishElement(frames, at);
    } while (!frames.empty());
    ends_.emplace(root, at);
    return at;
  }

  // Counts the element that ended at `at` and closes the containers it completes.
  void finishElement(std::vector<Frame>& frames, size_t at) {
    // A container whose count reaches zero is itself an element of the next frame, so the loop
    // goes on outwards. With an array of one array of one string, the string brings the inner
    // count from 1 to 0, and closing the inner array brings the outer count from 1 to 0.
    while (!frames.empty()) {
      Frame& top = frames.back();
      // Already zero for an empty container, which has no element to count and must not wrap the
      // unsigned number.
      if (top.remaining > 0) {
        --top.remaining;
        if (top.isMap) top.expectKey = true;
      }
      if (top.remaining > 0) return;
      ends_.emplace(top.start, at);
      frames.pop_back();
    }
  }

  // Only the root is marked as failed. Containers inside it that were completed earlier stay in
  // ends_, since their bytes did decode.
  std::optional<size_t> fail(size_t root, std::string problem) {
    if (!problem.empty()) problems_.add(std::move(problem));
    failed_.insert(root);
    return std::nullopt;
  }

  // Expects a field from readField, whose payload is known to lie inside the section. Returns an
  // empty string when the value is acceptable.
  std::string scalarProblem(const Field& field) const {
    const TypeInfo& type = info(field.type);
    Bytes payload = section_.subspan(field.payload, field.end - field.payload);
    switch (type.shape) {
      case Shape::String:
        if (!validUTF8(payload)) return where(field.start) + "UTF-8 string is not valid UTF-8";
        return {};
      case Shape::Double:
        if (field.size != 8) {
          return where(field.start) + "double of " + std::to_string(field.size) + " bytes";
        }
        return {};
      case Shape::Integer:
        if (field.size > type.maxPayload) {
          return where(field.start) + std::string(type.name) + " of " + std::to_string(field.size) +
                 " bytes";
        }
        // Zero must be written with no payload at all, so a single 00 byte is reported, and 00 05
        // must be shortened to 05.
        if (field.size > 0 && payload[0] == 0) {
          return where(field.start) + std::string(type.name) + " with a leading zero byte";
        }
        return {};
      case Shape::Boolean:
        if (field.size > 1) {
          return where(field.start) + "boolean with value " + std::to_string(field.size);
        }
        return {};
      default:
        return where(field.start) + "type " + std::string(type.name) +
               ", which this writer never writes";
    }
  }

  // A map key: a UTF-8 string, or a pointer to one.
  std::optional<std::string_view> readKey(const Field& field) {
    // `text` becomes the string that holds the key, while `field` remains what stands in the map,
    // so that its length and position can be checked below.
    Field text = field;
    if (field.type == kPointer) {
      if (!pointersAllowed_) {
        problems_.add(where(field.start) + "pointer where none may occur");
        return std::nullopt;
      }
      // Stricter than for pointers in value position: notePointer reports the same problem but
      // lets the walk go on.
      if (!pointerFormProblem(field).empty()) {
        problems_.add(pointerFormProblem(field));
        return std::nullopt;
      }
      FieldOrProblem target = readField(field.size);
      if (!target.field) {
        problems_.add(where(field.start) + "map key pointer: " + target.problem);
        return std::nullopt;
      }
      text = *target.field;
      if (text.type == kPointer) {
        problems_.add(where(field.start) + "map key pointer points at another pointer");
        return std::nullopt;
      }
    }
    if (text.type != kString) {
      problems_.add(where(field.start) + "map key is of type " + std::string(info(text.type).name));
      return std::nullopt;
    }
    // A known start means that this string passed the check before, so a key shared by many maps
    // is validated once.
    if (!ends_.contains(text.start)) {
      if (std::string problem = scalarProblem(text); !problem.empty()) {
        problems_.add(problem);
        return std::nullopt;
      }
      ends_.emplace(text.start, text.end);
    }
    if (field.type == kPointer) {
      if (std::string problem =
              pointerTargetProblem(field.start, field.end - field.start, text.start, text.end);
          !problem.empty()) {
        problems_.add(problem);
        return std::nullopt;
      }
    }
    // The view points into the section itself, which lets the caller keep it as lastKey.
    Bytes bytes = section_.subspan(text.payload, text.end - text.payload);
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  std::string pointerFormProblem(const Field& pointer) const {
    if (pointer.pointerClass == 3 && pointer.size < kSmallestFiveBytePointerTarget) {
      return where(pointer.start) + "pointer to offset " + std::to_string(pointer.size) +
             " not in its shortest form";
    }
    return {};
  }

  std::string pointerTargetProblem(size_t position, size_t length, size_t targetStart,
                                   size_t targetEnd) const {
    // The end is exclusive, so a value may end exactly where the pointer begins. A pointer to a
    // container around it is reported here, because that container ends after the pointer.
    if (targetEnd > position) {
      return where(position) + "pointer to offset " + std::to_string(targetStart) +
             ", whose value does not end before the pointer";
    }
    // A pointer must save space. Two bytes pointing at a two-byte value, such as a one-letter
    // string, are reported; a three-byte value is fine.
    if (length >= targetEnd - targetStart) {
      return where(position) + "pointer of " + std::to_string(length) + " bytes to a value of " +
             std::to_string(targetEnd - targetStart) + " bytes";
    }
    return {};
  }

  void notePointer(const Field& pointer) {
    if (std::string problem = pointerFormProblem(pointer); !problem.empty()) {
      problems_.add(problem);
    }
    pending_.push_back({pointer.start, pointer.end - pointer.start, pointer.size});
  }

  // Works off a list instead of recursing: walking a target may add more pointers to pending_, and
  // the loop picks them up. It ends early when the problem list is full.
  void followPointers() {
    while (!pending_.empty() && !problems_.full()) {
      PendingPointer pointer = pending_.back();
      pending_.pop_back();
      // The failed walk has already reported its problem, so further pointers to the same target
      // add nothing.
      if (failed_.contains(pointer.target)) continue;
      if (!ends_.contains(pointer.target)) {
        FieldOrProblem target = readField(pointer.target);
        if (!target.field) {
          problems_.add(where(pointer.position) + "pointer target: " + target.problem);
          continue;
        }
        // Checked before the walk, which would accept a pointer as its root value.
        if (target.field->type == kPointer) {
          problems_.add(where(pointer.position) + "pointer to offset " +
                        std::to_string(pointer.target) + ", where another pointer stands");
          continue;
        }
        if (!walk(pointer.target, nullptr)) continue;
      }
      if (std::string problem = pointerTargetProblem(pointer.position, pointer.length,
                                                     pointer.target, ends_.at(pointer.target));
          !problem.empty()) {
        problems_.add(problem);
      }
    }
  }

  Bytes section_;
  std::string name_;
  bool pointersAllowed_;
  Problems& problems_;
  // Shared by the walks of this object and never reset. Values known from ends_ cost no step, but
  // walks that fail may decode the same bytes again, and this bounds that work.
  size_t stepBudget_;
  size_t stepsTaken_ = 0;
  // Also holds strings first seen as keys. Pointers inside a value are not entered, so a pointer
  // to one still reaches the type check in followPointers.
  std::unordered_map<size_t, size_t> ends_;  // value start -> end, for values that decoded
  std::unordered_set<size_t> failed_;        // walks that ended in a problem
  std::vector<PendingPointer> pending_;
};

// The metadata keys, their types and, where the writer allows only some, the allowed values.
struct MetadataKey {
  std::string_view name;
  uint8_t type;
  std::span<const uint64_t> allowed;  // empty: any value of the type
};

constexpr uint64_t kMajorVersions[] = {2};
constexpr uint64_t kMinorVersions[] = {0};
constexpr uint64_t kIPVersions[] = {4, 6};
constexpr uint64_t kRecordSizes[] = {24, 28, 32};

constexpr std::array<MetadataKey, 9> kMetadataKeys = {{
    {"binary_format_major_version", kUint16, kMajorVersions},
    {"binary_format_minor_version", kUint16, kMinorVersions},
    {"build_epoch", kUint64, {}},
    {"database_type", kString, {}},
    {"description", kMap, {}},
    {"ip_version", kUint16, kIPVersions},
    {"languages", kArray, {}},
    {"node_count", kUint32, {}},
    {"record_size", kUint16, kRecordSizes},
}};

// These are positions in kMetadataKeys and must be changed together with its order.
constexpr size_t kDescriptionKey = 4;
constexpr size_t kIPVersionKey = 5;
constexpr size_t kLanguagesKey = 6;
constexpr size_t kNodeCountKey = 7;
constexpr size_t kRecordSizeKey = 8;

// Collects the metadata map's top-level entries; description and languages may hold only UTF-8
// strings.
class MetadataVisitor final : public ValueVisitor {
 public:
  explicit MetadataVisitor(Problems& problems) : problems_(problems) {}

  struct Entry {
    bool present = false;
    uint8_t type = 0;
    uint64_t number = 0;
  };
  std::array<Entry, kMetadataKeys.size()> entries;

  // A container has no number, so 0 stands in. No key with a list of allowed values expects a
  // container, so it is not compared.
  void container(const Field& field, size_t depth) override { value(field.type, 0, depth); }
  void key(std::string_view text, size_t depth) override {
    if (depth != 1) return;
    auto found = std::find_if(kMetadataKeys.begin(), kMetadataKeys.end(),
                              [&](const MetadataKey& key) { return key.name == text; });
    // Forgetting the previous key matters: otherwise the value of an unexpected key would
    // overwrite the entry before it.
    current_ = found == kMetadataKeys.end() ? std::nullopt
                                            : std::optional<size_t>(found - kMetadataKeys.begin());
    if (!current_) problems_.add("metadata: unexpected key " + printable(text));
  }
  void scalar(const Field& field, Bytes payload, size_t depth) override {
    // The limit keeps longer strings within bigEndian's range. Integers arrive complete, because
    // the walker has already refused those above eight bytes.
    value(field.type, bigEndian(payload.first(std::min<size_t>(payload.size(), 8))), depth);
  }

 private:
  void value(uint8_t type, uint64_t number, size_t depth) {
    if (depth == 0) {
      if (type != kMap)
        problems_.add("metadata: a value of type " + std::string(info(type).name) + ", not a map");
      return;
    }
    if (depth == 1) {
      // Type and value are just stored here; checkMetadata compares them after the walk, when
      // missing keys can be told as well.
      if (current_) entries[*current_] = {true, type, number};
      return;
    }
    if (depth == 2 && current_ && (*current_ == kDescriptionKey || *current_ == kLanguagesKey) &&
        type == kString)
      return;
    problems_.add("metadata: " +
                  (current_ ? std::string(kMetadataKeys[*current_].name) : std::string("value")) +
                  " holds a value of type " + std::string(info(type).name));
  }

  Problems& problems_;
  std::optional<size_t> current_;
};

struct Metadata {
  uint32_t nodeCount = 0;
  uint16_t recordSize = 0;
  uint16_t ipVersion = 0;
};

// The offset of the marker's last occurrence within the search window.
std::optional<size_t> findMetadataMarker(Bytes file) {
  size_t windowStart = file.size() > kMarkerSearchWindow ? file.size() - kMarkerSearchWindow : 0;
  Bytes window = file.subspan(windowStart);
  // The search takes the last match, so marker bytes that happen to occur earlier in the data do
  // not matter. The whole marker must lie inside the window.
  auto found =
      std::find_end(window.begin(), window.end(), kMetadataMarker.begin(), kMetadataMarker.end());
  if (found == window.end()) return std::nullopt;
  return windowStart + static_cast<size_t>(found - window.begin());
}

std::optional<Metadata> checkMetadata(Bytes metadata, Problems& problems) {
  size_t before = problems.count();
  SectionWalker walker(metadata, "metadata", /*pointersAllowed=*/false, problems);
  MetadataVisitor visitor(problems);
  std::optional<size_t> end = walker.checkValue(0, &visitor);
  // After a broken walk the later keys were not visited, and the loop below would wrongly call
  // them missing.
  if (!end) return std::nullopt;
  // The span reaches to the end of the file, so the map must be the last thing in it.
  if (*end != metadata.size()) {
    problems.add("metadata: " + std::to_string(metadata.size() - *end) +
                 " bytes follow the metadata map");
  }
  for (size_t i = 0; i < kMetadataKeys.size(); ++i) {
    const MetadataKey& key = kMetadataKeys[i];
    const MetadataVisitor::Entry& entry = visitor.entries[i];
    std::string name = "metadata: " + std::string(key.name);
    if (!entry.present) {
      problems.add(name + " missing");
    } else if (entry.type != key.type) {
      problems.add(name + " is of type " + std::string(info(entry.type).name) + ", not " +
                   std::string(info(key.type).name));
    } else if (!key.allowed.empty() && std::find(key.allowed.begin(), key.allowed.end(),
                                                 entry.number) == key.allowed.end()) {
      problems.add(name + " is " + std::to_string(entry.number) + ", which is not allowed");
    }
  }
  // Metadata is handed on only when nothing was found. checkTree and readNode rely on that: the
  // record size is then 24, 28 or 32, and the casts below lose nothing.
  if (problems.count() != before) return std::nullopt;
  return Metadata{static_cast<uint32_t>(visitor.entries[kNodeCountKey].number),
                  static_cast<uint16_t>(visitor.entries[kRecordSizeKey].number),
                  static_cast<uint16_t>(visitor.entries[kIPVersionKey].number)};
}

// Reads the records of one node, left first.
std::array<uint32_t, 2> readNode(Bytes node, uint16_t recordSize) {
  switch (recordSize) {
    case 24:
      return {static_cast<uint32_t>(bigEndian(node.first(3))),
              static_cast<uint32_t>(bigEndian(node.subspan(3, 3)))};
    case 28:
      // The middle byte holds the top four bits of both records, the left one's in its high half.
      // Bytes 00 00 01 12 00 00 02 give left 0x1000001 and right 0x2000002.
      return {static_cast<uint32_t>(bigEndian(node.first(3)) | ((node[3] & 0xF0u) << 20)),
              static_cast<uint32_t>(bigEndian(node.subspan(4, 3)) | ((node[3] & 0x0Fu) << 24))};
    default:
      return {static_cast<uint32_t>(bigEndian(node.first(4))),
              static_cast<uint32_t>(bigEndian(node.subspan(4, 4)))};
  }
}

constexpr std::array<std::string_view, 2> kSideNames = {"left", "right"};

// Checks the nodes and the records pointing into the data section, then the values there.
void checkTree(Bytes file, size_t markerAt, const Metadata& metadata, Problems& problems) {
  const uint64_t nodeCount = metadata.nodeCount;
  // Two records of recordSize bits make recordSize * 2 / 8 bytes: 6, 7 or 8.
  const size_t nodeBytes = metadata.recordSize / 4u;
  const uint64_t treeBytes = nodeCount * nodeBytes;
  if (nodeCount == 0) {
    problems.add("search tree: node_count 0, but the root is always a node");
    return;
  }
  // Must come before the subspans and vectors below: it keeps them inside the file and bounds the
  // memory by the file's size, whatever node_count claims.
  if (treeBytes + kSeparatorSize > markerAt) {
    problems.add("search tree: " + std::to_string(nodeCount) + " nodes and the separator need " +
                 std::to_string(treeBytes + kSeparatorSize) +
                 " bytes, but the metadata marker is at " + std::to_string(markerAt));
    return;
  }
  Bytes separator = file.subspan(treeBytes, kSeparatorSize);
  if (std::any_of(separator.begin(), separator.end(), [](uint8_t byte) { return byte != 0; })) {
    problems.add("data section separator after the search tree is not 16 zero bytes");
  }
  const size_t dataStart = treeBytes + kSeparatorSize;
  Bytes data = file.subspan(dataStart, markerAt - dataStart);
  const uint32_t maxDepth = metadata.ipVersion == 6 ? 128 : 32;

  // Parents have smaller numbers than their children, so one forward pass gives every node's
  // depth and whether it is reached, and one backward pass the subtree sizes.
  std::vector<std::array<uint32_t, 2>> records(nodeCount);
  std::vector<uint8_t> reached(nodeCount, 0);
  std::vector<uint32_t> depth(nodeCount, 0);
  std::vector<size_t> dataOffsets;
  bool shapeIsTree = true;
  reached[0] = 1;
  for (uint32_t node = 0; node < nodeCount && !problems.full(); ++node) {
    records[node] = readNode(file.subspan(node * nodeBytes, nodeBytes), metadata.recordSize);
    for (size_t side = 0; side < 2; ++side) {
      const uint32_t record = records[node][side];
      const std::string name = "search tree: node " + std::to_string(node) + " " +
                               std::string(kSideNames[side]) + " record " + std::to_string(record);
      if (record < nodeCount) {
        // This is what makes the single forward pass work: a node's depth is settled before the
        // node is read. It also rules out cycles.
        if (record <= node) {
          problems.add(name + " does not point to a later node");
          shapeIsTree = false;
        } else if (reached[record]) {
          problems.add(name + " points to a node that another record points to");
          shapeIsTree = false;
        } else {
          reached[record] = 1;
          depth[record] = depth[node] + 1;
          // The root decides the first address bit, so for IPv4 a node at depth 31 decides the
          // last one, and a node at depth 32 has no bit left.
          if (depth[record] >= maxDepth) {
            problems.add(name + " points to a node below the last address bit");
          }
        }
      } else if (record > nodeCount) {
        // A record equal to nodeCount takes neither branch and leads nowhere. Above it, the
        // separator's 16 bytes are counted first: with 100 nodes, records 101 to 115 are reported
        // and 116 is data offset 0.
        const uint64_t pastSeparator = uint64_t{record} - nodeCount;
        if (pastSeparator < kSeparatorSize) {
          problems.add(name + " points into the data section separator");
        } else if (pastSeparator - kSeparatorSize >= data.size()) {
          problems.add(name + " points past the data section of " + std::to_string(data.size()) +
                       " bytes");
        } else {
          dataOffsets.push_back(static_cast<size_t>(pastSeparator - kSeparatorSize));
        }
      }
    }
  }
  // The pass may have stopped early, leaving records unread as zeros, from which the checks below
  // would draw false conclusions.
  if (problems.full()) return;
  for (uint32_t node = 1; node < nodeCount && shapeIsTree; ++node) {
    if (!reached[node]) {
      problems.add("search tree: node " + std::to_string(node) + " is not reached from the root");
      // Ends the loop, so just the first unreached node is named, and skips the preorder check,
      // which needs a true tree.
      shapeIsTree = false;
    }
  }
  if (shapeIsTree) {
    std::vector<uint32_t> subtreeSize(nodeCount, 1);
    // The decrement inside the condition lets the unsigned counter reach node 0 and stop. Going
    // backwards, a child's size is complete before its parent adds it.
    for (uint32_t node = static_cast<uint32_t>(nodeCount); node-- > 0;) {
      for (uint32_t child : records[node]) {
        if (child < nodeCount) subtreeSize[node] += subtreeSize[child];
      }
    }
    for (uint32_t node = 0; node < nodeCount && !problems.full(); ++node) {
      const auto [left, right] = records[node];
      // In preorder the left child follows its parent directly and the right child follows the
      // whole left subtree. If node 4 has a left subtree of 3 nodes, left must be 5 and right 8;
      // without a left child, right must be 5.
      const uint32_t expectedRight = node + 1 + (left < nodeCount ? subtreeSize[left] : 0);
      if ((left < nodeCount && left != node + 1) || (right < nodeCount && right != expectedRight)) {
        problems.add("search tree: node " + std::to_string(node) + " has children out of preorder");
      }
    }
  }

  // One walker serves the records together, so values that several of them share through pointers
  // are decoded once.
  SectionWalker walker(data, "data section", /*pointersAllowed=*/true, problems);
  std::unordered_set<size_t> checked;
  for (size_t offset : dataOffsets) {
    if (problems.full()) return;
    // Many records may point at the same data. Skipping repeats also keeps the type problem below
    // from being reported once per record, since the walker does not remember it.
    if (!checked.insert(offset).second) continue;
    FieldOrProblem first = walker.readField(offset);
    // An offset that cannot be read passes this test on purpose: checkValue fails on it in the
    // same way and reports the reason.
    if (first.field && first.field->type != kMap) {
      problems.add(walker.where(offset) + "a record points at a value of type " +
                   std::string(info(first.field->type).name) + ", not a map");
      continue;
    }
    (void)walker.checkValue(offset);
  }
}

}  // namespace

Report check(std::span<const uint8_t> file) {
  Report report;
  // Writes straight into the report's list, so the report must be declared first and needs no
  // copying at the end.
  Problems problems(report.problems);
  std::optional<size_t> markerAt = findMetadataMarker(file);
  if (!markerAt) {
    problems.add("no metadata marker within the last 128 KiB");
    return report;
  }
  std::optional<Metadata> metadata =
      checkMetadata(file.subspan(*markerAt + kMetadataMarker.size()), problems);
  // The marker's offset is passed on as the end of the data section, so the marker and the
  // metadata are not taken for data.
  if (metadata) checkTree(file, *markerAt, *metadata, problems);
  return report;
}

}  // namespace mmdb_checker
