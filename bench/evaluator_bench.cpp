// Cost of split gains in the inner loop of a split search: a forward scan over one node's
// histogram (40 features x 256 bins) offering every bin to a SplitEntry, beside the same scan
// that only forms the running sums, and the histogram search itself on full and on mostly empty
// histograms, and a level of many small nodes on a pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "kestrum/rng.h"
#include "kestrum/threading.h"
#include "kestrum/tree/hist/split_search.h"
#include "kestrum/tree/split_evaluator.h"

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

// `nodes` histograms over kFeatures x kBins bins, `filled_percent` of them non-empty, with or
// without rows missing from every feature, and the inputs of a search over them.
struct SearchInputs {
  TrainParam param = bench_params();
  SplitEvaluator evaluator{{}, kFeatures};
  InteractionConstraints constraints{std::nullopt, kFeatures};
  HistogramCuts cuts;
  HistCollection hists;
  std::vector<NodeSum> node_sums;

  SearchInputs(int64_t filled_percent, bool missing, uint64_t nodes = 1)
      : hists(kFeatures * kBins, 1, nodes) {
    for (uint32_t f = 0; f < kFeatures; ++f) {
      for (uint32_t b = 0; b < kBins; ++b) cuts.cut_values.push_back(static_cast<float>(b) + 0.5f);
      cuts.cut_ptrs.push_back(static_cast<uint32_t>(cuts.cut_values.size()));
      cuts.min_vals.push_back(-1.0f);
    }
    Mt19937 rng(11);
    for (uint64_t nid = 0; nid < nodes; ++nid) {
      hists.allocate(nid);
      const std::span<GradStats> hist = hists.hist(nid);
      // Every feature holds the same bins, so each one's bin total is the node's present rows.
      GradStats total;
      for (uint32_t b = 0; b < kBins; ++b) {
        const bool filled = rng.next_f64() * 100.0 < static_cast<double>(filled_percent);
        hist[b] =
            filled ? GradStats{rng.next_f64() * 2.0 - 1.0, rng.next_f64() * 4.0} : GradStats{};
        total += hist[b];
      }
      for (uint32_t f = 1; f < kFeatures; ++f) {
        std::copy_n(hist.begin(), kBins, hist.begin() + f * kBins);
      }
      if (missing) total += GradStats{-3.0, 5.0};
      node_sums.push_back({total, node_gain(param, total, 0.0f)});
    }
  }

  SplitInputs inputs() const { return {param, evaluator, constraints, cuts, hists, node_sums, {}}; }
};

// Args: percent of non-empty bins, rows missing (1: both passes run).
void BM_NumericalSearch(benchmark::State& state) {
  const SearchInputs search(state.range(0), state.range(1) != 0);
  const SplitInputs in = search.inputs();
  for (auto _ : state) {
    for (uint32_t f = 0; f < kFeatures; ++f) benchmark::DoNotOptimize(evaluate_split(in, 0, f));
  }
  state.SetItemsProcessed(state.iterations() * kFeatures * kBins);
}

// A level of many small nodes searched on a pool. Args: threads (0: all).
void BM_SearchManyNodes(benchmark::State& state) {
  constexpr uint64_t kNodes = 256;
  const SearchInputs search(5, true, kNodes);
  const SplitInputs in = search.inputs();
  std::vector<uint64_t> nodes(kNodes);
  std::iota(nodes.begin(), nodes.end(), 0);
  std::vector<uint32_t> all(kFeatures);
  std::iota(all.begin(), all.end(), 0u);
  const std::vector<FeatureList> lists(kNodes, std::make_shared<const std::vector<uint32_t>>(all));
  const size_t threads = state.range(0) == 0 ? num_threads() : static_cast<size_t>(state.range(0));
  Pool& workers = pool(threads);
  SplitSearch searcher;
  for (auto _ : state) {
    workers.install([&] { benchmark::DoNotOptimize(searcher.evaluate(in, nodes, lists)); });
  }
  state.SetItemsProcessed(state.iterations() * kNodes * kFeatures * kBins);
}

BENCHMARK(BM_ScanSumsOnly);
BENCHMARK(BM_ScanWithSplitGain)->ArgName("monotone")->Arg(0)->Arg(1);
BENCHMARK(BM_NumericalSearch)
    ->ArgNames({"filled_percent", "missing"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({5, 0})
    ->Args({5, 1});
BENCHMARK(BM_SearchManyNodes)->ArgName("threads")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace kestrum::bench
