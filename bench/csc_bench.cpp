// Cost of the value-sorted column page of a 200000 x 40 matrix, dense and with 30% missing,
// beside a parallel pass that only reads the values once.
#include <benchmark/benchmark.h>

#include "bench_matrix.h"
#include "kestrum/data/csc.h"

namespace kestrum::bench {
namespace {

void BM_CscBuildSorted(benchmark::State& state) {
  const DMatrix& dm = matrix_for(state.range(0));
  for (auto _ : state) {
    const CscPage page = CscPage::build_sorted(dm, 0, dm.num_row());
    benchmark::DoNotOptimize(page.values.data());
  }
}

BENCHMARK(streaming_baseline)->Name("BM_CscBaseline")->Apply(on_both_matrices);
BENCHMARK(BM_CscBuildSorted)->Apply(on_both_matrices);

}  // namespace
}  // namespace kestrum::bench
