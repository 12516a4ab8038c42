// The clock brackets the whole fit, model release included, because releasing large models is
// part of what a user of the library pays for each fit.
#include "bin/timing.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "bin/report.h"

namespace kestrum::bench {
namespace {

double seconds_between(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end) {
  const auto elapsed = end - start;
  // Splitting off whole seconds keeps the nanosecond count small, so long runs convert to double
  // without losing sub-second precision.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) * 1e-9;
}

double final_first_value(const History& history) {
  if (history.empty() || history.back().empty()) {
    fatal("a successful benchmark fit left no evaluation value");
  }
  // The first pair of the final iteration's row, which is the first metric on the "train" set.
  return history.back().front().second;
}

bool selected(std::string_view group, const std::optional<std::string>& filter) {
  // Plain substring match: any group whose name contains the filter text is run, and several
  // groups can match.
  return !filter || filter->empty() || group.find(*filter) != std::string_view::npos;
}

}  // namespace

Result<CaseTiming> time_case(const TrainingParameters& params, const DMatrix& data,
                             uint64_t repeats, const Fit& fit) {
  // These starting values stay when repeats is 0, giving +inf and NaN.
  CaseTiming timing{std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::quiet_NaN()};
  for (uint64_t i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto history = fit(params, data);
    const auto end = std::chrono::steady_clock::now();
    // The first failing repeat ends the case, and the times already taken are dropped.
    if (!history) return fail(std::move(history).error());
    // Overwritten on every repeat, so the last repeat's value is the one kept.
    timing.metric = final_first_value(*history);
    const double seconds = seconds_between(start, end);
    if (seconds < timing.best_seconds) timing.best_seconds = seconds;
  }
  return timing;
}

std::expected<void, std::string> run_groups(std::vector<Group> table, const DMatrix& shared,
                                            const BenchOptions& options, const Fit& fit,
                                            const Sink& out) {
  for (Group& group : table) {
    if (!selected(group.name, options.filter)) {
      // Skipped groups release their cases too, freeing their own data sets before later groups
      // run.
      group.cases.clear();
      continue;
    }
    out(group_heading(group.name));
    out(header_line());
    // NaN marks "no reference yet", so the first case's best time becomes the reference for the
    // group's ratios.
    double reference = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : group.cases) {
      // Cases without their own data train on the shared matrix.
      const DMatrix& data = c.data ? *c.data : shared;
      const auto timing = time_case(c.params, data, options.repeats, fit);
      if (!timing) {
        return std::unexpected(fmt::format("case `{}` of group `{}` failed: {}", c.name, group.name,
                                           timing.error().debug()));
      }
      if (std::isnan(reference)) reference = timing->best_seconds;
      out(row_line(c.name, {timing->best_seconds, reference, timing->metric, options.rounds}));
    }
    out("\n");
    // The table is owned by value, so clearing here frees each finished group's data sets before
    // the next group is timed.
    group.cases.clear();
  }
  return {};
}

}  // namespace kestrum::bench
