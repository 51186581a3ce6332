// The comparison's figures over repeated runs, and their tables.
#include "compare/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvex::bench {

namespace {

// Samples are gathered per mode, figure and system with Results::add; formatTable reads them back
// through Results::values, reduces each list to its median and lays them out as fixed-width text.
// A combination that was not measured travels as an empty vector, which keeps it apart from a
// measured 0. Rounding happens only while printing, so ratios are taken from unrounded medians.
constexpr int kFigureWidth = 28;
constexpr int kColumnWidth = 12;

// Text that fills the column or overflows it is not cut but gets one blank, so the next column
// stays separate and shifts right: 12 characters in a width of 12 give 13.
std::string padded(const std::string& text, int width) {
  return text.size() >= static_cast<std::size_t>(width)
             ? text + " "
             : text + std::string(width - text.size(), ' ');
}

std::string runValues(const std::vector<double>& values) {
  std::string text;
  for (const double value : values) {
    if (!text.empty()) text += '/';
    text += formatValue(value);
  }
  return text;
}

}  // namespace

void Results::add(const std::string& mode, const std::string& figure, const std::string& system,
                  double value) {
  values_[{mode, figure, system}].push_back(value);
}

std::vector<double> Results::values(const std::string& mode, const std::string& figure,
                                    const std::string& system) const {
  const auto found = values_.find({mode, figure, system});
  return found == values_.end() ? std::vector<double>{} : found->second;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  // Four values sorted as 1 2 3 4 have middle = 2, so indexes 1 and 2 are averaged to 2.5.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string formatValue(double value) {
  char text[32];
  const double magnitude = std::fabs(value);
  // Picked from the value before rounding, so 99.96 takes "%.1f" and prints as "100.0".
  const char* format = magnitude >= 100 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.2f";
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string formatTable(const Results& results, const std::string& mode,
                        const std::vector<std::string>& figures,
                        const std::vector<std::string>& systems, const std::vector<Ratio>& ratios,
                        bool perRun) {
  std::string table = "== " + mode + " ==\n" + padded("figure", kFigureWidth);
  for (const std::string& system : systems) table += padded(system, kColumnWidth);
  for (const Ratio& ratio : ratios) {
    // Four characters wider than a system's column, as the heading holds two names:
    // "corvex/haproxy" is 14 long and fits 16.
    table += padded(ratio.numerator + "/" + ratio.denominator, kColumnWidth + 4);
  }
  if (perRun) table += "per run";
  table.erase(table.find_last_not_of(' ') + 1);
  table += "\n";
  for (const std::string& figure : figures) {
    std::string row = padded(figure, kFigureWidth);
    std::string runs;
    for (const std::string& system : systems) {
      const std::vector<double> values = results.values(mode, figure, system);
      row += padded(values.empty() ? "-" : formatValue(median(values)), kColumnWidth);
      if (values.empty()) continue;
      if (!runs.empty()) runs += "  ";
      runs += system + " " + runValues(values);
    }
    for (const Ratio& ratio : ratios) {
      const std::vector<double> top = results.values(mode, figure, ratio.numerator);
      const std::vector<double> bottom = results.values(mode, figure, ratio.denominator);
      const double denominator = median(bottom);
      // An empty list also has median 0, so both sides are tested for samples as well as the
      // divisor for 0.
      const bool shown = !top.empty() && !bottom.empty() && denominator != 0;
      char text[32] = "-";
      if (shown) std::snprintf(text, sizeof text, "%.2fx", median(top) / denominator);
      row += padded(text, kColumnWidth + 4);
    }
    if (perRun) row += runs;
    // Trailing blanks of a row with nothing after them.
    row.erase(row.find_last_not_of(' ') + 1);
    table += row + "\n";
  }
  return table;
}

}  // namespace corvex::bench
