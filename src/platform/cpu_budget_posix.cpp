// How many CPUs this process may really use: reading the mask and the quotas.
#include <sched.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/cpu_budget.hpp"

namespace corvex::platform {

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t affinityCpuCount() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&mask));
}

// A quota set on any group above ours limits us too: the tightest counts.
std::optional<std::size_t> tightestQuota() {
  const std::string cgroups = fileText("/proc/self/cgroup");
  const auto own = unifiedCgroupPath(cgroups);
  if (!own) return std::nullopt;
  std::optional<std::size_t> tightest;
  for (std::string path(*own);;) {
    const auto cpus = cpusOfQuota(fileText("/sys/fs/cgroup" + path + "/cpu.max"));
    if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);  // "/a/b" -> "/a" -> "" (the root)
  }
  return tightest;
}

}  // namespace

std::size_t usableCpuCount() {
  std::size_t cpus = affinityCpuCount();
  if (const auto quota = tightestQuota(); quota && (cpus == 0 || *quota < cpus)) cpus = *quota;
  return cpus == 0 ? 1 : cpus;
}

}  // namespace corvex::platform
