// Internal: a growable array of trivially copyable elements in its own anonymous memory mapping.
#pragma once

// Growing moves the mapping with mremap instead of copying, fresh pages arrive zeroed, and large
// mappings ask for transparent huge pages: the big tables of a run are read at random, and with
// 4 KiB pages nearly every such read would also miss the TLB.

// Under AddressSanitizer the capacity beyond the size is poisoned, so that an access past the last
// element is reported as it would be for heap memory. Code that fills the capacity directly (a
// read into the free room, say) sets the size first.

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define COMMON_MAPPED_ARRAY_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COMMON_MAPPED_ARRAY_POISON 1
#endif
#endif
#ifdef COMMON_MAPPED_ARRAY_POISON
#include <sanitizer/asan_interface.h>
#endif

// ThreadSanitizer does not follow mremap: pages moved to addresses that another thread used before
// would keep that thread's history there and report races that are none. Under it, growing maps
// afresh and copies, which it does follow.
#if defined(__SANITIZE_THREAD__)
#define COMMON_MAPPED_ARRAY_COPY_TO_GROW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COMMON_MAPPED_ARRAY_COPY_TO_GROW 1
#endif
#endif

namespace common {

// Whether the process may map only so much memory (RLIMIT_AS): then memory mapped ahead of its use
// counts against the limit as if it were used.
inline bool addressSpaceLimited() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// How an array is mostly read. Front to back, a page's TLB miss comes once for all of its
// elements, while a huge page costs more at its first touch than the small pages it replaces
// (all of it is zeroed at once, and under some hypervisors faulted in from the host): arrays read
// in order stay on small pages.
enum class Access { kRandom, kInOrder };

// Faults in writable the whole pages of [begin, begin + bytes) of an array's capacity, without
// touching their contents: another thread may do it for the array's writer, which then finds
// them ready (a fresh huge page takes a while to clear).
inline void faultInWritable(const void* begin, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  const auto first = reinterpret_cast<uintptr_t>(begin) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + bytes + kPage - 1) & ~(kPage - 1);
  if (end > first)
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)bytes;
#endif
}

template <typename T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  MappedArray() = default;
  explicit MappedArray(Access access) : inOrder_(access == Access::kInOrder) {}
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;
  MappedArray(MappedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        bytes_(std::exchange(other.bytes_, 0)),
        inOrder_(other.inOrder_) {}
  MappedArray& operator=(MappedArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(bytes_, other.bytes_);
    std::swap(inOrder_, other.inOrder_);
    return *this;
  }
  ~MappedArray() {
    if (data_ == nullptr) return;
    unpoisonAll();
    ::munmap(data_, bytes_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return bytes_ / sizeof(T); }
  T& operator[](size_t index) { return data_[index]; }
  const T& operator[](size_t index) const { return data_[index]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }

  void pushBack(const T& value) {
    if (size_ == capacity()) reserve(size_ + 1);
    setSize(size_ + 1);
    data_[size_ - 1] = value;
  }
  void popBack() { setSize(size_ - 1); }
  void clear() { setSize(0); }
  // Appends `count` elements copied from `values`.
  void append(const T* values, size_t count) {
    if (count > capacity() - size_) reserve(size_ + count);
    const size_t oldSize = size_;
    setSize(size_ + count);
    if (count != 0) std::memcpy(static_cast<void*>(data_ + oldSize), values, count * sizeof(T));
  }
  // Sets the size within the capacity (new elements are whatever the memory holds: zeros when
  // never written).
  void resize(size_t size) {
    if (size > capacity()) reserve(size);
    setSize(size);
  }
  // Sets the size of a fresh array whose elements are all about to be read and written in random
  // order, as a hash table's. Faulting the pages in writable at once spares each page a first fault
  // that maps the shared zero page and a second one at the first write.
  void resizeForRandomAccess(size_t size) {
    const size_t oldSize = size_;
    resize(size);
    if (size_ > oldSize) faultInWritable(data_ + oldSize, (size_ - oldSize) * sizeof(T));
  }
  // Makes room for at least `count` elements, at least doubling the mapping. When the memory cannot
  // be had, fails as operator new does: the installed new-handler, if any, runs (and may free
  // memory or end the process) before another try; without one, std::bad_alloc is thrown.
  void reserve(size_t count) {
    if (count <= capacity()) return;
    if (count > kMaxBytes / sizeof(T)) throw std::bad_alloc();
    size_t bytes = bytes_ * 2;
    if (bytes < count * sizeof(T)) bytes = count * sizeof(T);
    if (bytes < kMinimumBytes) bytes = kMinimumBytes;
    bytes = (bytes + kPage - 1) & ~(kPage - 1);
    mapExactly(bytes);
  }
  // Makes room for exactly `count` elements (rounded up to whole pages), for storage that never
  // grows afterwards.
  void reserveExactly(size_t count) {
    if (count <= capacity()) return;
    if (count > kMaxBytes / sizeof(T)) throw std::bad_alloc();
    mapExactly((count * sizeof(T) + kPage - 1) & ~(kPage - 1));
  }
  // Gives back the whole pages that hold only elements before `index`, for arrays read once from
  // the front; those elements read as zeros afterwards.
  void discardBefore(size_t index) {
    // Never past the array: the pages beyond may belong to another mapping.
    const size_t end = (std::min(index, size_) * sizeof(T)) & ~(kPage - 1);
    if (data_ != nullptr && end != 0) (void)::madvise(data_, end, MADV_DONTNEED);
  }
  // Gives back the pages beyond the first `count` elements.
  void shrinkTo(size_t count) {
    if (count < size_) setSize(count);
    const size_t bytes = (count * sizeof(T) + kPage - 1) & ~(kPage - 1);
    if (data_ == nullptr || bytes >= bytes_ || bytes == 0) return;
    unpoisonAll();
    if (::munmap(reinterpret_cast<char*>(data_) + bytes, bytes_ - bytes) == 0) bytes_ = bytes;
    poisonTail();
  }

 private:
  void mapExactly(size_t bytes) {
    // Poison left on addresses that are given back would stay with whatever is mapped there next.
    unpoisonAll();
    void* mapped;
    for (;;) {
#ifdef COMMON_MAPPED_ARRAY_COPY_TO_GROW
      mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped != MAP_FAILED && data_ != nullptr) {
        std::memcpy(mapped, data_, bytes < bytes_ ? bytes : bytes_);
        ::munmap(data_, bytes_);
      }
#else
      if (data_ == nullptr) {
        mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      } else {
        mapped = ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
      }
#endif
      if (mapped != MAP_FAILED) break;
      const std::new_handler handler = std::get_new_handler();
      if (handler == nullptr) {
        poisonTail();
        throw std::bad_alloc();
      }
      handler();
    }
    data_ = static_cast<T*>(mapped);
    bytes_ = bytes;
    poisonTail();
    // 1/512 of the page faults and TLB entries; small mappings stay on small pages so that small
    // arrays cost small memory.
    if (!inOrder_ && bytes_ >= kHugeAdviceBytes) (void)::madvise(data_, bytes_, MADV_HUGEPAGE);
  }

  // Changes the size within the capacity.
  void setSize(size_t size) {
#ifdef COMMON_MAPPED_ARRAY_POISON
    if (size > size_) {
      ASAN_UNPOISON_MEMORY_REGION(data_ + size_, (size - size_) * sizeof(T));
    } else if (size < size_) {
      ASAN_POISON_MEMORY_REGION(data_ + size, (size_ - size) * sizeof(T));
    }
#endif
    size_ = size;
  }
  void poisonTail() {
#ifdef COMMON_MAPPED_ARRAY_POISON
    if (data_ != nullptr) ASAN_POISON_MEMORY_REGION(data_ + size_, bytes_ - size_ * sizeof(T));
#endif
  }
  void unpoisonAll() {
#ifdef COMMON_MAPPED_ARRAY_POISON
    if (data_ != nullptr) ASAN_UNPOISON_MEMORY_REGION(data_, bytes_);
#endif
  }

  static constexpr size_t kPage = 4096;
  static constexpr size_t kMinimumBytes = size_t{64} * 1024;
  static constexpr size_t kHugeAdviceBytes = size_t{4} << 20;
  static constexpr size_t kMaxBytes = size_t{1} << 46;
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t bytes_ = 0;
  bool inOrder_ = false;  // see Access
};

}  // namespace common
