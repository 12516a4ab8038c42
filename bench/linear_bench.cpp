// Cost of one linear-booster round on the dense 200000 x 40 matrix for each updater, and of a
// whole 10-round fit with its page build, beside one parallel pass that reads the values once.
// A round reads every column twice: for its sums, which share a loop with the previous
// coordinate's gradient update, and for the margin update.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_matrix.h"
#include "kestrum/error.h"
#include "kestrum/linear/gblinear.h"
#include "kestrum/rng.h"

namespace kestrum::bench {
namespace {

// Labels 1 + the row's values weighted 1, 2, 3, ... (scaled), so every coordinate moves.
std::vector<float> linear_labels(const DMatrix& dm) {
  std::vector<float> labels(dm.num_row());
  for (uint64_t r = 0; r < dm.num_row(); ++r) {
    const RowView row = dm.row(r);
    float y = 1.0f;
    for (size_t k = 0; k < row.size(); ++k) y += 0.05f * (row.col_idx[k] + 1) * row.values[k];
    labels[r] = y;
  }
  return labels;
}

LinearBoosterParameters parameters_for(const benchmark::State& state) {
  LinearBoosterParameters p;
  p.updater = state.range(0) == 0 ? LinearUpdater::CoordDescent : LinearUpdater::Shotgun;
  p.feature_selector = static_cast<FeatureSelector>(state.range(1));
  p.lambda = 0.001f;
  p.alpha = 0.0001f;
  return p;
}

// One boosting round as the learner runs it: squared-error gradients, then do_boost.
void round(GBLinear& booster, Mt19937& rng, const DMatrix& dm, const std::vector<float>& labels,
           std::vector<float>& margins, std::vector<GradientPair>& gpair) {
  for (size_t i = 0; i < margins.size(); ++i) gpair[i] = {margins[i] - labels[i], 1.0f};
  if (!booster.do_boost(rng, dm, gpair, margins)) fatal("the benchmark matrix has no categories");
}

void BM_LinearRound(benchmark::State& state) {
  const DMatrix& dm = matrix_for(0);
  const std::vector<float> labels = linear_labels(dm);
  GBLinear booster(parameters_for(state), dm.num_col());
  std::vector<float> margins(dm.num_row(), 0.0f);
  std::vector<GradientPair> gpair(dm.num_row());
  Mt19937 rng(0);
  round(booster, rng, dm, labels, margins, gpair);  // builds the pages
  for (auto _ : state) round(booster, rng, dm, labels, margins, gpair);
}

void BM_LinearFit(benchmark::State& state) {
  const DMatrix& dm = matrix_for(0);
  const std::vector<float> labels = linear_labels(dm);
  for (auto _ : state) {
    GBLinear booster(parameters_for(state), dm.num_col());
    std::vector<float> margins(dm.num_row(), 0.0f);
    std::vector<GradientPair> gpair(dm.num_row());
    Mt19937 rng(0);
    for (int i = 0; i < 10; ++i) round(booster, rng, dm, labels, margins, gpair);
    benchmark::DoNotOptimize(booster.weights().data());
  }
}

// CPU time is the whole process's, workers included.
void by_updater(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shotgun", "selector"})
      ->Args({0, static_cast<int64_t>(FeatureSelector::Cyclic)})
      ->Args({1, static_cast<int64_t>(FeatureSelector::Cyclic)})
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
}

// Beside the selectors that cost more than one sum per update: greedy scores every column at
// each pick, thrifty ranks them once per round.
void by_selector(benchmark::internal::Benchmark* b) {
  by_updater(b);
  b->Args({0, static_cast<int64_t>(FeatureSelector::Thrifty)})
      ->Args({0, static_cast<int64_t>(FeatureSelector::Greedy)});
}

BENCHMARK(streaming_baseline)
    ->Name("BM_LinearBaseline")
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearRound)->Apply(by_selector);
BENCHMARK(BM_LinearFit)->Apply(by_updater);

}  // namespace
}  // namespace kestrum::bench
