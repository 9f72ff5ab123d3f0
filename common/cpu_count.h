// The number of CPUs this process may run on: its affinity mask, capped by a cgroup v2 CPU quota.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// The CPUs in the process's affinity mask, capped by the cpu.max quota of its cgroup and of every
// cgroup above it; at least 1.
unsigned cpuCount();

// The CPUs that a cpu.max text ("QUOTA PERIOD", or "max PERIOD" for none) allows: the quota over
// the period rounded up, at least 1. Nothing for no quota or a text of another form.
std::optional<unsigned> cpusOfQuota(std::string_view cpuMax);

// The cgroup v2 path in the text of /proc/self/cgroup: that of the line "0::PATH". Nothing when
// there is no such line or the path is not absolute or climbs with "..".
std::optional<std::string> unifiedCgroupPath(std::string_view procSelfCgroup);

}  // namespace common
