// The rules that have two forms agree on their edge values: the soft threshold's magnitude,
// branching and masked, with the signed soft threshold (rounding of the negative side, zeros,
// infinities, NaN), and the one-comparison hessian test with the two tests it stands for.
#include "kestrum/tree/split_rules.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "fixtures/special_values.h"

namespace kestrum {
namespace {

using fixtures::kInf64;
using fixtures::kNaN64;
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

}  // namespace
}  // namespace kestrum
