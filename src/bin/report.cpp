// Non-finite values get their own spelling because the default fixed presentation would print
// "nan", and a negative NaN would show a sign.
#include "bin/report.h"

#include <fmt/format.h>

#include <cmath>

namespace kestrum::bench {

std::string fixed(double value, int width, int precision) {
  // NaN is tested before infinity and before number formatting, so a NaN of either sign always
  // prints as the bare word "NaN".
  if (std::isnan(value)) return fmt::format("{:>{}}", "NaN", width);
  if (std::isinf(value)) return fmt::format("{:>{}}", value > 0 ? "inf" : "-inf", width);
  // With width 0 the fill adds nothing, so the number is printed at its natural length.
  return fmt::format("{:>{}.{}f}", value, width, precision);
}

std::string settings_line(const BenchOptions& options, uint64_t shown_threads) {
  return fmt::format("rows={} features={} rounds={} repeats={} threads={}\n", options.rows,
                     options.features, options.rounds, options.repeats, shown_threads);
}

std::string group_heading(std::string_view name) { return fmt::format("== {} ==\n", name); }

std::string header_line() {
  // The widths 28, 9, 9 and 8 match row_line, whose ratio takes 7 characters plus the trailing
  // "x".
  return fmt::format("{:<28} {:>9} {:>9} {:>8}   train-metric\n", "case", "s/fit", "ms/round",
                     "rel");
}

std::string row_line(std::string_view name, const RowFigures& figures) {
  const double best = figures.best_seconds;
  // Example: a best fit of 2.5 s over 100 rounds gives 25.0 ms per round; zero rounds give
  // infinity, which fixed prints as "inf".
  const double ms_per_round = best * 1000.0 / static_cast<double>(figures.rounds);
  // The group's first case is its own reference, so its row reads 1.00x.
  const double ratio = best / figures.reference_seconds;
  return fmt::format("{:<28} {} {} {}x   {}\n", name, fixed(best, 9, 3), fixed(ms_per_round, 9, 1),
                     fixed(ratio, 7, 2), fixed(figures.metric, 0, 6));
}

}  // namespace kestrum::bench
