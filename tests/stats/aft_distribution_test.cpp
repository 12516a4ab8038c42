// The log-time distributions at the far tails, where exp overflows, and the erf approximation.
#include "kestrum/stats/aft_distribution.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(AftDistributions, OverflowGivesLimitsNotNaN) {
  using Logistic = AftDist<AftDistribution::Logistic>;
  using Extreme = AftDist<AftDistribution::Extreme>;
  // exp(400) is finite but its square is not.
  EXPECT_EQ(Logistic::pdf(400.0), 0.0);
  EXPECT_EQ(Logistic::cdf(1000.0), 1.0);
  EXPECT_EQ(Logistic::density(400.0).ddf, 0.0);
  EXPECT_EQ(Extreme::pdf(1000.0), 0.0);
  EXPECT_EQ(Extreme::cdf(1000.0), 1.0);
  EXPECT_EQ(Extreme::density(400.0).ddf, 0.0);
  EXPECT_EQ(Extreme::density(1000.0).df, 0.0);
  // The erf approximation is odd and within 1.5e-7 of the true function.
  EXPECT_NEAR(erf_approx(1.0), 0.8427007929497149, 1.5e-7);
  EXPECT_EQ(erf_approx(-0.7), -erf_approx(0.7));
  EXPECT_NEAR(AftDist<AftDistribution::Normal>::cdf(1.0), 0.8413447460685429, 1e-7);
}

}  // namespace
}  // namespace kestrum
