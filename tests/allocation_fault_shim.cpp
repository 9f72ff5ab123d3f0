// An LD_PRELOAD library that fails chosen allocation calls, so that tests can run out of memory at
// will.
//
// Every call that obtains memory counts, from the first one in the process: malloc, calloc,
// realloc, reallocarray, aligned_alloc, posix_memalign, memalign, valloc, pvalloc (operator new
// reaches these through libstdc++), anonymous mmap and growing mremap. Environment:
//   ALLOCATION_FAULT_AT=K       fail call number K (1-based); unset: fail nothing
//   ALLOCATION_FAULT_MODE=from  fail K and every later call as well ("once", the default: only K)
//   ALLOCATION_FAULT_COUNT=FILE at normal exit, write the number of calls counted to FILE
//   ALLOCATION_FAULT_TIME=T     time() answers T, so that runs at different times write equal files
//
// The real allocator is reached through glibc's __libc_* entry points and the system calls, so that
// nothing here depends on dlsym, which itself allocates.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

// glibc's own names for its allocator.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace {

// Read lazily: the first allocation may come before this library's constructors run.
struct Settings {
  bool loaded = false;
  bool from = false;
  uint64_t failAt = 0;  // 0: never
  const char* countFile = nullptr;
  bool fixedTime = false;
  time_t time = 0;
};
Settings settings;
uint64_t calls = 0;

uint64_t parseNumber(const char* text) {
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    value = value * 10 + static_cast<uint64_t>(*text - '0');
  return value;
}

extern "C" char** environ;

void load() {
  // Calls from the dynamic loader can come before the environment is in place.
  if (settings.loaded || environ == nullptr) return;
  settings.loaded = true;
  // getenv does not allocate.
  if (const char* at = std::getenv("ALLOCATION_FAULT_AT")) settings.failAt = parseNumber(at);
  if (const char* mode = std::getenv("ALLOCATION_FAULT_MODE")) {
    settings.from = mode[0] == 'f';
  }
  settings.countFile = std::getenv("ALLOCATION_FAULT_COUNT");
  if (const char* fixed = std::getenv("ALLOCATION_FAULT_TIME")) {
    settings.fixedTime = true;
    settings.time = static_cast<time_t>(parseNumber(fixed));
  }
}

// Counts one call; true when it is to fail.
bool shouldFail() {
  load();
  const uint64_t call = ++calls;
  if (settings.failAt == 0) return false;
  return settings.from ? call >= settings.failAt : call == settings.failAt;
}

__attribute__((destructor)) void writeCount() {
  load();
  if (settings.countFile == nullptr) return;
  char text[24];
  size_t length = 0;
  uint64_t value = calls;
  char reversed[24];
  do {
    reversed[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < length; ++i) text[i] = reversed[length - 1 - i];
  text[length++] = '\n';
  const int fd = ::open(settings.countFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text, length);
  ::close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  if (shouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (shouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  // realloc(p, 0) frees; it obtains nothing.
  if (size != 0 && shouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(pointer, size);
}

void* reallocarray(void* pointer, size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(pointer, bytes);
}

void* memalign(size_t alignment, size_t size) {
  if (shouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (shouldFail()) return ENOMEM;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

void* valloc(size_t size) {
  return memalign(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(size_t size) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return memalign(page, (size + page - 1) & ~(page - 1));
}

// Mappings of files are no allocations; anonymous ones are.
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) != 0 && shouldFail()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      ::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

void* mremap(void* old, size_t oldLength, size_t newLength, int flags, ...) {
  void* newAddress = nullptr;
  if ((flags & MREMAP_FIXED) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    newAddress = va_arg(arguments, void*);
    va_end(arguments);
  }
  if (newLength > oldLength && shouldFail()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      ::syscall(SYS_mremap, old, oldLength, newLength, flags, newAddress));
}

time_t time(time_t* out) {
  load();
  time_t now;
  if (settings.fixedTime) {
    now = settings.time;
  } else {
    struct timespec clock {};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    now = clock.tv_sec;
  }
  if (out != nullptr) *out = now;
  return now;
}

}  // extern "C"
