// kestrum-bench: trains the library over a fixed table of parameter sweeps on synthetic data and
// prints one timing row per case.
#include <fmt/format.h>
#include <sys/sysinfo.h>

#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bin/bench_options.h"
#include "bin/cases.h"
#include "bin/report.h"
#include "bin/stop.h"
#include "bin/synthetic_data.h"
#include "bin/timing.h"
#include "kestrum/api.h"
#include "kestrum/threading.h"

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

// Memory and swap together: a data set of more bytes can never be built, so the command line is
// refused before anything is allocated.
uint64_t memory_bytes() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return std::numeric_limits<uint64_t>::max();
  return (static_cast<uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

void check_data_fits(const BenchOptions& options) {
  const bool cells_overflow =
      options.features > std::numeric_limits<uint64_t>::max() / options.rows;
  if (cells_overflow || options.rows * options.features > memory_bytes() / sizeof(float)) {
    stop(fmt::format("--rows {} times --features {} cells do not fit in memory", options.rows,
                     options.features));
  }
}

// The data sets are the driver's own allocations, sized by its command line; running out of
// memory while building them is a stop like a builder's error.
template <class F>
auto build_or_stop(F&& build) {
  try {
    return or_stop(build());
  } catch (const std::bad_alloc&) {
    stop("the data sets do not fit in memory");
  } catch (const std::length_error&) {
    stop("the data sets do not fit in memory");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const BenchOptions options = parse_args(args);
  check_data_fits(options);
  const DMatrix shared = build_or_stop([&] { return make_data(options.rows, options.features); });
  const uint64_t shown_threads = options.threads != 0 ? options.threads : num_threads();
  write_out(settings_line(options, shown_threads));
  write_out("\n");
  auto table = build_or_stop([&] { return groups(options); });
  if (auto run = run_groups(std::move(table), shared, options, fit_once, write_out); !run) {
    stop(run.error());
  }
  return 0;
}
