// How evenly a proxy's CPU time falls on its threads, read from
// /proc/PID/task/*/schedstat.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace corvex::bench {

/// Nanoseconds on a CPU so far, by thread id.
using ThreadTimes = std::map<int, std::uint64_t>;

/// The first field of a schedstat text: the thread's time on a CPU, in
/// nanoseconds; nothing when the text does not start with a number.
std::optional<std::uint64_t> parseSchedstat(std::string_view text);

/// Every thread of `pid` as it stands now; a thread that ends while it is
/// read is left out.
ThreadTimes readThreadTimes(pid_t pid);

/// The two threads that ran most between two readings: the busiest one's
/// share of what both ran (0.5 is even, 1 one thread did all), and the
/// spread, the less busy one's time / the busier one's (1 even, 0 one thread
/// did all). A thread that started in between counts from 0; both 0 when
/// nothing ran.
struct ThreadBalance {
  double busiestShare = 0;
  double spread = 0;
};
ThreadBalance balanceOfTwo(const ThreadTimes& before, const ThreadTimes& after);

}  // namespace corvex::bench
