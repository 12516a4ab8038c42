// Cost of binning a 200000 x 40 matrix, dense and with 30% missing, alone and after building its
// cuts, beside a parallel pass that only reads the values once.
#include <benchmark/benchmark.h>

#include "bench_matrix.h"
#include "kestrum/data/cuts.h"
#include "kestrum/data/gradient_index.h"

namespace kestrum::bench {
namespace {

const HistogramCuts& cuts_for(int64_t missing) {
  static const HistogramCuts dense = *build_cuts(matrix_for(0), 256);
  static const HistogramCuts sparse = *build_cuts(matrix_for(1), 256);
  return missing == 0 ? dense : sparse;
}

void BM_BuildGradientIndex(benchmark::State& state) {
  const DMatrix& dm = matrix_for(state.range(0));
  const HistogramCuts& cuts = cuts_for(state.range(0));
  uint64_t index_bytes = 0;
  uint64_t column_bytes = 0;
  for (auto _ : state) {
    const GHistIndex gi = build_gradient_index_with(dm, cuts, 0.2);
    index_bytes = gi.index.width_bytes() * gi.index.size();
    column_bytes = gi.column_size_bytes();
    benchmark::DoNotOptimize(gi.index.size());
  }
  const double cells = static_cast<double>(dm.num_entries());
  state.counters["index_bytes_per_entry"] = static_cast<double>(index_bytes) / cells;
  state.counters["column_bytes_per_entry"] = static_cast<double>(column_bytes) / cells;
}

// One fit's set-up: the cuts, then the index under them.
void BM_CutsThenIndex(benchmark::State& state) {
  const DMatrix& dm = matrix_for(state.range(0));
  for (auto _ : state) {
    const HistogramCuts cuts = *build_cuts(dm, 256);
    benchmark::DoNotOptimize(build_gradient_index_with(dm, cuts, 0.2).index.size());
  }
}

BENCHMARK(streaming_baseline)->Name("BM_GradientIndexBaseline")->Apply(on_both_matrices);
BENCHMARK(BM_BuildGradientIndex)->Apply(on_both_matrices);
BENCHMARK(BM_CutsThenIndex)->Apply(on_both_matrices);

}  // namespace
}  // namespace kestrum::bench
