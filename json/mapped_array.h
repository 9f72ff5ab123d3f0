// Internal: a growable array in its own anonymous memory mapping. Growing moves the mapping with
// mremap instead of copying, and fresh pages arrive zeroed, so a buffer of gigabytes grows in
// amortised constant time per element without ever being copied or touched twice.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace json::detail {

template <typename T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  MappedArray() = default;
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;
  MappedArray(MappedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  MappedArray& operator=(MappedArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~MappedArray() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return bytes_ / sizeof(T); }
  T& operator[](size_t index) { return data_[index]; }
  const T& operator[](size_t index) const { return data_[index]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }

  void pushBack(const T& value) {
    if (size_ == capacity()) reserve(size_ + 1);
    data_[size_++] = value;
  }
  // Sets the size within the capacity (new elements are whatever the memory holds: zeros when
  // never written).
  void resize(size_t size) {
    if (size > capacity()) reserve(size);
    size_ = size;
  }
  // Makes room for at least `count` elements, at least doubling the mapping.
  void reserve(size_t count) {
    if (count <= capacity()) return;
    size_t bytes = bytes_ * 2;
    if (bytes < count * sizeof(T)) bytes = count * sizeof(T);
    if (bytes < kMinimumBytes) bytes = kMinimumBytes;
    bytes = (bytes + kPage - 1) & ~(kPage - 1);
    void* mapped;
    if (data_ == nullptr) {
      mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
      mapped = ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
    }
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(mapped);
    bytes_ = bytes;
    // Transparent huge pages make filling a large buffer far cheaper (1/512 of the page faults).
    if (bytes_ >= kHugeAdviceBytes) (void)::madvise(data_, bytes_, MADV_HUGEPAGE);
  }
  // Gives back the pages beyond the first `count` elements.
  void shrinkTo(size_t count) {
    if (count < size_) size_ = count;
    const size_t bytes = (count * sizeof(T) + kPage - 1) & ~(kPage - 1);
    if (data_ == nullptr || bytes >= bytes_ || bytes == 0) return;
    void* mapped = ::mremap(data_, bytes_, bytes, 0);
    if (mapped == MAP_FAILED) return;
    bytes_ = bytes;
  }

 private:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kMinimumBytes = size_t{64} * 1024;
  static constexpr size_t kHugeAdviceBytes = size_t{8} << 20;
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t bytes_ = 0;
};

}  // namespace json::detail
