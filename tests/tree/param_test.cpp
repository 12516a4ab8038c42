// Training parameters resolved from the tree record: copied fields, derived ones and the
// pipeline error; and the double-precision gradient sums they are read with.
#include "kestrum/tree/param.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "fixtures/expect.h"
#include "fixtures/special_values.h"
#include "kestrum/stats/grad_stats.h"

namespace kestrum {
namespace {

// Every field set on the record comes back unchanged; the three it never sets are derived or
// defaulted: max_cat_to_onehot is 4, is_lossguide is true because the policy is Lossguide, and
// updaters holds only the quantile histogram grower.
TEST(TrainParam, CopiesTheRecordAndDerivesItsFields) {
  TreeBoosterParameters p;
  p.eta = 0.1f;
  p.gamma = 2.0f;
  p.max_depth = 4;
  p.max_leaves = 9;
  p.lambda = 3.0f;
  p.alpha = 0.5f;
  p.colsample_bynode = 0.25f;
  p.sparse_threshold = 0.7;
  p.grow_policy = GrowPolicy::Lossguide;
  p.sampling_method = SamplingMethod::GradientBased;
  p.default_direction = DefaultDirection::Right;
  p.monotone_constraints = {MonotoneConstraint::Increasing, MonotoneConstraint::None};
  p.interaction_constraints = std::vector<std::vector<uint32_t>>{{0, 1}, {2}};
  auto resolved = train_param(p, Device{});
  ASSERT_TRUE(fixtures::Succeeds(resolved));
  const TrainParam& t = *resolved;
  EXPECT_EQ(t.eta, 0.1f);
  EXPECT_EQ(t.gamma, 2.0f);
  EXPECT_EQ(t.max_depth, 4);
  EXPECT_EQ(t.max_leaves, 9);
  EXPECT_EQ(t.lambda, 3.0f);
  EXPECT_EQ(t.alpha, 0.5f);
  EXPECT_EQ(t.colsample_bynode, 0.25f);
  EXPECT_EQ(t.sparse_threshold, 0.7);
  EXPECT_EQ(t.max_cat_to_onehot, 4u);
  EXPECT_TRUE(t.is_lossguide);
  EXPECT_EQ(t.sampling_method, SamplingMethod::GradientBased);
  EXPECT_EQ(t.default_direction, DefaultDirection::Right);
  EXPECT_EQ(t.monotone_constraints, p.monotone_constraints);
  EXPECT_EQ(t.interaction_constraints, p.interaction_constraints);
  EXPECT_EQ(t.updaters, std::vector{TreeUpdaterName::GrowQuantileHistmaker});
}

TEST(TrainParam, DerivedFields) {
  struct Case {
    const char* name;
    std::optional<uint64_t> max_cached;
    GrowPolicy policy;
    uint64_t expected_cached;
    bool lossguide;
  };
  // An unset max_cached_hist_node resolves to 65536, while any set value, even 1, passes through
  // as given; is_lossguide follows the grow policy alone.
  const Case cases[] = {
      {"unset cache", std::nullopt, GrowPolicy::Depthwise, 65536, false},
      {"cache of 1", 1, GrowPolicy::Lossguide, 1, true},
      {"large cache", 1u << 20, GrowPolicy::Depthwise, 1u << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBoosterParameters p;
    p.max_cached_hist_node = c.max_cached;
    p.grow_policy = c.policy;
    const auto t = train_param(p, Device{});
    ASSERT_TRUE(fixtures::Succeeds(t));
    EXPECT_EQ(t->max_cached_hist_node, c.expected_cached);
    EXPECT_EQ(t->is_lossguide, c.lossguide);
  }
}

TEST(TrainParam, PassesOnThePipelineError) {
  TreeBoosterParameters p;
  // The Exact tree method on a Sycl device is the combination rejected here, and the error names
  // the tree_method field.
  p.tree_method = TreeMethod::Exact;
  const Device sycl = Device::Sycl{};
  EXPECT_TRUE(fixtures::FailsWith(train_param(p, sycl), "tree_method",
                                  "the `exact` tree method is not supported on device `sycl`"));
  // The error is compared by its debug text with the one resolved_updaters gives for the same
  // record and device, so train_param hands on that failure as it is.
  EXPECT_EQ(train_param(p, sycl).error().debug(), p.resolved_updaters(sycl).error().debug());
}

TEST(GradStats, SumsInDoublePrecision) {
  GradStats s;
  EXPECT_EQ(s.sum_grad, 0.0);
  EXPECT_EQ(s.sum_hess, 0.0);
  // 1 + 2^-30 is not representable in f32 but is in f64.
  s.add(GradientPair{1.0f, 0.5f});
  // A gradient of 2^-30 added to 1 would round away in f32, whose 24-bit significand cannot hold 1
  // + 2^-30, so this exact sum shows the fields are double.
  s.add(GradientPair{0x1p-30f, 0.25f});
  EXPECT_EQ(s.sum_grad, 1.0 + 0x1p-30);
  EXPECT_EQ(s.sum_hess, 0.75);
  // All these values are exact binary fractions, so subtracting a part and adding it back gives
  // the original sums exactly; the hessian goes 0.75 - 0.5 = 0.25.
  const GradStats part{0.25, 0.5};
  const GradStats rest = s - part;
  EXPECT_EQ(rest + part, s);
  EXPECT_EQ(rest.sum_hess, 0.25);
  // Equality follows floating-point rules, so a NaN gradient makes two otherwise identical sums
  // unequal.
  EXPECT_FALSE((GradStats{std::nan(""), 1.0} == GradStats{std::nan(""), 1.0}));
}

}  // namespace
}  // namespace kestrum
