// Tests of the texts the CPU count is read from: cgroup v2 quotas and /proc/self/cgroup lines.
#include "common/cpu_count.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The quota is divided by the period and rounded up, so 150000 over 100000 gives 2 and even a
// quota of 0 gives 1. A quotient too large for unsigned stops at 4294967295. Text that is not
// exactly two whole numbers, or has a zero period, gives no value, as "max" does.
TEST(CpuQuota, QuotaOverPeriodRoundsUpToWholeCpus) {
  const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},
      {"100001 100000", 2},
      {"50000 100000\n", 1},
      {"1 100000\n", 1},
      {"0 100000\n", 1},
      {"400000 50000\n", 8},
      {"18446744073709551615 1\n", 4294967295u},
      {"100000 0\n", std::nullopt},
      {"100000\n", std::nullopt},
      {"", std::nullopt},
      {"-1 100000\n", std::nullopt},
      {"1.5 1\n", std::nullopt},
      {"100000 100000 1\n", std::nullopt},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(common::cpusOfQuota(testCase.text), testCase.cpus) << '"' << testCase.text << '"';
  }
}

// Only the line that starts with "0::" counts, wherever it stands; "10::" must not match by its
// tail. The path is all that follows, so a colon inside it stays. It must start with a slash and
// have no ".." component, though a name such as "..b" is allowed.
TEST(CgroupPath, TheUnifiedHierarchyLineGivesThePath) {
  const struct {
    const char* text;
    std::optional<std::string> path;
  } cases[] = {
      {"0::/\n", "/"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope"},
      {"12:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n0::/docker/abc\n", "/docker/abc"},
      {"0::/a:b\n", "/a:b"},
      {"0::/kubepods/pod1", "/kubepods/pod1"},
      {"4:memory:/x\n3:cpu:/y\n", std::nullopt},
      {"10::/not-the-unified-one\n", std::nullopt},
      {"0::\n", std::nullopt},
      {"0::relative\n", std::nullopt},
      {"0::/../..\n", std::nullopt},
      {"0::/a/../b\n", std::nullopt},
      {"0::/..\n", std::nullopt},
      {"0::/a/..b\n", "/a/..b"},
      {"", std::nullopt},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(common::unifiedCgroupPath(testCase.text), testCase.path)
        << '"' << testCase.text << '"';
  }
}

// The true count depends on the machine that runs the test, so only the lower bound can be
// checked.
TEST(CpuCount, IsAtLeastOne) {
  EXPECT_GE(common::cpuCount(), 1u);
}

}  // namespace
