// The exact scan's gain: which sides it admits, and agreement with the evaluator bit for bit.
#include "kestrum/tree/exact/gain.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "exact_fixture.h"
#include "kestrum/rng.h"
#include "kestrum/tree/evaluator.h"

namespace kestrum {
namespace {

// Each case pairs a limit with two hessian sums: a side is admitted only when it is above zero and
// not below the limit, so zero, minus zero, negative or NaN sums fail even under a zero or
// negative limit, and a NaN limit refuses every pair.
TEST(ScanPlainGain, AdmitsOnlyWhenBothSidesReachTheLimitAndArePositive) {
  // The smallest positive double shows that any sum above zero passes a zero limit.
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
      {"NaN limit", kNaN, 2.0, 2.0, false},
      {"infinite side", 1.0f, 2.0, std::numeric_limits<double>::infinity(), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starting each case from the defaults leaves min_child_weight as the only change.
    TrainParam param = base_param();
    param.min_child_weight = c.min_child_weight;
    EXPECT_EQ(scan_plain_gain(param).admits(c.left, c.right), c.admitted);
  }
}

// The scan's own gain must agree bit for bit with the evaluator's on random sums of both signs,
// including sums inside the L1 band and sides under the hessian limit.
TEST(ScanPlainGain, MatchesTheEvaluatorBitForBit) {
  const SplitEvaluator evaluator({}, 1);
  Mt19937 rng(11);
  // Uniform in [-scale, scale): the right side's gradients of scale 2 often fall inside the L1
  // band when alpha is 3.
  auto draw = [&](double scale) { return (rng.next_f64() * 2.0 - 1.0) * scale; };
  for (const float alpha : {0.0f, 0.25f, 3.0f}) {
    for (const float lambda : {0.0f, 1.0f, 7.5f}) {
      for (const float mcw : {0.0f, 1.0f, 40.0f}) {
        TrainParam param = base_param();
        param.alpha = alpha;
        param.lambda = lambda;
        param.min_child_weight = mcw;
        const PlainGain gain = scan_plain_gain(param);
        for (int i = 0; i < 200; ++i) {
          // Hessian sums stay non-negative but reach at most 80, so with a limit of 40 many sides
          // are refused and the refusal's value must match too.
          const GradStats left{draw(50.0), std::fabs(draw(80.0))};
          const GradStats right{draw(2.0), std::fabs(draw(80.0))};
          const float expected = evaluator.calc_split_gain(0, 0, param, left, right);
          // Raw bit patterns are compared, so a sign-of-zero or one-ulp difference fails where
          // float equality would pass.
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
