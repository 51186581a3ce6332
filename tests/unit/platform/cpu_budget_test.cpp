// The CPU budget: cgroup quota texts, the unified cgroup line, and the mask.
#include "platform/cpu_budget.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>

namespace corvex::platform {
namespace {

TEST(CpuBudget, QuotaTextGivesCpusRoundedUp) {
  const struct {
    std::string text;
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},  // unlimited
      {"100000 100000\n", 1},
      {"150000 100000\n", 2},  // a CPU and a half still needs two workers
      {"50000 100000", 1},
      {"400000 100000", 4},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"abc 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpusOfQuota(c.text), c.cpus) << c.text;
}

TEST(CpuBudget, FindsTheUnifiedCgroupLine) {
  EXPECT_EQ(unifiedCgroupPath("0::/system.slice/corvex.service\n"),
            std::optional<std::string_view>("/system.slice/corvex.service"));
  EXPECT_EQ(unifiedCgroupPath("12:cpu,cpuacct:/x\n0::/\n"), std::optional<std::string_view>("/"));
  EXPECT_EQ(unifiedCgroupPath("12:cpu,cpuacct:/x\n4:memory:/x\n"), std::nullopt);
  EXPECT_EQ(unifiedCgroupPath(""), std::nullopt);
}

// The mask is this test's own: a process pinned to one CPU counts one.
TEST(CpuBudget, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  const std::size_t all = usableCpuCount();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = usableCpuCount();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace corvex::platform
