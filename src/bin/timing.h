// The timing loop of the benchmark driver: every case fitted `repeats` times, best time kept,
// and the report written group by group as the cases finish.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bin/bench_options.h"
#include "bin/cases.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"
#include "kestrum/parameters/training.h"

namespace kestrum::bench {

// One row per boosting iteration of (label, value) pairs in evaluation order.
using History = std::vector<std::vector<std::pair<std::string, double>>>;

// One complete fit on `data` with `data` itself as the only evaluation set, named "train". The
// trained model must be released before it returns, so that the release is timed; only the
// history comes back.
using Fit = std::function<Result<History>(const TrainingParameters&, const DMatrix&)>;

struct CaseTiming {
  double best_seconds;  // +inf when no repeat ran
  double metric;        // first value of the final history row of the last repeat; NaN if none
};

Result<CaseTiming> time_case(const TrainingParameters& params, const DMatrix& data,
                             uint64_t repeats, const Fit& fit);

// Receives each finished piece of the report in order.
using Sink = std::function<void(std::string_view)>;

// Runs every group whose name contains the filter (all when it is unset or empty), releasing each
// group's cases once it is done or skipped. On a failed fit the message to stop with, ending in
// the error's debug form.
std::expected<void, std::string> run_groups(std::vector<Group> table, const DMatrix& shared,
                                            const BenchOptions& options, const Fit& fit,
                                            const Sink& out);

}  // namespace kestrum::bench
