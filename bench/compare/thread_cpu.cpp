// How evenly a proxy's CPU time falls on its threads.
#include "compare/thread_cpu.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace corvex::bench {

std::optional<std::uint64_t> parseSchedstat(std::string_view text) {
  std::uint64_t nanos = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), nanos);
  // from_chars skips no spaces and stops at the first non-digit, so the later fields are ignored.
  // Empty text, "x 1 2" and a number too large for 64 bits give nothing.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return nanos;
}

ThreadTimes readThreadTimes(pid_t pid) {
  ThreadTimes times;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream file(entry.path() / "schedstat");
    std::stringstream text;
    text << file.rdbuf();
    const auto nanos = parseSchedstat(text.str());
    // A file that could not be read leaves the text empty, which parses to nothing, so that thread
    // is skipped instead of being counted as 0.
    if (!nanos) continue;
    int tid = 0;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc()) continue;
    times[tid] = *nanos;
  }
  return times;
}

ThreadBalance balanceOfTwo(const ThreadTimes& before, const ThreadTimes& after) {
  std::vector<std::uint64_t> ran;
  for (const auto& [tid, nanos] : after) {
    const auto earlier = before.find(tid);
    const std::uint64_t start = earlier == before.end() ? 0 : earlier->second;
    // Clamped at 0, since the unsigned subtraction would wrap to a huge time.
    ran.push_back(nanos > start ? nanos - start : 0);
  }
  std::sort(ran.begin(), ran.end(), std::greater<>());
  // Pads with 0 or drops the rest, so that ran[0] and ran[1] exist even for an empty reading.
  // Times of 2, 600 and 400 leave 600 and 400: share 0.6, spread 400/600.
  ran.resize(2, 0);
  const double busiest = static_cast<double>(ran[0]);
  const double next = static_cast<double>(ran[1]);
  if (busiest == 0) return {};
  return {busiest / (busiest + next), next / busiest};
}

}  // namespace corvex::bench
