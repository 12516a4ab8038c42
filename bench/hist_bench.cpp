// Cost of the histogram engine on 200000 x 40 values with 256 bins, dense and with 30% missing:
// the root histogram, one partition of all rows, and whole trees, each beside the plain
// one-row-after-another histogram loop measured in the same run. The argument "threads" is the
// pool size: 0 stands for all of the machine's threads.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_matrix.h"
#include "data/cuts.h"
#include "data/gradient_index.h"
#include "tree/hist/histogram.h"
#include "tree/hist/histogram_reference.h"
#include "tree/hist/partitioner.h"

namespace kestrum::bench {
namespace {

const GHistIndex& index_for(int64_t missing) {
  static const GHistIndex dense =
      build_gradient_index_with(matrix_for(0), *build_cuts(matrix_for(0), 256), 0.2);
  static const GHistIndex sparse =
      build_gradient_index_with(matrix_for(1), *build_cuts(matrix_for(1), 256), 0.2);
  return missing == 0 ? dense : sparse;
}

// Squared-error pairs at a prediction of 0.5 for the labels of the shared benchmark set, computed
// from each row's full values (before any cell was removed).
const std::vector<GradientPair>& gpair_for() {
  static const std::vector<GradientPair> pairs = [] {
    const DMatrix& dm = matrix_for(0);
    std::vector<GradientPair> out(dm.num_row());
    for (uint64_t r = 0; r < dm.num_row(); ++r) {
      const float* x = dm.values.data() + r * dm.num_col();
      const float label = (x[1] * x[1]) * 3.0f + (x[0] + x[0]) + (x[2] > 0.5f ? 1.0f : 0.0f);
      out[r] = {0.5f - label, 1.0f};
    }
    return out;
  }();
  return pairs;
}

size_t threads_of(const benchmark::State& state) {
  return state.range(1) == 0 ? num_threads() : static_cast<size_t>(state.range(1));
}

void count_cells(benchmark::State& state, const GHistIndex& gidx) {
  const double cells = static_cast<double>(gidx.index.size());
  state.counters["cells_per_s"] =
      benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_HistReference(benchmark::State& state) {
  const GHistIndex& gidx = index_for(state.range(0));
  const std::vector<GradientPair>& gpair = gpair_for();
  const Partitioner partitioner(gidx.n_rows);
  Histogram hist(gidx.cuts.total_bins());
  for (auto _ : state) {
    std::fill(hist.begin(), hist.end(), GradStats{});
    build_hist_reference(hist, partitioner.rows(), gidx, gpair);
    benchmark::DoNotOptimize(hist.data());
  }
  count_cells(state, gidx);
}

void BM_HistRoot(benchmark::State& state) {
  const GHistIndex& gidx = index_for(state.range(0));
  const std::vector<GradientPair>& gpair = gpair_for();
  const Partitioner partitioner(gidx.n_rows);
  HistCollection hists(gidx.cuts.total_bins(), 1, 65536);
  hists.allocate(0);
  HistBuilder builder;
  const uint64_t root[] = {0};
  Pool& workers = pool(threads_of(state));
  for (auto _ : state) {
    workers.install([&] { builder.build(hists, root, 0, partitioner, gidx, gpair, false); });
    benchmark::DoNotOptimize(hists.hist(0).data());
  }
  count_cells(state, gidx);
}

// Splits the root at the middle bin of feature 0 and undoes it, so every iteration partitions
// all rows of one node.
void BM_PartitionRoot(benchmark::State& state) {
  const GHistIndex& gidx = index_for(state.range(0));
  Partitioner partitioner(gidx.n_rows);
  SplitTask task;
  task.nid = 0;
  task.left = 1;
  task.right = 2;
  task.split_bin = gidx.cuts.feature_bins(0) / 2;
  const SplitTask tasks[] = {task};
  Pool& workers = pool(threads_of(state));
  for (auto _ : state) {
    state.PauseTiming();
    partitioner.reset();
    state.ResumeTiming();
    workers.install([&] { partitioner.split_all(tasks, gidx); });
    benchmark::DoNotOptimize(partitioner.rows().data());
  }
}

void missing_and_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"missing", "threads"});
  for (const int64_t missing : {0, 1}) {
    for (const int64_t threads : {1, 0}) b->Args({missing, threads});
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_HistReference)
    ->ArgNames({"missing"})
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistRoot)->Apply(missing_and_threads);
BENCHMARK(BM_PartitionRoot)->Apply(missing_and_threads);

}  // namespace
}  // namespace kestrum::bench
