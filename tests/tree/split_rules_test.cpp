// The rules that have two forms agree on their edge values: the soft threshold's magnitude,
// branching and masked, with the signed soft threshold (rounding of the negative side, zeros,
// infinities, NaN), and the one-comparison hessian test with the two tests it stands for; the
// exact scan's reading of the hessian limit admits what it should and gains what the evaluator
// does.
#include "kestrum/tree/split_rules.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "exact/exact_fixture.h"
#include "fixtures/special_values.h"
#include "kestrum/rng.h"
#include "kestrum/tree/split_evaluator.h"

namespace kestrum {
namespace {

constexpr double kTiny = std::numeric_limits<double>::denorm_min();

bool stated_admits(double h, float mcw) { return h > 0.0 && !(h < static_cast<double>(mcw)); }

TEST(SplitRules, ShrunkMagnitudeIsTheSoftThresholdsBitForBit) {
  const float alphas[] = {0.0f, 0.3f, 1.0f, 1e30f};
  for (const float alpha : alphas) {
    const auto a = static_cast<double>(alpha);
    // Around the edges of the dead zone, values whose shrinking rounds, extremes and NaN.
    const double magnitudes[] = {0.0,
                                 kTiny,
                                 std::nextafter(a, 0.0),
                                 a,
                                 std::nextafter(a, kInf64),
                                 0.1,
                                 1.0 / 3.0,
                                 2.5,
                                 1e300,
                                 kInf64,
                                 kNaN64};
    for (const double m : magnitudes) {
      for (const double g : {m, -m}) {
        SCOPED_TRACE(testing::Message() << "alpha " << alpha << " g " << g);
        const auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
        const double expected = std::fabs(soft_threshold(g, a));
        EXPECT_EQ(bits(shrunk_magnitude(g, a)), bits(expected));
        EXPECT_EQ(bits(shrunk_magnitude<ByMask>(g, a)), bits(expected));
      }
    }
  }
}

TEST(SplitRules, OneComparisonHessianTestIsTheStatedRule) {
  const float limits[] = {0.0f,
                          -0.0f,
                          1.0f,
                          -1.0f,
                          1e-45f,
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
  const double sums[] = {0.0, -0.0, kTiny, -kTiny, 1e-45,   0.5,
                         1.0, 2.0,  -1.0,  kInf64, -kInf64, kNaN64};
  for (const float mcw : limits) {
    TrainParam p;
    p.min_child_weight = mcw;
    const PlainGain gain = PlainGain::of(p);
    for (const double left : sums) {
      for (const double right : {1.0, left}) {
        SCOPED_TRACE(testing::Message() << "mcw " << mcw << " H " << left << "/" << right);
        EXPECT_EQ(gain.admits(left, right), stated_admits(left, mcw) && stated_admits(right, mcw));
      }
    }
  }
}

TEST(ExactScanGain, AdmitsOnlyWhenBothSidesReachTheLimitAndArePositive) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    float min_child_weight;
    double left, right;
    bool admitted;
  } const kCases[] = {
      {"both above", 1.0f, 2.0f, 3.0f, true},
      {"exactly at the limit", 1.0f, 1.0, 1.0, true},
      {"left below", 1.0f, 0.5, 3.0, false},
      {"right below", 1.0f, 3.0, 0.5, false},
      {"zero limit, positive sides", 0.0f, tiny, tiny, true},
      {"zero limit, empty side", 0.0f, 0.0, 2.0, false},
      {"zero limit, minus zero side", 0.0f, 2.0, -0.0, false},
      {"negative limit, negative side", -1.0f, -0.5, 2.0, false},
      {"NaN side", 0.0f, nan, 2.0, false},
      {"NaN limit", fixtures::kNaN64, 2.0, 2.0, false},
      {"infinite side", 1.0f, 2.0, std::numeric_limits<double>::infinity(), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TrainParam param = base_param();
    param.min_child_weight = c.min_child_weight;
    EXPECT_EQ(PlainGain::for_exact_scan(param).admits(c.left, c.right), c.admitted);
  }
}

// The exact scan's own gain must agree bit for bit with the evaluator's on random sums of both
// signs, including sums inside the L1 band and sides under the hessian limit.
TEST(ExactScanGain, MatchesTheEvaluatorBitForBit) {
  const SplitEvaluator evaluator({}, 1);
  Mt19937 rng(11);
  auto draw = [&](double scale) { return (rng.next_f64() * 2.0 - 1.0) * scale; };
  for (const float alpha : {0.0f, 0.25f, 3.0f}) {
    for (const float lambda : {0.0f, 1.0f, 7.5f}) {
      for (const float mcw : {0.0f, 1.0f, 40.0f}) {
        TrainParam param = base_param();
        param.alpha = alpha;
        param.lambda = lambda;
        param.min_child_weight = mcw;
        const PlainGain gain = PlainGain::for_exact_scan(param);
        for (int i = 0; i < 200; ++i) {
          const GradStats left{draw(50.0), std::fabs(draw(80.0))};
          const GradStats right{draw(2.0), std::fabs(draw(80.0))};
          const float expected = evaluator.calc_split_gain(0, 0, param, left, right);
          EXPECT_EQ(std::bit_cast<uint32_t>(gain(left, right)), std::bit_cast<uint32_t>(expected))
              << "alpha " << alpha << " lambda " << lambda << " mcw " << mcw << " G "
              << left.sum_grad << "/" << right.sum_grad << " H " << left.sum_hess << "/"
              << right.sum_hess;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
