// How many CPUs this process may really use: its affinity mask and the CPU
// quota of its control group, not the machine's core count.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvex::platform {

/// The CPUs a cgroup v2 `cpu.max` text ("<quota> <period>" or "max
/// <period>") allows, rounded up; nothing when unlimited or unreadable.
std::optional<std::size_t> cpusOfQuota(std::string_view cpuMax);

/// The cgroup v2 path of this process from a /proc/self/cgroup text (the
/// "0::<path>" line); nothing on a cgroup v1 system.
std::optional<std::string_view> unifiedCgroupPath(std::string_view procCgroup);

/// The smaller of the affinity mask's CPU count and the tightest quota on
/// the way from this process's cgroup up to the root; at least 1.
std::size_t usableCpuCount();

}  // namespace corvex::platform
