// The metrics as Prometheus text (exposition format 0.0.4), built without I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observe/counters.hpp"

namespace corvex::observe {

/// What the process reports about itself.
struct ProcessFacts {
  std::string version;
  std::string build;
  double startTime = 0;  // Unix seconds
  std::uint64_t openDescriptors = 0;
  std::uint64_t residentBytes = 0;
  bool draining = false;  // a drain has begun: listeners closed, relays finishing
  // Connection log lines lost because the writer fell behind; only with a log.
  std::optional<std::uint64_t> logDroppedLines = std::nullopt;
};

/// The content type of the text renderMetrics makes.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

/// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

/// Every metric family, each with its HELP and TYPE lines, tunnels labelled
/// by their display names.
std::string renderMetrics(const std::vector<TunnelTotals>& tunnels, const ProcessFacts& process);

}  // namespace corvex::observe
