// Learning to rank on 100000 rows in query groups of 10 to 30 documents with relevance labels
// 0 to 4: the ranking gradient (parallel beside the plain schedule), the ranking metrics and a
// whole rank:ndcg fit. Thread counts come from the process's CPUs (run under taskset).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kestrum/api.h"
#include "kestrum/metric/metric.h"
#include "kestrum/objective/ranking.h"
#include "kestrum/rng.h"
#include "kestrum/threading.h"

namespace kestrum::bench {
namespace {

constexpr uint64_t kRankRows = 100000;
constexpr uint64_t kRankCols = 40;

// The label's latent score: a few columns and noise.
float latent(const float* x, Mt19937& rng) {
  return 3.0f * x[0] - 2.0f * x[1] + x[2] * x[3] + 0.5f * x[4] +
         0.3f * (static_cast<float>(rng.next_f64()) - 0.5f);
}

DMatrix make_ranking_matrix() {
  Mt19937 rng(17);
  std::vector<float> values(kRankRows * kRankCols);
  for (float& v : values) v = static_cast<float>(rng.next_f64());
  DMatrix dm =
      *DMatrix::from_dense(values, kRankRows, kRankCols, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> labels(kRankRows);
  for (uint64_t r = 0; r < kRankRows; ++r) {
    const float s = latent(values.data() + r * kRankCols, rng);
    labels[r] = std::clamp(std::floor((s + 2.0f) / 1.1f), 0.0f, 4.0f);
  }
  std::vector<uint64_t> group_ptr{0};
  while (group_ptr.back() < kRankRows) {
    const uint64_t size = 10 + uniform_int_below(rng, 21);
    group_ptr.push_back(std::min(kRankRows, group_ptr.back() + size));
  }
  if (!dm.set_labels(labels) || !dm.set_group_ptr(group_ptr)) std::abort();
  return dm;
}

const DMatrix& ranking_matrix() {
  static const DMatrix m = make_ranking_matrix();
  return m;
}

// Scores of a partly trained model: the labels plus noise.
const std::vector<float>& ranking_scores() {
  static const std::vector<float> scores = [] {
    Mt19937 rng(3);
    std::vector<float> s(kRankRows);
    for (uint64_t r = 0; r < kRankRows; ++r) {
      s[r] = 0.5f * ranking_matrix().info.labels[r] + static_cast<float>(rng.next_f64()) - 0.5f;
    }
    return s;
  }();
  return scores;
}

// rank:ndcg's usual setting: the top 32 positions paired, normalised, exponential gains.
RankingParameters ndcg_ranking() {
  RankingParameters p;
  p.lambdarank_pairing = LambdarankPairing::TopK;
  p.lambdarank_num_pair_per_sample = 32;
  p.lambdarank_normalize = true;
  p.lambdarank_exp_gain = true;
  return p;
}

// Arguments: kind (0 pairwise, 1 ndcg, 2 map), schedule (0 parallel, 1 plain), debiasing.
void BM_RankGradient(benchmark::State& state) {
  RankingParameters params = ndcg_ranking();
  params.lambdarank_debias = state.range(2) != 0;
  const auto objective =
      make_lambda_rank(params, static_cast<LambdaRankKind>(state.range(0)),
                       state.range(1) == 0 ? RankSchedule::Parallel : RankSchedule::Plain);
  std::vector<GradientPair> gpair;
  uint32_t iteration = 0;
  for (auto _ : state) {
    pool(num_threads()).install([&] {
      objective->get_gradient(ranking_scores(), ranking_matrix().info, iteration++, gpair);
    });
    benchmark::DoNotOptimize(gpair.data());
  }
}
BENCHMARK(BM_RankGradient)
    ->ArgNames({"kind", "plain", "debias"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0}})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RankMetric(benchmark::State& state, const char* text) {
  const auto metric = *metric::create_from(*EvalMetric::from_str(text));
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool(num_threads()).install([&] {
      return metric->eval(ranking_scores(), ranking_matrix().info);
    }));
  }
}
BENCHMARK_CAPTURE(BM_RankMetric, ndcg32, "ndcg@32")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RankMetric, map, "map")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RankMetric, auc, "auc")->UseRealTime()->Unit(benchmark::kMillisecond);

// A whole rank:ndcg fit: depth 6, eta 0.1, 20 rounds, ndcg@32 on the training set every round.
void BM_RankingFit(benchmark::State& state) {
  TrainingParameters p;
  p.num_boost_round = 20;
  p.verbose_eval = VerboseEval::Silent{};
  auto& tree = std::get<BoosterKind::GbTree>(p.booster_parameters.booster.value).tree;
  tree.tree_method = TreeMethod::Hist;
  tree.eta = 0.1f;
  p.booster_parameters.learning.objective = learning::Objective::RankNdcg{ndcg_ranking()};
  const DMatrix& m = ranking_matrix();
  const std::vector<api::EvalSet> evals{{m, "train"}};
  for (auto _ : state) benchmark::DoNotOptimize(api::train(p, m, evals));
}
BENCHMARK(BM_RankingFit)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::bench
