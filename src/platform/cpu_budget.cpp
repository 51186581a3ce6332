// How many CPUs this process may really use: the parsing half.
#include "platform/cpu_budget.hpp"

#include <charconv>
#include <cstdint>

namespace corvex::platform {

namespace {

// Extracts a CPU count and a cgroup path from text the caller has already read, so nothing here
// touches the file system. Numbers must fill their whole field, and text that does not fit the
// expected form gives an empty optional.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::size_t> cpusOfQuota(std::string_view cpuMax) {
  cpuMax = trimmed(cpuMax);
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = number(cpuMax.substr(0, space));  // "max" is no number: unlimited
  const auto period = number(cpuMax.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up so that a fraction of a CPU still counts as one: 50000 of 100000 gives 149999 /
  // 100000 = 1, and 150000 gives 249999 / 100000 = 2.
  return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

std::optional<std::string_view> unifiedCgroupPath(std::string_view procCgroup) {
  while (!procCgroup.empty()) {
    const std::size_t end = procCgroup.find('\n');
    const std::string_view line = procCgroup.substr(0, end);
    // The result is a view into procCgroup, so the caller's text must outlive it.
    if (line.starts_with("0::")) return line.substr(3);
    if (end == std::string_view::npos) break;
    procCgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace corvex::platform
