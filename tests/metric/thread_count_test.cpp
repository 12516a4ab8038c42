// Metrics over several parallel pieces of rows or query groups: the same bits at any thread count,
// and sums that still run in row order (a per-piece partial sum would pass the first check and
// fail the second).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/metric/metric.h"
#include "kestrum/rng.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

constexpr uint64_t kPiecedRows = 10007;  // a few pieces and a short last one

// Probabilities in (0, 1) with `outputs` per row, labels 0 .. max(outputs, 2) - 1 and weights in
// [0.5, 1.5).
struct Inputs {
  std::vector<float> predictions;
  MetaInfo info;
};

Inputs make_inputs(uint64_t outputs) {
  Mt19937 rng(17);
  Inputs in;
  in.predictions.resize(kPiecedRows * outputs);
  for (float& p : in.predictions) p = 0.01f + 0.98f * static_cast<float>(rng.next_f64());
  in.info.num_row = kPiecedRows;
  in.info.num_target = 1;
  in.info.labels.resize(kPiecedRows);
  for (float& y : in.info.labels)
    y = static_cast<float>(uniform_int_below(rng, std::max<uint64_t>(outputs, 2)));
  in.info.weights.emplace(kPiecedRows);
  for (float& w : *in.info.weights) w = 0.5f + static_cast<float>(rng.next_f64());
  return in;
}

// The same rows in query groups of 0 to 39 rows with one weight per group.
Inputs make_grouped_inputs() {
  Inputs in = make_inputs(1);
  Mt19937 rng(19);
  in.info.group_ptr = {0};
  while (in.info.group_ptr.back() < kPiecedRows) {
    in.info.group_ptr.push_back(
        std::min(kPiecedRows, in.info.group_ptr.back() + uniform_int_below(rng, 40)));
  }
  in.info.weights.emplace(in.info.group_ptr.size() - 1);
  for (float& w : *in.info.weights) w = 0.5f + static_cast<float>(rng.next_f64());
  return in;
}

double eval_on(size_t threads, const Metric& metric, const Inputs& in) {
  return pool(threads).install([&] { return metric.eval(in.predictions, in.info); });
}

TEST(MetricThreads, SameBitsAtAnyThreadCount) {
  struct Case {
    std::string text;
    uint64_t outputs;  // 0: one per row, in query groups
  };
  const std::vector<Case> cases = {
      {"rmse", 1},     {"rmsle", 1},
      {"mphe", 1},     {"poisson-nloglik", 1},
      {"mae", 2},      {"tweedie-nloglik@1.5", 1},
      {"mlogloss", 3}, {"merror", 3},
      {"auc", 1},      {"aucpr", 1},
      {"ndcg", 1},     {"cox-nloglik", 1},
      {"ndcg@10", 0},  {"ndcg-", 0},
      {"map", 0},      {"pre@5", 0},
      {"auc", 0},      {"aucpr", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Inputs in = c.outputs == 0 ? make_grouped_inputs() : make_inputs(c.outputs);
    const auto metric = *metric::create_from(*EvalMetric::from_str(c.text));
    const double one = eval_on(1, *metric, in);
    ASSERT_TRUE(std::isfinite(one));
    for (const size_t threads : {2u, 8u}) {
      EXPECT_EQ(std::bit_cast<uint64_t>(eval_on(threads, *metric, in)),
                std::bit_cast<uint64_t>(one))
          << threads << " threads";
    }
  }
}

TEST(MetricThreads, WeightedSumsRunInRowOrder) {
  const Inputs in = make_inputs(1);
  double sum = 0.0;
  double wsum = 0.0;
  for (uint64_t i = 0; i < kPiecedRows; ++i) {
    const float d = in.info.labels[i] - in.predictions[i];
    const double w = (*in.info.weights)[i];
    sum += static_cast<double>(d) * static_cast<double>(d) * w;
    wsum += w;
  }
  const auto rmse = *metric::create_from(*EvalMetric::from_str("rmse"));
  EXPECT_EQ(eval_on(8, *rmse, in), std::sqrt(sum / wsum));

  Inputs probs = make_inputs(3);
  double loss = 0.0;
  wsum = 0.0;
  for (uint64_t i = 0; i < kPiecedRows; ++i) {
    const float p = probs.predictions[i * 3 + static_cast<uint64_t>(probs.info.labels[i])];
    const double w = (*probs.info.weights)[i];
    loss += -std::log(static_cast<double>(p)) * w;
    wsum += w;
  }
  const auto mlogloss = *metric::create_from(*EvalMetric::from_str("mlogloss"));
  EXPECT_EQ(eval_on(8, *mlogloss, probs), loss / wsum);
}

}  // namespace
}  // namespace kestrum
