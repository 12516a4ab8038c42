// The branch-free split rules against the rules as stated, on their edge values: the soft
// threshold's three cases (with the sign of a zero result), and the one-comparison hessian test
// against its two tests, positive and at least min_child_weight.
#include "kestrum/tree/split_rules.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrum {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

double stated_soft_threshold(double g, double a) {
  if (g > a) return g - a;
  if (g < -a) return g + a;
  return 0.0;
}

bool stated_admits(double h, double mcw) { return h > 0.0 && !(h < mcw); }

TEST(SplitRules, SoftThresholdIsTheStatedRuleBitForBit) {
  const float alphas[] = {0.0f, 0.3f, 1.0f, 1e30f};
  for (const float alpha : alphas) {
    const auto a = static_cast<double>(alpha);
    // Around the edges of the dead zone, values whose shrinking rounds, extremes and NaN.
    const double magnitudes[] = {
        0.0,  kTiny, std::nextafter(a, 0.0), a, std::nextafter(a, kInf), 0.1, 1.0 / 3.0, 2.5, 1e300,
        kInf, kNaN};
    for (const double m : magnitudes) {
      for (const double g : {m, -m}) {
        SCOPED_TRACE(testing::Message() << "alpha " << alpha << " g " << g);
        const double expected = stated_soft_threshold(g, a);
        EXPECT_EQ(std::bit_cast<uint64_t>(soft_threshold(g, alpha)),
                  std::bit_cast<uint64_t>(expected));
        EXPECT_EQ(std::bit_cast<uint64_t>(shrunk_magnitude(g, a)),
                  std::bit_cast<uint64_t>(std::fabs(expected)));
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
  const double sums[] = {0.0, -0.0, kTiny, -kTiny, 1e-45, 0.5, 1.0, 2.0, -1.0, kInf, -kInf, kNaN};
  for (const float mcw : limits) {
    TrainParam p;
    p.min_child_weight = mcw;
    const PlainGain gain = PlainGain::of(p);
    for (const double left : sums) {
      for (const double right : {1.0, left}) {
        SCOPED_TRACE(testing::Message() << "mcw " << mcw << " H " << left << "/" << right);
        const auto limit = static_cast<double>(mcw);
        EXPECT_EQ(gain.admits(left, right),
                  stated_admits(left, limit) && stated_admits(right, limit));
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
