// Leaf-wise fits, which expand one node at a time and end each tree on many small nodes, at 1, 2,
// 4 and 8 threads: the driver's 200000 x 40 regression data, 255 leaves without a depth limit, eta
// 0.1, 100 rounds, the training metric every round as the driver does. The speed-up from 1 to 8
// threads is the figure to watch; the depth-10 depthwise fit beside it shares the schedule.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bin/cases.h"
#include "bin/synthetic_data.h"
#include "kestrum/api.h"

namespace kestrum::bench {
namespace {

const DMatrix& driver_matrix() {
  static const DMatrix m = [] {
    auto data = make_data(200000, 40);
    if (!data) std::abort();
    return std::move(*data);
  }();
  return m;
}

// policy 0: lossguide with 255 leaves; 1: depthwise to depth 10.
TrainingParameters many_leaves_fit(int64_t policy, int64_t threads) {
  TreeBoosterParameters tree;
  tree.eta = 0.1f;
  if (policy == 0) {
    tree.grow_policy = GrowPolicy::Lossguide;
    tree.max_leaves = 255;
    tree.max_depth = 0;
  } else {
    tree.max_depth = 10;
  }
  BenchOptions options;
  options.rounds = 100;
  options.threads = static_cast<uint32_t>(threads);
  return base_params(tree, options);
}

void BM_ManyLeavesFit(benchmark::State& state) {
  const DMatrix& m = driver_matrix();
  const TrainingParameters p = many_leaves_fit(state.range(0), state.range(1));
  const std::vector<api::EvalSet> evals{{m, "train"}};
  for (auto _ : state) benchmark::DoNotOptimize(api::train(p, m, evals));
}
BENCHMARK(BM_ManyLeavesFit)
    ->ArgNames({"depthwise", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) {
                          return *std::min_element(v.begin(), v.end());
                        })
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrum::bench
