// Cost of split gains in the inner loop of a split search: a forward scan over one node's
// histogram (40 features x 256 bins) offering every bin to a SplitEntry, beside the same scan
// that only forms the running sums.
#include <benchmark/benchmark.h>

#include <vector>

#include "rng.h"
#include "tree/evaluator.h"

namespace kestrum::bench {
namespace {

constexpr uint32_t kFeatures = 40;
constexpr uint32_t kBins = 256;

std::vector<GradStats> make_histogram() {
  Mt19937 rng(7);
  std::vector<GradStats> hist(kFeatures * kBins);
  for (GradStats& b : hist) b = GradStats{rng.next_f64() * 2.0 - 1.0, rng.next_f64() * 4.0};
  return hist;
}

GradStats node_total(const std::vector<GradStats>& hist) {
  GradStats total;
  for (uint32_t b = 0; b < kBins; ++b) total += hist[b];
  return total;
}

TrainParam bench_params() {
  TrainParam p;
  p.lambda = 1.0f;
  p.min_child_weight = 1.0f;
  return p;
}

// The floor of any scan: running sums only.
void BM_ScanSumsOnly(benchmark::State& state) {
  const std::vector<GradStats> hist = make_histogram();
  const GradStats total = node_total(hist);
  for (auto _ : state) {
    double acc = 0.0;
    for (uint32_t f = 0; f < kFeatures; ++f) {
      GradStats left;
      for (uint32_t b = 0; b < kBins; ++b) {
        left += hist[f * kBins + b];
        const GradStats right = total - left;
        acc += left.sum_hess * right.sum_grad;
      }
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kFeatures * kBins);
}

// Arg 0: no constraints; 1: every feature increasing (weights clamped, direction tested).
void BM_ScanWithSplitGain(benchmark::State& state) {
  const std::vector<GradStats> hist = make_histogram();
  const GradStats total = node_total(hist);
  const TrainParam p = bench_params();
  const std::vector<MonotoneConstraint> codes(state.range(0) ? kFeatures : 0,
                                              MonotoneConstraint::Increasing);
  const SplitEvaluator eval(codes, kFeatures);
  const float node_gain_value = node_gain(p, total, eval.calc_weight(p, 0, total));
  for (auto _ : state) {
    SplitEntry best;
    for (uint32_t f = 0; f < kFeatures; ++f) {
      GradStats left;
      for (uint32_t b = 0; b < kBins; ++b) {
        left += hist[f * kBins + b];
        const GradStats right = total - left;
        const float gain = eval.calc_split_gain(0, f, p, left, right);
        if (!std::isfinite(gain)) continue;
        best.update(gain - node_gain_value, f, false, static_cast<float>(b), false, left, right);
      }
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * kFeatures * kBins);
}

BENCHMARK(BM_ScanSumsOnly);
BENCHMARK(BM_ScanWithSplitGain)->ArgName("monotone")->Arg(0)->Arg(1);

}  // namespace
}  // namespace kestrum::bench
