// The comparison's figures over repeated runs, and their tables (pure).
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace corvex::bench {

/// Every run's value of a figure, by mode, figure and system.
class Results {
 public:
  void add(const std::string& mode, const std::string& figure, const std::string& system,
           double value);
  /// The values in run order; empty when none was measured.
  std::vector<double> values(const std::string& mode, const std::string& figure,
                             const std::string& system) const;

 private:
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<double>> values_;
};

/// The middle value (the mean of the two middle ones for an even count); 0
/// for none.
double median(std::vector<double> values);

/// A figure as a table shows it: three significant digits or so, no
/// exponent.
std::string formatValue(double value);

/// A ratio column: median of `numerator` / median of `denominator`.
struct Ratio {
  std::string numerator;
  std::string denominator;
};

/// One table for `mode`: a row per figure (in order), a column per system
/// with the median of its runs ("-" when not measured), the ratio columns
/// ("-" when a side is missing or 0), and with `perRun` the runs' values.
std::string formatTable(const Results& results, const std::string& mode,
                        const std::vector<std::string>& figures,
                        const std::vector<std::string>& systems, const std::vector<Ratio>& ratios,
                        bool perRun);

}  // namespace corvex::bench
