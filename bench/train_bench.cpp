// One whole training call on the driver's default shape, the same watching a held-out set, a
// 10-class softmax fit, its parts (cuts and index, one boosting round, gradients, evaluation), and
// margin prediction against a plain row-by-row walk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "bench_matrix.h"
#include "kestrum/api.h"
#include "kestrum/api_eval_prediction.h"
#include "kestrum/data/cuts.h"
#include "kestrum/data/gradient_index.h"
#include "kestrum/eval_margins.h"
#include "kestrum/gbm/gbtree.h"
#include "kestrum/learner.h"
#include "kestrum/metric/metric.h"
#include "kestrum/objective/objective.h"
#include "kestrum/predictor/predictor.h"
#include "kestrum/threading.h"
#include "kestrum/tree/hist/grower.h"
#include "kestrum/tree/param.h"

namespace kestrum::bench {
namespace {

// `dm` with a learnable label.
DMatrix labelled(DMatrix dm) {
  std::vector<float> labels(dm.num_row());
  for (uint64_t r = 0; r < dm.num_row(); ++r) {
    const float* x = dm.values.data() + r * dm.num_col();
    labels[r] = 3.0f * x[0] - 2.0f * x[1] + x[2] * x[3] + 0.5f * x[4];
  }
  (void)dm.set_labels(labels);
  return dm;
}

// The dense benchmark matrix with a learnable label.
const DMatrix& train_matrix() {
  static const DMatrix m = labelled(matrix_for(0));
  return m;
}

// 50000 held-out rows of the same distribution and label.
const DMatrix& watched_matrix() {
  static const DMatrix m = [] {
    constexpr uint64_t kWatchedRows = 50000;
    Mt19937 rng(7);
    std::vector<float> values(kWatchedRows * kCols);
    for (float& v : values) v = static_cast<float>(rng.next_f64());
    return labelled(
        *DMatrix::from_dense(values, kWatchedRows, kCols, std::numeric_limits<float>::quiet_NaN()));
  }();
  return m;
}

TrainingParameters default_fit(uint32_t rounds) {
  TrainingParameters p;
  p.num_boost_round = rounds;
  p.verbose_eval = VerboseEval::Silent{};
  auto& tree = std::get<BoosterKind::GbTree>(p.booster_parameters.booster.value).tree;
  tree.tree_method = TreeMethod::Hist;
  tree.max_depth = 6;
  return p;
}

// The whole call: validation, cuts and index, 10 rounds, evaluation of "train" every round.
void BM_TrainCall(benchmark::State& state) {
  const DMatrix& m = train_matrix();
  const auto p = default_fit(10);
  const std::vector<api::EvalSet> evals{{m, "train"}};
  for (auto _ : state) benchmark::DoNotOptimize(api::train(p, m, evals));
}
BENCHMARK(BM_TrainCall)->UseRealTime()->Unit(benchmark::kMillisecond);

// A fit that watches a held-out set every round, as early stopping does, beside the same fit
// unwatched and watched through the plain prediction with every tree: the watched cost should
// grow with the rounds, not with their square.
void BM_WatchedFit(benchmark::State& state) {
  const DMatrix& m = train_matrix();
  const auto p = default_fit(static_cast<uint32_t>(state.range(0)));
  const std::vector<api::EvalSet> evals{{watched_matrix(), "valid"}};
  const auto watch = state.range(1);
  const std::span<const api::EvalSet> watched = watch == 0 ? std::span(evals).first(0) : evals;
  const auto prediction = watch == 2 ? EvalPrediction::Plain : EvalPrediction::Incremental;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api::train_from(p, m, watched, nullptr, prediction));
  }
}
BENCHMARK(BM_WatchedFit)
    ->ArgNames({"rounds", "watch"})
    ->ArgsProduct({{100, 300}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A deep fit with large histograms (depth 12, 512 bins, 327 KB per node histogram), the shape
// whose histogram buffers dominate a fit's memory; the counter is the process's peak RSS so far,
// so run it alone (--benchmark_filter) to read it.
void BM_DeepFit(benchmark::State& state) {
  const DMatrix& m = train_matrix();
  auto p = default_fit(10);
  auto& tree = std::get<BoosterKind::GbTree>(p.booster_parameters.booster.value).tree;
  tree.max_depth = 12;
  tree.max_bin = 512;
  tree.max_cached_hist_node = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(api::train(p, m, {}));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_DeepFit)
    ->ArgNames({"max_cached"})
    ->Arg(65536)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A 10-class softmax fit, 20 rounds of ten class trees each, beside the same fit as one
// regression on the class index: what a class tree costs more than a regression tree on the
// same rows is the per-class overhead.
void BM_SoftmaxFit(benchmark::State& state) {
  constexpr uint32_t kClasses = 10;
  static const DMatrix m = [] {
    DMatrix dm = matrix_for(0);
    std::vector<float> labels(dm.num_row());
    for (uint64_t r = 0; r < dm.num_row(); ++r) {
      const float* x = dm.values.data() + r * dm.num_col();
      const float s = 3.0f * x[0] - 2.0f * x[1] + x[2] * x[3] + 0.5f * x[4];
      labels[r] = std::min(std::floor((s + 2.0f) / 5.5f * kClasses), kClasses - 1.0f);
    }
    (void)dm.set_labels(labels);
    return dm;
  }();
  auto p = default_fit(20);
  if (state.range(0) == 1) {
    p.booster_parameters.learning.objective = learning::Objective::Softmax{kClasses};
  }
  for (auto _ : state) benchmark::DoNotOptimize(api::train(p, m, {}));
}
BENCHMARK(BM_SoftmaxFit)
    ->ArgNames({"softmax"})
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Quantisation, which every hist fit pays once.
void BM_CutsAndIndex(benchmark::State& state) {
  const DMatrix& m = train_matrix();
  for (auto _ : state) {
    auto cuts = build_cuts_weighted(m, 256, std::nullopt);
    benchmark::DoNotOptimize(build_gradient_index_with(m, *cuts, 0.2));
  }
}
BENCHMARK(BM_CutsAndIndex)->UseRealTime()->Unit(benchmark::kMillisecond);

Learner configured_learner() {
  const auto p = default_fit(1);
  const auto& bp = p.booster_parameters;
  auto objective = objective::create(bp.learning.objective, 1.0f);
  std::vector<std::unique_ptr<Metric>> metrics;
  metrics.push_back(*metric::create_from(EvalMetric::Rmse{}));
  auto param = *train_param(*bp.booster.tree_parameters(), bp.device);
  Learner learner = Learner::create(Context(0, 0, false), std::move(*objective), std::move(metrics),
                                    train_matrix().num_col(), std::move(param), std::nullopt);
  (void)learner.update_one_iter(0, train_matrix());
  return learner;
}

// One boosting round after the first: gradients, one depth-6 tree, the cache update.
void BM_BoostingRound(benchmark::State& state) {
  Learner learner = configured_learner();
  uint32_t i = 1;
  for (auto _ : state) benchmark::DoNotOptimize(learner.update_one_iter(i++, train_matrix()));
}
BENCHMARK(BM_BoostingRound)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Gradients(benchmark::State& state) {
  Learner learner = configured_learner();
  std::vector<GradientPair> gpair;
  for (auto _ : state) {
    learner.objective->get_gradient(learner.train_predictions, train_matrix().info, 1, gpair);
    benchmark::DoNotOptimize(gpair.data());
  }
}
BENCHMARK(BM_Gradients)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EvalTrain(benchmark::State& state) {
  Learner learner = configured_learner();
  for (auto _ : state) benchmark::DoNotOptimize(learner.eval_train(train_matrix()));
}
BENCHMARK(BM_EvalTrain)->UseRealTime()->Unit(benchmark::kMillisecond);

// A cache update by walking every row down one tree: what a changed tree costs.
void BM_CacheUpdateByWalk(benchmark::State& state) {
  Learner learner = configured_learner();
  const RegTree& tree = learner.booster.tree()->model().trees[0];
  std::vector<float> cache(train_matrix().num_row(), 0.0f);
  for (auto _ : state) {
    pool(num_threads()).install([&] {
      add_tree_predictions(tree, train_matrix(), cache, 1, 0, 1.0f);
    });
    benchmark::DoNotOptimize(cache.data());
  }
}
BENCHMARK(BM_CacheUpdateByWalk)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cache update of an unchanged tree: through the grower's final row assignment.
void BM_CacheUpdateByGrower(benchmark::State& state) {
  const DMatrix& m = train_matrix();
  const auto p = default_fit(1);
  const auto param = *train_param(*p.booster_parameters.booster.tree_parameters(), Device{});
  const GHistIndex gidx =
      build_gradient_index_with(m, *build_cuts_weighted(m, 256, std::nullopt), 0.2);
  std::vector<GradientPair> gpair(m.num_row());
  for (uint64_t r = 0; r < m.num_row(); ++r) gpair[r] = {0.5f - m.info.labels[r], 1.0f};
  auto grower = HistGrower::new_multi(param, gidx, m, 1);
  Mt19937 rng(0);
  RegTree tree = RegTree::new_multi(m.num_col(), 1);
  grower.grow(0, rng, gpair, tree);
  std::vector<float> cache(m.num_row(), 0.0f);
  for (auto _ : state) {
    grower.update_predictions(tree, cache, 1, 0, 1.0f);
    benchmark::DoNotOptimize(cache.data());
  }
}
BENCHMARK(BM_CacheUpdateByGrower)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100 depth-6 trees trained on the benchmark matrix, built once.
const TrainResult& hundred_trees() {
  static const TrainResult result = *api::train(default_fit(100), train_matrix(), {});
  return result;
}

// Dense rows, and rows with 30% of their cells missing, which walk the absent-cell masks.
void BM_PredictMargin(benchmark::State& state) {
  const auto& model = hundred_trees().learner.booster.tree()->model();
  const DMatrix& m = state.range(0) == 0 ? train_matrix() : matrix_for(1);
  const std::vector<float> base{0.5f};
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool(num_threads()).install([&] {
      return predictor::predict_margin(model, m, base, 0, model.trees.size());
    }));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.num_row()));
}
BENCHMARK(BM_PredictMargin)
    ->ArgName("missing")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The baseline: one row after another through every tree with the tree's own routing.
void BM_PredictMarginPlainWalk(benchmark::State& state) {
  const auto& model = hundred_trees().learner.booster.tree()->model();
  const DMatrix& m = train_matrix();
  for (auto _ : state) {
    std::vector<float> out(m.num_row(), 0.5f);
    for (uint64_t r = 0; r < m.num_row(); ++r) {
      const RowView row = m.row(r);
      for (const RegTree& tree : model.trees) out[r] += tree.leaf_value(tree.find_leaf(row));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.num_row()));
}
BENCHMARK(BM_PredictMarginPlainWalk)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::bench
