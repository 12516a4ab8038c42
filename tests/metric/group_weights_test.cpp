// Metrics that weigh rows, on side information with one weight per query group: each row
// weighs what its group does, as with the weights spread over the rows, while the per-group
// scores use the group weights themselves.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/metric/metric.h"
#include "kestrum/rng.h"

namespace kestrum {
namespace {

constexpr uint64_t kGroupedRows = 90;

// Labels 0 to 2 and predictions in (0, 1) in groups of 20, 0, 30 and 40 rows.
MetaInfo grouped_info(std::vector<float> weights) {
  Mt19937 rng(4);
  MetaInfo info;
  info.num_row = kGroupedRows;
  info.num_target = 1;
  info.labels.resize(kGroupedRows);
  for (float& y : info.labels) y = static_cast<float>(uniform_int_below(rng, 3));
  info.group_ptr = {0, 20, 20, 50, 90};
  info.weights = std::move(weights);
  return info;
}

std::vector<float> spread(const std::vector<float>& group_weights) {
  const uint64_t sizes[] = {20, 0, 30, 40};
  std::vector<float> rows;
  for (size_t g = 0; g < 4; ++g) rows.insert(rows.end(), sizes[g], group_weights[g]);
  return rows;
}

TEST(GroupWeightedMetrics, RowMetricsWeighEachRowAsItsGroup) {
  const std::vector<float> group_weights{0.5f, 9.0f, 2.0f, 1.0f};
  const MetaInfo by_group = grouped_info(group_weights);
  const MetaInfo by_row = grouped_info(spread(group_weights));
  MetaInfo unweighted = grouped_info({});
  unweighted.weights.reset();
  Mt19937 rng(6);
  std::vector<float> predictions(kGroupedRows);
  for (float& p : predictions) p = 0.05f + 0.9f * static_cast<float>(rng.next_f64());
  const char* row_metrics[] = {"rmse",        "mae",
                               "logloss",     "cox-nloglik",
                               "ams@0.5",     "poisson-nloglik",
                               "aft-nloglik", "interval-regression-accuracy"};
  for (const char* text : row_metrics) {
    SCOPED_TRACE(text);
    const auto metric = *metric::create_from(*EvalMetric::from_str(text));
    EXPECT_EQ(std::bit_cast<uint64_t>(metric->eval(predictions, by_group)),
              std::bit_cast<uint64_t>(metric->eval(predictions, by_row)));
  }
  const auto rmse = *metric::create_from(EvalMetric::Rmse{});
  EXPECT_NE(rmse->eval(predictions, by_group), rmse->eval(predictions, unweighted));
  // Scored per group, ndcg reads the group weights themselves, not the spread.
  const auto ndcg = *metric::create_from(*EvalMetric::from_str("ndcg"));
  EXPECT_NE(ndcg->eval(predictions, by_group), ndcg->eval(predictions, by_row));
}

}  // namespace
}  // namespace kestrum
