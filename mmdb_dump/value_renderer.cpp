// Rendering data values as JSON: one recursive descent, each level checked before it is entered.
#include "mmdb_dump/value_renderer.h"

#include <algorithm>
#include <bit>

#include "mmdb/database_value.h"
#include "mmdb_dump/json_text.h"

namespace mmdb_dump {
namespace {

std::string typeName(mmdb::DataType type) {
  return mmdb::dataTypeName(static_cast<uint8_t>(type));
}

// A 4- or 8-byte big-endian payload as the IEEE value it holds.
template <class Float, class Bits>
Float floatFromPayload(std::span<const uint8_t> payload) {
  // The narrowing to Bits matters for a float: payloadUnsigned's result is cut to 32 bits, since
  // bit_cast accepts only types of equal size.
  return std::bit_cast<Float>(static_cast<Bits>(mmdb::payloadUnsigned(payload)));
}

}  // namespace

mmdb::Status ValueRenderer::failure(size_t offset, const std::string& what) const {
  return mmdb::Status::failure(mmdb::ErrorCode::kInvalidMMDB,
                               what + " at byte " + std::to_string(section_.fileOffset() + offset));
}

// Compares before it subtracts, so the unsigned budget cannot wrap below zero. With 10 bytes left,
// a payload of 10 passes and leaves 0, while one of 11 fails and leaves the budget as it was.
mmdb::Status ValueRenderer::countBytes(size_t offset, size_t bytes) {
  if (bytes > bytesLeft_) {
    return failure(offset, "value expands to more than " + std::to_string(maxExpandedBytes_) +
                               " bytes of strings through its pointers");
  }
  bytesLeft_ -= bytes;
  return mmdb::Status();
}

// Both budgets are per call and start afresh here. deepest_ needs no reset: it is read only for a
// shared value, which first sets it to its own level.
mmdb::Status ValueRenderer::render(size_t offset, TextOutput& out) {
  itemsLeft_ = maxExpandedItems_;
  bytesLeft_ = maxExpandedBytes_;
  size_t end = 0;
  return renderValue(offset, 1, out, end);
}

mmdb::Status ValueRenderer::renderValue(size_t offset, uint32_t level, TextOutput& out,
                                        size_t& after) {
  // Checked before the item is read, so the recursion ends even where pointers lead back to a
  // value that is still being rendered.
  if (level > mmdb::kMaxNestingLevels) {
    return failure(offset, "data nested more than " + std::to_string(mmdb::kMaxNestingLevels) +
                               " levels deep");
  }
  if (itemsLeft_ == 0) {
    return failure(offset, "value expands to more than " + std::to_string(maxExpandedItems_) +
                               " items through its pointers");
  }
  mmdb::DataItem item;
  if (mmdb::Status read = section_.read(offset, item); !read.ok()) return read;
  if (mmdb::Status counted = countBytes(offset, item.payload.size()); !counted.ok()) {
    return counted;
  }
  // Scalars are left out of the cache, as are maps and arrays stored in place below level 1; those
  // are rendered directly and only counted.
  const bool shared = cache_ != nullptr && (level == 1 || item.afterPointer != 0) &&
                      (item.type == mmdb::DataType::kMap || item.type == mmdb::DataType::kArray);
  if (!shared) {
    --itemsLeft_;
    deepest_ = std::max(deepest_, level);
    return renderItem(item, level, out, after);
  }
  // The item's own offset, not `offset`, which may be that of a pointer: every pointer to one map
  // thus finds the same entry.
  const auto key = static_cast<uint32_t>(item.offset);
  // A text made at another level or with more items to spare is reused only within the limits
  // that rendering it here would meet; past them it is rendered again, to fail where it fails.
  if (const CachedValue* hit = cache_->find(key); hit != nullptr && hit->items <= itemsLeft_ &&
                                                  hit->bytes <= bytesLeft_ &&
                                                  level + hit->height <= mmdb::kMaxNestingLevels) {
    out.text().append(hit->text);
    // The entry's count includes the value itself, so there is no separate decrement as on the
    // other paths. An entry of 5 items takes 5 from the budget, and with only 3 left it would not
    // have been reused.
    itemsLeft_ -= hit->items;
    bytesLeft_ -= hit->bytes;
    deepest_ = std::max(deepest_, level + hit->height);
    // At level 1 nothing follows the value, so only a pointer's end is needed.
    if (item.afterPointer != 0) after = item.afterPointer;
    return mmdb::Status();
  }
  // Where the text begins in the whole output; when part of it has been handed on meanwhile, it is
  // not kept.
  const size_t start = out.handedOn() + out.text().size();
  // Taken before the value counts itself, so that the difference afterwards includes it: with 100
  // items left, a map of two numbers leaves 97 and is stored as 3 items.
  const uint64_t itemsBefore = itemsLeft_;
  const uint64_t bytesBefore = bytesLeft_;
  const uint32_t deepestBefore = deepest_;
  --itemsLeft_;
  // Starts the depth afresh, so that the height stored is this value's alone. If an earlier
  // sibling reached level 7 and this map at level 3 has only scalars, its height is 1; the maximum
  // taken at the end brings back 7 for the enclosing value.
  deepest_ = level;
  mmdb::Status status = renderItem(item, level, out, after);
  // Handing on empties the whole string, so a value's beginning is still there only if the count
  // has not passed `start`. With 600 bytes handed on and a start of 1000, the text begins at index
  // 400 of the string and runs to its end.
  if (status.ok() && start >= out.handedOn()) {
    cache_->insert(key, CachedValue{std::string_view(out.text()).substr(start - out.handedOn()),
                                    static_cast<uint32_t>(itemsBefore - itemsLeft_),
                                    deepest_ - level, bytesBefore - bytesLeft_});
  }
  deepest_ = std::max(deepestBefore, deepest_);
  return status;
}

mmdb::Status ValueRenderer::renderItem(const mmdb::DataItem& item, uint32_t level,
                                       TextOutput& output, size_t& after) {
  // The same string throughout: handing on empties it.
  std::string& out = output.text();
  // A cursor through the section: for a map or array it begins at the first member and moves on
  // with each one; for other types it stays just past the item.
  size_t end = item.next;
  switch (item.type) {
    case mmdb::DataType::kMap: {
      out.push_back('{');
      for (uint32_t entry = 0; entry < item.size; ++entry) {
        if (entry > 0) out.push_back(',');
        mmdb::DataItem key;
        if (mmdb::Status read = section_.read(end, key); !read.ok()) return read;
        if (key.type != mmdb::DataType::kString) {
          return failure(end, "map key is a " + typeName(key.type) + ", not a UTF-8 string");
        }
        // Keys take from the byte budget but not from the item budget, which only renderValue
        // charges.
        if (mmdb::Status counted = countBytes(end, key.payload.size()); !counted.ok()) {
          return counted;
        }
        if (!appendJSONString(out, key.payload)) {
          return failure(key.offset, "invalid UTF-8 in map key");
        }
        out.push_back(':');
        // A key may be a pointer too; its value then follows the pointer, not the string pointed
        // to.
        end = key.afterPointer ? key.afterPointer : key.next;
        // `end` goes in by value as the start and by reference as the result, so it comes back as
        // the next key's offset.
        if (mmdb::Status value = renderValue(end, level + 1, output, end); !value.ok()) {
          return value;
        }
        // Only between members, when the text so far is complete up to here; the closing bracket
        // then goes into the emptied string.
        if (mmdb::Status handed = output.handOnIfFull(); !handed.ok()) return handed;
      }
      out.push_back('}');
      break;
    }
    case mmdb::DataType::kArray:
      out.push_back('[');
      for (uint32_t element = 0; element < item.size; ++element) {
        if (element > 0) out.push_back(',');
        if (mmdb::Status value = renderValue(end, level + 1, output, end); !value.ok()) {
          return value;
        }
        if (mmdb::Status handed = output.handOnIfFull(); !handed.ok()) return handed;
      }
      out.push_back(']');
      break;
    case mmdb::DataType::kString:
      if (!appendJSONString(out, item.payload)) {
        return failure(item.offset, "invalid UTF-8 in string");
      }
      break;
    case mmdb::DataType::kDouble:
      appendDouble(out, floatFromPayload<double, uint64_t>(item.payload));
      break;
    case mmdb::DataType::kFloat:
      appendFloat(out, floatFromPayload<float, uint32_t>(item.payload));
      break;
    case mmdb::DataType::kUint16:
    case mmdb::DataType::kUint32:
    case mmdb::DataType::kUint64:
      appendUnsigned(out, mmdb::payloadUnsigned(item.payload));
      break;
    case mmdb::DataType::kUint128:
      appendUnsigned128(out, item.payload);
      break;
    case mmdb::DataType::kInt32: {
      // A payload shorter than four bytes is zero-extended; only four bytes carry the sign.
      const auto bits = static_cast<uint32_t>(mmdb::payloadUnsigned(item.payload));
      const auto value = static_cast<int32_t>(bits);
      if (value < 0) {
        out.push_back('-');
        // Negated in 64 bits, because the magnitude of -2147483648 does not fit in an int32_t.
        appendUnsigned(out, uint64_t{0} - static_cast<uint64_t>(int64_t{value}));
      } else {
        appendUnsigned(out, static_cast<uint64_t>(value));
      }
      break;
    }
    case mmdb::DataType::kBoolean:
      // A boolean has its value in the size field, not in a payload.
      out.append(item.size != 0 ? "true" : "false");
      break;
    case mmdb::DataType::kBytes:
      out.push_back('[');
      for (size_t i = 0; i < item.payload.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendUnsigned(out, item.payload[i]);
      }
      out.push_back(']');
      break;
    default:
      // The section refuses every other type before it returns an item.
      return failure(item.offset, "unexpected " + typeName(item.type));
  }
  // What follows a pointer in the section comes after the pointer itself, however far away its
  // target ends.
  after = item.afterPointer ? item.afterPointer : end;
  return mmdb::Status();
}

}  // namespace mmdb_dump
