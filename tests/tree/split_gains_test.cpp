// The lane-by-lane plain loss changes against the evaluator's scalar gain, bit for bit, at every
// kernel level, on sums that reach every branch: soft thresholds on both sides and inside,
// hessians at, below and above min_child_weight, zero and NaN hessians, NaN and overflowing
// gradients; and the pick of a block's winner against offering its candidates one by one.
#include "kestrum/tree/split_gains.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/simd_levels.h"
#include "fixtures/special_values.h"
#include "kestrum/rng.h"
#include "kestrum/tree/split_evaluator.h"

namespace kestrum {
namespace {

using fixtures::kInf64;
using fixtures::kNaN64;

// The scalar loss change the search used per candidate, -infinity when it was skipped.
float scalar_loss(const TrainParam& p, const SplitEvaluator& eval, float node_gain,
                  const GradStats& left, const GradStats& right) {
  const float gain = eval.calc_split_gain(0, 0, p, left, right);
  if (!std::isfinite(gain)) return -INFINITY;
  const float loss = gain - node_gain;
  return std::isinf(loss) ? -INFINITY : loss;
}

class PlainLossChanges : public fixtures::AtSimdLevel {};

TEST_P(PlainLossChanges, MatchTheScalarGainBitForBit) {
  struct Case {
    const char* name;
    float alpha;
    float lambda;
    float min_child_weight;
    float node_gain;
  };
  const Case cases[] = {
      {"ridge only", 0.0f, 1.0f, 0.0f, 0.5f},
      {"soft threshold", 0.75f, 1.0f, 1.0f, 0.25f},
      {"no regulariser", 0.0f, 0.0f, 2.0f, 0.0f},
      {"node gain overflows the change", 0.5f, 1.0f, 0.0f, -3.0e38f},
      {"NaN node gain", 0.0f, 1.0f, 0.0f, NAN},
  };
  // Lanes that hit the edges first, then random sums, 61 lanes in all so the vector loop's
  // remainder is exercised too.
  std::vector<GradStats> acc = {{0.0, 0.0},    {-0.75, 2.0},  {0.75, 2.0},   {0.7, 1.0},
                                {-0.8, 1.0},   {1.0, 1.0},    {1.0, 0.999},  {2.0, -1.0},
                                {1.0, kNaN64}, {kNaN64, 3.0}, {1e300, 2.0},  {-1e30, 1e-30},
                                {3.0, kInf64}, {-0.0, 5.0},   {1e20, 1e-20}, {4.0, 9.0}};
  Mt19937 rng(5);
  while (acc.size() < 61) acc.push_back({rng.next_f64() * 20.0 - 10.0, rng.next_f64() * 10.0});
  const GradStats total{1.5, 10.0};
  const SplitEvaluator eval({}, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainParam p;
    p.alpha = c.alpha;
    p.lambda = c.lambda;
    p.min_child_weight = c.min_child_weight;
    CandidateSums sums;
    for (uint32_t j = 0; j < acc.size(); ++j) {
      sums.grad[j] = acc[j].sum_grad;
      sums.hess[j] = acc[j].sum_hess;
    }
    for (const bool acc_is_left : {true, false}) {
      float loss[kGainLanes];
      const auto n = static_cast<uint32_t>(acc.size());
      plain_loss_changes(PlainGain::of(p), c.node_gain, sums, total, acc_is_left, n, loss);
      uint32_t usable = 0;
      for (uint32_t j = 0; j < n; ++j) {
        SCOPED_TRACE(j);
        const GradStats rest = total - acc[j];
        const float expected = acc_is_left ? scalar_loss(p, eval, c.node_gain, acc[j], rest)
                                           : scalar_loss(p, eval, c.node_gain, rest, acc[j]);
        // NaN changes never win; any NaN or -infinity stands for a skipped candidate.
        if (std::isnan(expected) || expected == -INFINITY) {
          EXPECT_TRUE(std::isnan(loss[j]) || loss[j] == -INFINITY) << loss[j];
          continue;
        }
        ++usable;
        EXPECT_EQ(std::bit_cast<uint32_t>(loss[j]), std::bit_cast<uint32_t>(expected))
            << loss[j] << " vs " << expected;
      }
      // Most random lanes are usable unless the node gain itself breaks every change.
      if (!std::isnan(c.node_gain) && c.node_gain > -1e38f) {
        EXPECT_GT(usable, 20u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Simd, PlainLossChanges, testing::ValuesIn(fixtures::simd_levels()),
                         fixtures::simd_level_name);

// Blocks of every length around the lane count, drawn from few values so that ties, zeros of
// both signs, infinities and NaNs meet, against bars that nothing, something or everything beats.
TEST(FirstLargest, KeepsWhatOfferingOneByOneKeeps) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {-inf, -1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f, nan};
  Mt19937 rng(5);
  for (const uint32_t n : {0u, 1u, 2u, 15u, 16u, 17u, 31u, 64u}) {
    for (const float bar : {-inf, 0.0f, 0.5f, 2.0f, nan}) {
      for (int round = 0; round < 50; ++round) {
        std::vector<float> loss(n);
        for (float& v : loss) v = values[rng.next_u32() % std::size(values)];
        float best = bar;
        uint32_t expected = n;
        for (uint32_t j = 0; j < n; ++j) {
          if (loss[j] > best) {
            best = loss[j];
            expected = j;
          }
        }
        SCOPED_TRACE(testing::Message() << "n " << n << " bar " << bar << " round " << round);
        EXPECT_EQ(first_largest(loss.data(), n, bar), expected);
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
