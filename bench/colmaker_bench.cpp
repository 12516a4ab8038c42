// Cost of one depth-6 tree on 200000 x 40 values, dense and with 30% missing, grown by the exact
// grower beside the histogram grower (256 bins) on the same pairs, and of refreshing that tree
// beside one pass over every stored value and one prediction pass of the same tree. The argument
// "threads" is the pool size: 0 stands for all of the machine's threads.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_matrix.h"
#include "kestrum/data/csc.h"
#include "kestrum/data/cuts.h"
#include "kestrum/data/gradient_index.h"
#include "kestrum/predictor/predictor.h"
#include "kestrum/tree/exact/grower.h"
#include "kestrum/tree/hist/grower.h"
#include "kestrum/tree/param.h"
#include "kestrum/tree/refresh.h"

namespace kestrum::bench {
namespace {

const CscPage& page_for(int64_t missing) {
  static const CscPage dense = CscPage::build_sorted(matrix_for(0), 0, kRows);
  static const CscPage sparse = CscPage::build_sorted(matrix_for(1), 0, kRows);
  return missing == 0 ? dense : sparse;
}

// Squared-error pairs for a label that mixes a smooth and a step term of the first features of
// the dense matrix, so both growers find deep, unequal trees.
const std::vector<GradientPair>& gpair() {
  static const std::vector<GradientPair> pairs = [] {
    const DMatrix& dm = matrix_for(0);
    std::vector<float> labels(dm.num_row());
    for (uint64_t r = 0; r < dm.num_row(); ++r) {
      const float* x = dm.values.data() + r * dm.num_col();
      labels[r] = x[0] * 4.0f - x[1] * x[2] + (x[3] > 0.3f ? 2.0f : 0.0f);
    }
    return pairs_at_mean(labels);
  }();
  return pairs;
}

TrainParam depth6_param(TreeMethod method) {
  TreeBoosterParameters booster;
  booster.tree_method = method;
  booster.max_depth = 6;
  return *train_param(booster, Device{});
}

uint32_t threads_of(const benchmark::State& state) {
  return static_cast<uint32_t>(state.range(1));  // 0: every thread, resolved by the grower
}

// One tree per iteration from `grower`, reset before each, as the booster grows them.
template <class Grower>
void grow_trees(benchmark::State& state, const DMatrix& dm, Grower& grower) {
  uint64_t nodes = 0;
  for (auto _ : state) {
    grower.reset();
    RegTree tree = RegTree::new_multi(dm.num_col(), 1);
    Mt19937 rng(0);
    grower.grow(threads_of(state), rng, gpair(), tree);
    nodes = tree.num_nodes();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_ExactTree(benchmark::State& state) {
  const DMatrix& dm = matrix_for(state.range(0));
  const TrainParam param = depth6_param(TreeMethod::Exact);
  ColMaker maker(param, page_for(state.range(0)), dm);
  grow_trees(state, dm, maker);
}

void BM_HistTree(benchmark::State& state) {
  const DMatrix& dm = matrix_for(state.range(0));
  const TrainParam param = depth6_param(TreeMethod::Hist);
  HistGrower grower = HistGrower::new_multi(param, index_for(state.range(0)), dm, 1);
  grow_trees(state, dm, grower);
}

// The depth-6 tree the exact grower makes from the shared pairs, grown once per matrix.
const RegTree& grown_tree(int64_t missing) {
  static const auto grow = [](int64_t m) {
    const DMatrix& dm = matrix_for(m);
    const TrainParam param = depth6_param(TreeMethod::Exact);  // borrowed by the grower
    ColMaker maker(param, page_for(m), dm);
    maker.reset();
    RegTree tree = RegTree::new_multi(dm.num_col(), 1);
    Mt19937 rng(0);
    maker.grow(0, rng, gpair(), tree);
    return tree;
  };
  static const RegTree dense = grow(0);
  static const RegTree sparse = grow(1);
  return missing == 0 ? dense : sparse;
}

void BM_Refresh(benchmark::State& state) {
  const DMatrix& dm = matrix_for(state.range(0));
  const TrainParam param = depth6_param(TreeMethod::Exact);
  const RegTree& grown = grown_tree(state.range(0));
  for (auto _ : state) {
    RegTree tree = grown;
    refresh(tree, dm, gpair(), param, true);
    benchmark::DoNotOptimize(tree.stat(0).sum_hess);
  }
  state.counters["nodes"] = static_cast<double>(grown.num_nodes());
}

// The walk alone: the booster's pass that adds the same tree's leaf values to every row.
void BM_RefreshWalkBaseline(benchmark::State& state) {
  const DMatrix& dm = matrix_for(state.range(0));
  const RegTree& tree = grown_tree(state.range(0));
  std::vector<float> cache(dm.num_row());
  for (auto _ : state) {
    add_tree_predictions(tree, dm, cache, 1, 0, 1.0f);
    benchmark::DoNotOptimize(cache.data());
  }
}

void missing_and_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"missing", "threads"});
  for (const int64_t missing : {0, 1}) {
    for (const int64_t threads : {1, 0}) b->Args({missing, threads});
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ExactTree)->Apply(missing_and_threads);
BENCHMARK(BM_HistTree)->Apply(missing_and_threads);
BENCHMARK(streaming_baseline)->Name("BM_RefreshBaseline")->Apply(on_both_matrices);
BENCHMARK(BM_RefreshWalkBaseline)->Apply(on_both_matrices);
BENCHMARK(BM_Refresh)->Apply(on_both_matrices);

}  // namespace
}  // namespace kestrum::bench
