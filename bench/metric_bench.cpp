// Per-round costs outside tree growing on 200000 rows: ordering scores beside a plain comparison
// sort, metric evaluations and gradient computations, each inside the machine's pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "kestrum/metric/metric.h"
#include "kestrum/objective/objective.h"
#include "kestrum/rng.h"
#include "kestrum/stats/rank_order.h"
#include "kestrum/threading.h"

namespace kestrum::bench {
namespace {

// Every case works on this many rows: labels, scores and single-output predictions all have kRows
// entries.
constexpr uint64_t kRows = 200000;
// Class count of label kind 3 and of softprob, so those cases use kRows * kClasses = 1600000
// prediction or margin entries.
constexpr uint32_t kClasses = 8;

// Each value is lo + (hi - lo) * next_f64(). A fixed seed gives the same values on every call, so
// the baseline sort and by_descending_score get identical scores (both use seed 1).
std::vector<float> uniform(uint64_t n, uint32_t seed, float lo, float hi) {
  Mt19937 rng(seed);
  std::vector<float> out(n);
  for (float& v : out) v = lo + (hi - lo) * static_cast<float>(rng.next_f64());
  return out;
}

// Labels of a benchmark argument's task: 0 binary, 1 counts, 2 survival times with ties,
// 3 class indices.
MetaInfo info_for(int64_t labels) {
  MetaInfo info;
  info.num_row = kRows;
  info.num_target = 1;
  // Fixed seed, so each label kind gives the same labels in every metric and gradient case that
  // asks for it.
  Mt19937 rng(5);
  info.labels.resize(kRows);
  for (float& y : info.labels) {
    const double u = rng.next_f64();
    switch (labels) {
      case 0:
        y = u < 0.4 ? 1.0f : 0.0f;
        break;
      case 1:
        // u * 4 truncated: counts 0 to 3, e.g. u = 0.8 gives 3.
        y = static_cast<float>(static_cast<int>(u * 4.0));
        break;
      case 2:
        // Times 1 to 5000 over 200000 rows, so many rows share a time, giving the ties that
        // cox-nloglik and the Cox gradient must group.
        y = static_cast<float>(1 + static_cast<int>(u * 5000.0));
        break;
      default:
        // Class indices 0 to kClasses - 1, e.g. u = 0.3 gives 2.
        y = static_cast<float>(static_cast<int>(u * kClasses));
        break;
    }
  }
  return info;
}

void BM_OrderComparisonBaseline(benchmark::State& state) {
  const std::vector<float> scores = uniform(kRows, 1, 0.0f, 1.0f);
  std::vector<uint32_t> order(kRows);
  for (auto _ : state) {
    std::iota(order.begin(), order.end(), uint32_t{0});
    // Ties are broken by the smaller index, which makes the order strict and deterministic, like a
    // stable descending sort.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
    });
    benchmark::DoNotOptimize(order.data());
  }
}

void BM_ByDescendingScore(benchmark::State& state) {
  const std::vector<float> scores = uniform(kRows, 1, 0.0f, 1.0f);
  std::vector<uint32_t> order(kRows);
  for (auto _ : state) {
    by_descending_score(scores, order);
    benchmark::DoNotOptimize(order.data());
  }
}

// Argument: {metric text, label kind}; predictions are probabilities of the label kind's task.
void metric_case(benchmark::State& state, const char* text, int64_t labels) {
  const MetaInfo info = info_for(labels);
  // Multiclass metrics read kClasses predictions per row; the other kinds read one.
  const uint64_t outputs = labels == 3 ? kClasses : 1;
  std::vector<float> predictions = uniform(kRows * outputs, 2, 0.01f, 0.99f);
  // Count labels run 0 to 3, so predictions are scaled to [0.03, 2.97) to stay positive and near
  // the labels for poisson and tweedie.
  if (labels == 1) {
    for (float& p : predictions) p *= 3.0f;
  }
  // Parsing and construction happen once, outside the timed loop.
  const auto metric = *metric::create_from(*EvalMetric::from_str(text));
  for (auto _ : state) {
    // eval runs inside a pool of num_threads() workers, as it does during training.
    benchmark::DoNotOptimize(
        pool(num_threads()).install([&] { return metric->eval(predictions, info); }));
  }
}

// Argument: the objective; margins in [-1, 1].
void gradient_case(benchmark::State& state, const learning::Objective& selector, int64_t labels) {
  const MetaInfo info = info_for(labels);
  const auto objective = *objective::create(selector, 1.0f);
  // Softprob reports kClasses outputs here, so its margins have 1600000 entries; the other
  // objectives report one per row.
  const uint64_t outputs = objective->num_output_group(info);
  const std::vector<float> margins = uniform(kRows * outputs, 3, -1.0f, 1.0f);
  // Reused across iterations so that only gradient work is timed.
  std::vector<GradientPair> gpair;
  for (auto _ : state) {
    pool(num_threads()).install([&] { objective->get_gradient(margins, info, 0, gpair); });
    benchmark::DoNotOptimize(gpair.data());
  }
}

void BM_EvalTransformSoftprob(benchmark::State& state) {
  const auto objective = *objective::create(learning::Objective::Softprob{kClasses}, 1.0f);
  const std::vector<float> margins = uniform(kRows * kClasses, 3, -1.0f, 1.0f);
  std::vector<float> work;
  for (auto _ : state) {
    // eval_transform rewrites work in place, so the raw margins are copied back first. Without
    // this copy, each iteration would transform the previous one's output. The copy is part of the
    // measured time.
    work = margins;
    pool(num_threads()).install([&] { objective->eval_transform(work); });
    benchmark::DoNotOptimize(work.data());
  }
}

// Wall-clock time, because the work runs on pool workers; reported in milliseconds.
void timed(benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMillisecond); }

// Same scores and row count as BM_ByDescendingScore, so the two times compare directly.
BENCHMARK(BM_OrderComparisonBaseline)->Apply(timed);
BENCHMARK(BM_ByDescendingScore)->Apply(timed);
BENCHMARK_CAPTURE(metric_case, rmse, "rmse", 0)->Apply(timed);
BENCHMARK_CAPTURE(metric_case, logloss, "logloss", 0)->Apply(timed);
BENCHMARK_CAPTURE(metric_case, auc, "auc", 0)->Apply(timed);
BENCHMARK_CAPTURE(metric_case, aucpr, "aucpr", 0)->Apply(timed);
BENCHMARK_CAPTURE(metric_case, ndcg, "ndcg", 0)->Apply(timed);
BENCHMARK_CAPTURE(metric_case, poisson, "poisson-nloglik", 1)->Apply(timed);
BENCHMARK_CAPTURE(metric_case, tweedie, "tweedie-nloglik@1.5", 1)->Apply(timed);
BENCHMARK_CAPTURE(metric_case, cox, "cox-nloglik", 2)->Apply(timed);
BENCHMARK_CAPTURE(metric_case, mlogloss, "mlogloss", 3)->Apply(timed);
BENCHMARK_CAPTURE(gradient_case, squarederror, learning::Objective::SquaredError{}, 0)
    ->Apply(timed);
BENCHMARK_CAPTURE(gradient_case, poisson, learning::Objective::Poisson{0.7f}, 1)->Apply(timed);
BENCHMARK_CAPTURE(gradient_case, tweedie, learning::Objective::Tweedie{1.5f}, 1)->Apply(timed);
BENCHMARK_CAPTURE(gradient_case, quantile, learning::Objective::QuantileError{{0.5f}}, 1)
    ->Apply(timed);
BENCHMARK_CAPTURE(gradient_case, cox, learning::Objective::Cox{}, 2)->Apply(timed);
BENCHMARK_CAPTURE(gradient_case, softprob, learning::Objective::Softprob{kClasses}, 3)
    ->Apply(timed);
BENCHMARK(BM_EvalTransformSoftprob)->Apply(timed);

}  // namespace
}  // namespace kestrum::bench
