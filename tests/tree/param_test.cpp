#include "kestrum/tree/param.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "fixtures/expect.h"
#include "fixtures/special_values.h"

namespace kestrum {
namespace {

using fixtures::kNaN;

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
  p.tree_method = TreeMethod::Exact;
  const Device sycl = Device::Sycl{};
  EXPECT_TRUE(fixtures::FailsWith(train_param(p, sycl), "tree_method",
                                  "the `exact` tree method is not supported on device `sycl`"));
  EXPECT_EQ(train_param(p, sycl).error().debug(), p.resolved_updaters(sycl).error().debug());
}

TEST(GradStats, SumsInDoublePrecision) {
  GradStats s;
  EXPECT_EQ(s.sum_grad, 0.0);
  EXPECT_EQ(s.sum_hess, 0.0);
  // 1 + 2^-30 is not representable in f32 but is in f64.
  s.add(GradientPair{1.0f, 0.5f});
  s.add(GradientPair{0x1p-30f, 0.25f});
  EXPECT_EQ(s.sum_grad, 1.0 + 0x1p-30);
  EXPECT_EQ(s.sum_hess, 0.75);
  const GradStats part{0.25, 0.5};
  const GradStats rest = s - part;
  EXPECT_EQ(rest + part, s);
  EXPECT_EQ(rest.sum_hess, 0.25);
  EXPECT_FALSE((GradStats{std::nan(""), 1.0} == GradStats{std::nan(""), 1.0}));
}

TEST(SplitEntry, ReplaceRulePrefersLowerFeatureOnTies) {
  struct Case {
    const char* name;
    float stored_loss;
    uint32_t stored_feature;
    bool stored_default_left;
    float loss;
    uint32_t feature;
    bool replaces;
  };
  const Case cases[] = {
      {"equal loss, lower feature", 2.0f, 5, false, 2.0f, 3, true},
      {"equal loss, same feature", 2.0f, 5, false, 2.0f, 5, false},
      {"equal loss, higher feature", 2.0f, 5, false, 2.0f, 7, false},
      {"larger loss, higher feature", 2.0f, 5, false, 2.5f, 7, true},
      {"smaller loss, lower feature", 2.0f, 5, false, 1.5f, 3, false},
      {"default-left flag is not part of the feature", 2.0f, 3, true, 2.0f, 3, false},
      {"default-left, strictly larger", 2.0f, 3, true, 2.0001f, 3, true},
      {"new entry against 0", 0.0f, 0, false, 0.0f, 0, false},
      {"new entry against negative", 0.0f, 0, false, -1.0f, 4, false},
      {"new entry against tiny positive", 0.0f, 0, false, 1e-30f, 4, true},
      {"NaN candidate, lower feature", 2.0f, 5, false, kNaN, 3, true},
      {"NaN candidate, higher feature", 2.0f, 5, false, kNaN, 7, false},
      {"NaN stored, lower feature", kNaN, 5, false, 1.0f, 3, true},
      {"NaN stored, higher feature", kNaN, 5, false, 1.0f, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitEntry stored;
    stored.loss_chg = c.stored_loss;
    stored.sindex = SplitEntry::pack_sindex(c.stored_feature, c.stored_default_left);
    const GradStats left{1.0, 2.0};
    const GradStats right{-1.0, 3.0};

    SplitEntry candidate;
    candidate.loss_chg = c.loss;
    candidate.sindex = SplitEntry::pack_sindex(c.feature, false);
    candidate.split_value = 0.75f;
    candidate.is_cat = true;
    candidate.left_sum = left;
    candidate.right_sum = right;

    SplitEntry by_entry = stored;
    EXPECT_EQ(by_entry.update(candidate), c.replaces);
    SplitEntry by_fields = stored;
    EXPECT_EQ(by_fields.update(c.loss, c.feature, false, 0.75f, true, left, right), c.replaces);
    for (const SplitEntry* e : {&by_entry, &by_fields}) {
      const SplitEntry& expected = c.replaces ? candidate : stored;
      EXPECT_EQ(e->sindex, expected.sindex);
      EXPECT_EQ(e->split_value, expected.split_value);
      EXPECT_EQ(e->is_cat, expected.is_cat);
      EXPECT_EQ(e->left_sum, expected.left_sum);
      EXPECT_EQ(e->right_sum, expected.right_sum);
    }
  }
}

TEST(SplitEntry, PacksFeatureAndDefaultDirection) {
  SplitEntry e;
  EXPECT_EQ(e.split_index(), 0u);
  EXPECT_FALSE(e.default_left());
  e.sindex = SplitEntry::pack_sindex(0x7FFFFFFEu, true);
  EXPECT_EQ(e.sindex, 0xFFFFFFFEu);
  EXPECT_EQ(e.split_index(), 0x7FFFFFFEu);
  EXPECT_TRUE(e.default_left());
  e.sindex = SplitEntry::pack_sindex(12, false);
  EXPECT_EQ(e.split_index(), 12u);
  EXPECT_FALSE(e.default_left());
}

TEST(SplitEntry, MinimumSplitLossIsTheF32NearestOneMillionth) {
  EXPECT_EQ(std::bit_cast<uint32_t>(kMinSplitLossChange), 0x358637BDu);
}

}  // namespace
}  // namespace kestrum
