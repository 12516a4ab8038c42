// The benchmark report's lines: the settings line, group headings, the column header and one
// fixed-width row per case. Each function returns the whole line with its newline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bin/bench_options.h"

namespace kestrum::bench {

// `value` in fixed notation with `precision` digits, right-aligned in `width` (0: no fill);
// non-finite values print "inf", "-inf" and "NaN", padded like numbers.
std::string fixed(double value, int width, int precision);

std::string settings_line(const BenchOptions& options, uint64_t shown_threads);
std::string group_heading(std::string_view name);
std::string header_line();

// The figures of one row: the best time, the group's reference time and the final metric.
struct RowFigures {
  double best_seconds;
  double reference_seconds;
  double metric;
  uint32_t rounds;
};

// A name longer than the first column is printed whole and shifts the rest of the row.
std::string row_line(std::string_view name, const RowFigures& figures);

}  // namespace kestrum::bench
