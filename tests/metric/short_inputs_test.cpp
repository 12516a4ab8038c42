// Metrics called on metadata shorter than the entries they read stop the process, as the gradient
// paths do, instead of reading past the vectors: labels, weights, bounds or predictions that do
// not cover the rows, and query groups that end past the predictions or labels or run backwards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ams_reference.h"
#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "kestrum/metric/elementwise.h"
#include "kestrum/metric/metric.h"
#include "kestrum/metric/multiclass.h"
#include "kestrum/metric/pinball.h"
#include "kestrum/metric/rank.h"
#include "kestrum/metric/survival.h"

namespace kestrum {
namespace {

constexpr size_t kRows = 64;
constexpr size_t kHalf = kRows / 2;

// `kRows` rows of which only the first `labels` carry a label; the vectors are built at their
// final size so that a read one past the end is a read past the allocation.
MetaInfo short_labels(size_t labels) {
  MetaInfo info = make_info(std::vector<float>(labels, 1.0f));
  info.num_row = kRows;
  return info;
}

MetaInfo short_weights() {
  return make_info(std::vector<float>(kRows, 1.0f), 1, std::vector<float>(kHalf, 1.0f));
}

MetaInfo short_lower_bound() {
  MetaInfo info = make_bounds(std::vector<float>(kRows, 1.0f), std::vector<float>(kRows, 2.0f));
  info.label_lower_bound = std::vector<float>(kHalf, 1.0f);
  return info;
}

MetaInfo short_upper_bound() {
  MetaInfo info = make_bounds(std::vector<float>(kRows, 1.0f), std::vector<float>(kRows, 2.0f));
  info.label_upper_bound = std::vector<float>(kHalf, 2.0f);
  return info;
}

// Every row labelled, split by `group_ptr`.
MetaInfo grouped(std::vector<uint64_t> group_ptr) {
  return make_groups(std::vector<float>(kRows, 1.0f), std::move(group_ptr));
}

// Alternating labels, so every group holds both classes and the areas have work to do.
std::vector<float> alternating(size_t n) {
  std::vector<float> labels(n);
  for (size_t i = 0; i < n; ++i) labels[i] = static_cast<float>(i % 2);
  return labels;
}

struct ShortInputCase {
  const char* name;
  std::function<std::unique_ptr<Metric>()> make;
  size_t predictions;
  MetaInfo info;
  const char* message;
};

void expect_stops(const std::vector<ShortInputCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Metric> metric = c.make();
    const std::vector<float> predictions(c.predictions, 0.5f);
    EXPECT_DEATH(metric->eval(predictions, c.info), c.message);
  }
}

const auto rmse = [] { return make_elementwise(ElementwiseKind::Rmse, 0.0f, "rmse"); };
// A costly loss, whose losses are computed apart from the weighted sums.
const auto poisson = [] {
  return make_elementwise(ElementwiseKind::PoissonNLogLik, 0.0f, "poisson-nloglik");
};
const auto merror = [] { return make_multi_class(false); };
const auto mlogloss = [] { return make_multi_class(true); };
const auto quantile = [] { return make_pinball_loss({}, false); };

constexpr const char* kShortLabels = "metric: label vector shorter than the rows read";
constexpr const char* kShortWeights = "metric: weight vector shorter than the rows read";
constexpr const char* kShortPredictions = "metric: prediction vector shorter than num_row";
constexpr const char* kShortBounds = "metric: label or bound vector shorter than the rows read";
constexpr const char* kGroupsPastScores = "metric: score vector shorter than the query groups";
constexpr const char* kGroupsPastLabels = "metric: label vector shorter than the query groups";
constexpr const char* kGroupsDescend = "metric: query group boundaries descend";

TEST(MetricShortInputs, RowMetricsStop) {
  MetaInfo two_targets = short_labels(kRows);
  two_targets.num_target = 2;  // needs 2 × 64 labels
  expect_stops({
      {"rmse, labels for half the rows", rmse, kRows, short_labels(kHalf), kShortLabels},
      {"rmse, one label column of two", rmse, kRows, two_targets, kShortLabels},
      {"rmse, weights for half the rows", rmse, kRows, short_weights(), kShortWeights},
      {"rmse, predictions for half the rows", rmse, kHalf, short_labels(kRows), kShortPredictions},
      {"poisson, labels for half the rows", poisson, kRows, short_labels(kHalf), kShortLabels},
      {"poisson, weights for half the rows", poisson, kRows, short_weights(), kShortWeights},
      {"merror, labels for half the rows", merror, 2 * kRows, short_labels(kHalf), kShortLabels},
      {"merror, weights for half the rows", merror, 2 * kRows, short_weights(), kShortWeights},
      {"merror, predictions for half the rows", merror, kHalf, short_labels(kRows),
       kShortPredictions},
      {"mlogloss, labels for half the rows", mlogloss, 2 * kRows, short_labels(kHalf),
       kShortLabels},
      {"quantile, labels for half the rows", quantile, kRows, short_labels(kHalf), kShortLabels},
      {"quantile, weights for half the rows", quantile, kRows, short_weights(), kShortWeights},
      {"quantile, predictions for half the rows", quantile, kHalf, short_labels(kRows),
       kShortPredictions},
  });
}

TEST(MetricShortInputs, SurvivalMetricsStop) {
  const auto cox = [] { return make_cox_nloglik(); };
  const auto aft = [] { return make_aft_nloglik(1.0f, AftDistribution::Normal); };
  const auto interval = [] { return make_interval_regression_accuracy(); };
  expect_stops({
      {"cox, labels for half the rows", cox, kRows, short_labels(kHalf), kShortLabels},
      {"cox, weights for half the rows", cox, kRows, short_weights(), kShortWeights},
      {"aft, labels for half the rows", aft, kRows, short_labels(kHalf), kShortBounds},
      {"aft, lower bounds for half the rows", aft, kRows, short_lower_bound(), kShortBounds},
      {"aft, upper bounds for half the rows", aft, kRows, short_upper_bound(), kShortBounds},
      {"aft, weights for half the rows", aft, kRows, short_weights(), kShortWeights},
      {"interval, labels for half the rows", interval, kRows, short_labels(kHalf), kShortBounds},
      {"interval, lower bounds for half the rows", interval, kRows, short_lower_bound(),
       kShortBounds},
      {"interval, upper bounds for half the rows", interval, kRows, short_upper_bound(),
       kShortBounds},
      {"interval, weights for half the rows", interval, kRows, short_weights(), kShortWeights},
  });
}

TEST(MetricShortInputs, AreaUnderCurveStops) {
  const auto auc = [] { return make_auc(false); };
  const auto aucpr = [] { return make_auc(true); };
  MetaInfo rows_short_labels = make_info(alternating(kHalf));
  rows_short_labels.num_row = kRows;
  const MetaInfo groups_short_labels = make_groups(alternating(kHalf), {0, 16, kRows});
  expect_stops({
      {"auc, labels for half the rows", auc, kRows, rows_short_labels, kShortLabels},
      {"auc, predictions for half the rows", auc, kHalf, make_info(alternating(kRows)),
       kShortPredictions},
      {"aucpr, labels for half the rows", aucpr, kRows, rows_short_labels, kShortLabels},
      {"auc, a group past the predictions", auc, kRows, make_groups(alternating(100), {0, 16, 100}),
       kGroupsPastScores},
      {"auc, a group past the labels", auc, kRows, groups_short_labels, kGroupsPastLabels},
      {"auc, boundaries that descend", auc, kRows,
       make_groups(alternating(kRows), {0, 48, 16, kRows}), kGroupsDescend},
      {"aucpr, a group past the predictions", aucpr, kRows,
       make_groups(alternating(100), {0, 16, 100}), kGroupsPastScores},
      {"aucpr, a group past the labels", aucpr, kRows, groups_short_labels, kGroupsPastLabels},
  });
}

TEST(MetricShortInputs, RankScoresStop) {
  const auto ndcg = [] {
    return make_rank_score(RankScoreKind::Ndcg, "ndcg", std::nullopt, false);
  };
  const auto map = [] { return make_rank_score(RankScoreKind::Map, "map", std::nullopt, false); };
  const auto pre = [] { return make_rank_score(RankScoreKind::Pre, "pre", 100, false); };
  // Without boundaries the one group holds every row.
  MetaInfo one_group = grouped({});
  one_group.num_row = 100;
  expect_stops({
      {"ndcg, a group past the predictions", ndcg, kRows, grouped({0, 16, 100}), kGroupsPastScores},
      {"ndcg, a group past the labels", ndcg, kRows, make_groups(alternating(kHalf), {0, kRows}),
       kGroupsPastLabels},
      {"ndcg, labels for half the rows", ndcg, kRows, short_labels(kHalf), kGroupsPastLabels},
      {"ndcg, boundaries that descend", ndcg, kRows, grouped({0, 48, 16, kRows}), kGroupsDescend},
      {"ndcg, one group of more rows than predictions", ndcg, kRows, one_group, kGroupsPastScores},
      {"map, a group past the predictions", map, kRows, grouped({0, 16, 100}), kGroupsPastScores},
      {"map, labels for half the rows", map, kRows, short_labels(kHalf), kGroupsPastLabels},
      {"pre, a group past the predictions", pre, kRows, grouped({0, 16, 100}), kGroupsPastScores},
      {"pre, labels for half the rows", pre, kRows, short_labels(kHalf), kGroupsPastLabels},
  });
}

using metric_fixture::ams;

// ams reads one label and weight per prediction; a vector with more predictions than that (a
// model with several outputs per row) is scored on the rows that carry both, not refused.
TEST(MetricShortInputs, AmsScoresTheRowsWithLabelAndWeight) {
  // Rows 3 and 4 would rank first; only rows 0..2 carry a weight.
  const std::vector<float> predictions = {0.9f, 0.8f, 0.3f, 0.95f, 0.99f, 0.1f};
  const MetaInfo info = make_groups({1.0f, 0.0f, 1.0f, 0.0f}, {}, std::vector{2.0f, 1.0f, 1.0f});
  // Rows 0, 1 scanned in that order: the best of ams(2, 0) and ams(2, 1) is the first.
  ASSERT_GT(ams(2, 0), ams(2, 1));
  fixtures::expect_value(make_ams(1.0f)->eval(predictions, info), ams(2, 0), 1e-12);
}

}  // namespace
}  // namespace kestrum
