// The CPU count from sched_getaffinity and the cpu.max files of the process's cgroups.
#include "common/cpu_count.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>

namespace common {
namespace {

// The CPUs of the affinity mask, with a mask as large as the kernel's.
unsigned affinityCpus() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const int result = sched_getaffinity(0, size, set);
    const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (result == 0) return static_cast<unsigned>(std::max(count, 1));
    if (errno != EINVAL) return 1;  // EINVAL: the kernel's mask is larger
  }
  return 1;
}

// The start of a small file, or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  ssize_t got;
  while (text.size() < (size_t{1} << 20) && (got = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

std::optional<uint64_t> parseCount(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<unsigned> cpusOfQuota(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' '))
    cpuMax.remove_suffix(1);
  const size_t blank = cpuMax.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> quota = parseCount(cpuMax.substr(0, blank));
  const std::optional<uint64_t> period = parseCount(cpuMax.substr(blank + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  const uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::clamp<uint64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

std::optional<std::string> unifiedCgroupPath(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    const size_t lineEnd = procSelfCgroup.find('\n');
    const std::string_view line = procSelfCgroup.substr(0, lineEnd);
    procSelfCgroup =
        lineEnd == std::string_view::npos ? std::string_view() : procSelfCgroup.substr(lineEnd + 1);
    if (!line.starts_with("0::")) continue;
    const std::string_view path = line.substr(3);
    if (!path.starts_with('/')) return std::nullopt;
    // A cgroup outside this namespace shows as a path that climbs above its root.
    if (path == "/.." || path.find("/../") != std::string_view::npos || path.ends_with("/.."))
      return std::nullopt;
    return std::string(path);
  }
  return std::nullopt;
}

unsigned cpuCount() {
  unsigned cpus = affinityCpus();
  const std::optional<std::string> cgroups = readSmallFile("/proc/self/cgroup");
  if (!cgroups) return cpus;
  std::optional<std::string> path = unifiedCgroupPath(*cgroups);
  if (!path) return cpus;
  // A quota anywhere above also binds this cgroup.
  for (std::string directory = *path;;) {
    if (const std::optional<std::string> cpuMax =
            readSmallFile("/sys/fs/cgroup" + directory + "/cpu.max")) {
      if (const std::optional<unsigned> quota = cpusOfQuota(*cpuMax)) cpus = std::min(cpus, *quota);
    }
    if (directory.empty() || directory == "/") break;
    directory.erase(directory.rfind('/'));
  }
  return cpus;
}

}  // namespace common
