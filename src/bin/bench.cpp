// kestrum-bench: trains the library over a fixed table of parameter sweeps on synthetic data and
// prints one timing row per case.
#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

#include "api.h"
#include "bin/bench_options.h"
#include "bin/cases.h"
#include "bin/report.h"
#include "bin/stop.h"
#include "bin/synthetic_data.h"
#include "bin/timing.h"
#include "threading.h"

namespace {

using namespace kestrum;
using namespace kestrum::bench;

// Only the history leaves this function: the learner is released inside the timed region.
Result<History> fit_once(const TrainingParameters& params, const DMatrix& data) {
  const std::vector<api::EvalSet> evals{{data, "train"}};
  auto result = api::train(params, data, evals);
  if (!result) return fail(std::move(result).error());
  History history = std::move(result->history);
  return history;
}

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

template <class T>
T or_stop(Result<T> result) {
  if (!result) stop(result.error().debug());
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const BenchOptions options = parse_args(args);
  if (options.features > std::numeric_limits<uint64_t>::max() / options.rows) {
    stop(fmt::format("--rows {} times --features {} cells do not fit in memory", options.rows,
                     options.features));
  }
  const DMatrix shared = or_stop(make_data(options.rows, options.features));
  const uint64_t shown_threads = options.threads != 0 ? options.threads : num_threads();
  write_out(settings_line(options, shown_threads));
  write_out("\n");
  auto table = or_stop(groups(options));
  if (auto run = run_groups(std::move(table), shared, options, fit_once, write_out); !run) {
    stop(run.error());
  }
  return 0;
}
