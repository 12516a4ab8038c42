// Split search on hand-worked histograms (lambda 1, so a side's gain is G^2 / (H + 1)): both
// missing-value directions, one-hot and partition categorical splits, interaction masks, the
// per-node reduction's tie rule, and the multi-target gain.
#include "kestrum/tree/hist/split_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "hist_fixture.h"
#include "kestrum/rng.h"

namespace kestrum {
namespace {

struct Feature {
  std::vector<float> cuts;
  std::vector<GradStats> bins;  // node 0's histogram entries of this feature
  bool categorical = false;
};

// A one-node (or one-node-per-target) search over hand-made features.
struct Fixture {
  TrainParam param = fixtures::default_param();
  HistogramCuts cuts;
  HistCollection hists;
  SplitEvaluator evaluator;
  InteractionConstraints constraints;
  std::vector<NodeSum> node_sums;
  std::vector<GradStats> target_sums;

  Fixture(const std::vector<Feature>& features, GradStats total,
          std::optional<InteractionGroups> groups = std::nullopt,
          std::vector<MonotoneConstraint> monotone = {})
      : hists(count_bins(features), 1, 8),
        evaluator(monotone, features.size()),
        constraints(groups, features.size()) {
    param.min_child_weight = 0.0f;
    bool any_categorical = false;
    for (const Feature& f : features) {
      cuts.cut_values.insert(cuts.cut_values.end(), f.cuts.begin(), f.cuts.end());
      cuts.cut_ptrs.push_back(static_cast<uint32_t>(cuts.cut_values.size()));
      cuts.min_vals.push_back(-1.0f);
      cuts.categorical.push_back(f.categorical);
      any_categorical = any_categorical || f.categorical;
    }
    if (!any_categorical) cuts.categorical.clear();
    hists.allocate(0);
    uint64_t b = 0;
    for (const Feature& f : features) {
      for (const GradStats& s : f.bins) hists.hist(0)[b++] = s;
    }
    node_sums.push_back({total, node_gain(param, total, unclamped_weight(param, total))});
    target_sums.push_back(total);
  }

  static uint64_t count_bins(const std::vector<Feature>& features) {
    uint64_t n = 0;
    for (const Feature& f : features) n += f.cuts.size();
    return n;
  }

  SplitInputs inputs() const {
    return {param, evaluator, constraints, cuts, hists, node_sums, target_sums};
  }
  SplitResult split(uint32_t feature) const { return evaluate_split(inputs(), 0, feature); }
};

// Gain of one side, lambda 1.
double side(double g, double h) { return g * g / (h + 1.0); }

const std::vector<float> kNumericCuts = {1.5f, 2.5f, 10.0f};

TEST(HistSplit, NumericalDirections) {
  struct Case {
    std::string name;
    std::vector<GradStats> bins;
    GradStats total;
    double gain;
    bool default_left;
    float value;
    GradStats left;
  };
  const std::vector<GradStats> bins = {{-4, 3}, {2, 1}, {1, 1}};
  const Case cases[] = {
      // No missing rows: only the forward pass; the best cut sends bin 0 left.
      {"all present", bins, {-1, 5}, side(-4, 3) + side(3, 2) - side(-1, 5), false, 1.5f, {-4, 3}},
      // Missing rows (-6, 2) pull left: the backward cut at bin 1 sends them left with bin 0.
      {"missing go left",
       bins,
       {-7, 7},
       side(-10, 5) + side(3, 2) - side(-7, 7),
       true,
       1.5f,
       {-10, 5}},
      // Present rows against missing (-10, 2): forward at the last bin and backward at the first
      // bin separate the same rows; the backward one must be strictly better, so forward stays.
      {"tie keeps forward",
       {{1, 1}, {1, 1}, {1, 1}},
       {-7, 5},
       side(3, 3) + side(-10, 2) - side(-7, 5),
       false,
       10.0f,
       {3, 3}},
      // An empty bin repeats the split before it, which keeps its lower threshold.
      {"empty bin after the best",
       {{-4, 3}, {0, 0}, {3, 2}},
       {-1, 5},
       side(-4, 3) + side(3, 2) - side(-1, 5),
       false,
       1.5f,
       {-4, 3}},
      // Empty bins on both ends with missing rows (9, 4): both passes see only the one split,
      // and the backward pass does not beat the forward one.
      {"empty bins around the only split",
       {{0, 0}, {-4, 3}, {0, 0}},
       {5, 7},
       side(-4, 3) + side(9, 4) - side(5, 7),
       false,
       2.5f,
       {-4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture fx({{kNumericCuts, c.bins}}, c.total);
    const SplitResult r = fx.split(0);
    EXPECT_NEAR(r.split.loss_chg, c.gain, 1e-5);
    EXPECT_EQ(r.split.split_index(), 0u);
    EXPECT_EQ(r.split.default_left(), c.default_left);
    EXPECT_EQ(r.split.split_value, c.value);
    EXPECT_EQ(r.split.left_sum, c.left);
    EXPECT_EQ(r.split.right_sum, c.total - c.left);
    EXPECT_FALSE(r.split.is_cat);
    EXPECT_TRUE(r.cat_bits.empty());
  }
}

TEST(HistSplit, BackwardAtFirstBinUsesMinimumValue) {
  // Present rows (-9, 3) weigh 2.25, missing rows (10, 1) weigh -5. Under an increasing
  // constraint only the split with the missing rows on the left is allowed: the backward
  // candidate at the first bin, every present row right, threshold the feature's minimum.
  const Fixture fx({{kNumericCuts, {{-3, 1}, {-3, 1}, {-3, 1}}}}, {1, 4}, std::nullopt,
                   {MonotoneConstraint::Increasing});
  const SplitResult r = fx.split(0);
  EXPECT_NEAR(r.split.loss_chg, side(10, 1) + side(-9, 3) - side(1, 4), 1e-4);
  EXPECT_TRUE(r.split.default_left());
  EXPECT_EQ(r.split.split_value, -1.0f);
  EXPECT_EQ(r.split.left_sum, (GradStats{10, 1}));
}

TEST(HistSplit, NoGainingSplitGivesNewEntry) {
  // Both bins have the same weight: no cut gains.
  const Fixture fx({{{1.5f, 10.0f}, {{-1, 1}, {-1, 1}}}}, {-2, 2});
  const SplitResult r = fx.split(0);
  EXPECT_EQ(r.split.loss_chg, 0.0f);
  EXPECT_EQ(r.split.left_sum, GradStats{});
}

TEST(HistSplit, OneHotCategorical) {
  const std::vector<GradStats> bins = {{-4, 3}, {2, 1}, {1, 1}};
  const Fixture fx({{{0, 1, 2}, bins, true}}, {-1, 5});
  const SplitResult r = fx.split(0);
  // Category 0 alone to the right beats the others; with no missing rows the "with missing"
  // candidate ties and the first one stays.
  EXPECT_NEAR(r.split.loss_chg, side(-4, 3) + side(3, 2) - side(-1, 5), 1e-5);
  EXPECT_TRUE(r.split.is_cat);
  EXPECT_TRUE(r.split.default_left());
  EXPECT_EQ(r.split.split_value, 0.0f);
  EXPECT_EQ(r.split.right_sum, (GradStats{-4, 3}));
  EXPECT_EQ(r.cat_bits, std::vector<uint32_t>{0b001});
}

TEST(HistSplit, OneHotWithMissingRowsOnTheCategorysSide) {
  // Missing rows (-5, 2) look like category 0, so they join it on the right.
  const Fixture fx({{{0, 1, 2}, {{-4, 3}, {2, 1}, {1, 1}}, true}}, {-6, 7});
  const SplitResult r = fx.split(0);
  EXPECT_FALSE(r.split.default_left());
  EXPECT_EQ(r.split.right_sum, (GradStats{-9, 5}));
  EXPECT_EQ(r.cat_bits, std::vector<uint32_t>{0b001});
}

TEST(HistSplit, PartitionCategorical) {
  // Weights: category 0 is 1, category 1 is -1, category 2 is -0.5: order 1, 2, 0.
  const std::vector<GradStats> bins = {{-4, 3}, {2, 1}, {1, 1}};
  Fixture fx({{{0, 1, 2}, bins, true}}, {-1, 5});
  fx.param.max_cat_to_onehot = 1;
  const SplitResult r = fx.split(0);
  // The two lightest to the right, a prefix (the suffix of length 1 ties and comes later).
  EXPECT_NEAR(r.split.loss_chg, side(-4, 3) + side(3, 2) - side(-1, 5), 1e-5);
  EXPECT_TRUE(r.split.is_cat);
  EXPECT_TRUE(r.split.default_left());
  EXPECT_TRUE(std::isnan(r.split.split_value));
  EXPECT_EQ(r.split.right_sum, (GradStats{3, 2}));
  EXPECT_EQ(r.cat_bits, std::vector<uint32_t>{0b110});

  fx.param.max_cat_threshold = 1;
  EXPECT_EQ(fx.split(0).split.loss_chg, 0.0f);
  EXPECT_TRUE(fx.split(0).cat_bits.empty());
}

TEST(HistSplit, ManyCategoriesUseSeveralWords) {
  std::vector<float> codes(40);
  std::vector<GradStats> bins(40, GradStats{1, 1});
  for (uint32_t c = 0; c < 40; ++c) codes[c] = static_cast<float>(c);
  bins[33] = {-30, 5};
  Fixture fx({{codes, bins, true}}, {9, 44});
  fx.param.max_cat_to_onehot = 64;
  const SplitResult r = fx.split(0);
  EXPECT_EQ(r.cat_bits, (std::vector<uint32_t>{0, 0b10}));
}

TEST(HistSplit, InteractionMaskAndFeatureTies) {
  const std::vector<GradStats> bins = {{-4, 3}, {2, 1}, {1, 1}};
  // Features 0 and 2 are identical; feature 1 is the best but only allowed with feature 0 ...
  const std::vector<Feature> features = {
      {kNumericCuts, bins}, {kNumericCuts, {{-5, 3}, {3, 1}, {1, 1}}}, {kNumericCuts, bins}};
  Fixture fx(features, {-1, 5}, InteractionGroups{{0, 2}, {1}});
  fx.constraints.split(0, 0, 1, 2);  // node 1 below a split on feature 0 allows {0, 2}
  fx.hists.allocate(1);
  std::copy(fx.hists.hist(0).begin(), fx.hists.hist(0).end(), fx.hists.hist(1).begin());
  fx.node_sums.push_back(fx.node_sums[0]);

  EXPECT_EQ(evaluate_split(fx.inputs(), 1, 1).split.loss_chg, 0.0f);
  SplitSearch search;
  const uint64_t nodes[] = {0, 1};
  const std::vector<uint32_t> all = {0, 1, 2};
  const FeatureList list = std::make_shared<const std::vector<uint32_t>>(all);
  const FeatureList lists[] = {list, list};
  const std::span<const SplitResult> results = search.evaluate(fx.inputs(), nodes, lists);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].split.split_index(), 1u);
  // Node 1 may not use feature 1; features 0 and 2 tie and the lower one wins.
  EXPECT_EQ(results[1].split.split_index(), 0u);
  EXPECT_GT(results[1].split.loss_chg, 0.0f);
}

// A wide feature whose first block is full: later blocks are walked bin by bin, and the empty bins
// right after the best cut still repeat it instead of moving the threshold.
TEST(HistSplit, EmptyBinsAfterTheBestInAWideFeature) {
  std::vector<float> cuts;
  std::vector<GradStats> bins;
  for (int i = 0; i < 150; ++i) {
    cuts.push_back(static_cast<float>(i) + 0.5f);
    const bool empty = i >= 100 && i < 104;
    bins.push_back(empty ? GradStats{} : GradStats{i < 100 ? -1.0 : 1.0, 1.0});
  }
  const GradStats total{-100.0 + 46.0, 146.0};
  const Fixture fx({{cuts, bins}}, total);
  const SplitResult r = fx.split(0);
  EXPECT_EQ(r.split.split_value, 99.5f);
  EXPECT_EQ(r.split.left_sum, (GradStats{-100, 100}));
  EXPECT_NEAR(r.split.loss_chg, side(-100, 100) + side(46, 46) - side(-54, 146), 1e-3);
}

// The numerical search written out bin by bin, empty bins included, with the evaluator's gain.
SplitEntry reference_numerical(const Fixture& fx, uint32_t f) {
  const std::span<const GradStats> h = fx.hists.hist(0);
  const uint32_t b0 = fx.cuts.cut_ptrs[f];
  const uint32_t b1 = fx.cuts.cut_ptrs[f + 1];
  const GradStats total = fx.node_sums[0].sum;
  const float g0 = fx.node_sums[0].gain;
  const auto offer = [&](SplitEntry& best, const GradStats& left, const GradStats& right,
                         bool default_left, float value) {
    const float gain = fx.evaluator.calc_split_gain(0, f, fx.param, left, right);
    if (!std::isfinite(gain) || std::isinf(gain - g0)) return;
    best.update(gain - g0, f, default_left, value, false, left, right);
  };
  const auto positive_finite = [](float x) { return std::isfinite(x) && x > 0.0f; };
  SplitEntry forward;
  GradStats left;
  for (uint32_t b = b0; b < b1; ++b) {
    left += h[b];
    offer(forward, left, total - left, false, fx.cuts.cut_values[b]);
  }
  if (!positive_finite(forward.loss_chg)) forward = SplitEntry{};
  if (left == total) return forward;
  SplitEntry backward;
  GradStats right;
  for (uint32_t b = b1; b-- > b0;) {
    right += h[b];
    offer(backward, total - right, right, true,
          b == b0 ? fx.cuts.min_vals[f] : fx.cuts.cut_values[b - 1]);
  }
  if (positive_finite(backward.loss_chg)) forward.update(backward);
  return forward;
}

bool same_bits(const GradStats& a, const GradStats& b) {
  return std::bit_cast<uint64_t>(a.sum_grad) == std::bit_cast<uint64_t>(b.sum_grad) &&
         std::bit_cast<uint64_t>(a.sum_hess) == std::bit_cast<uint64_t>(b.sum_hess);
}

// Random wide features (candidates cross the search's blocks of non-empty bins), sparse and full,
// with gradients on a coarse grid so that equal loss changes are common, against the reference:
// the same entry in every field, bit for bit.
TEST(HistSplit, NumericalSearchMatchesBinByBinReference) {
  struct Case {
    const char* name;
    uint32_t bins;
    double filled;  // probability that a bin is non-empty
    bool missing;
    float alpha;
    float min_child_weight;
    float max_delta_step;
    bool monotone;
    bool nan_bin;
    double unfilled_hess = 0.0;  // a tiny value leaves the sums as they are: an exact tie
  };
  const Case cases[] = {
      {"full", 300, 1.0, false, 0.0f, 1.0f, 0.0f, false, false},
      {"full with missing rows", 300, 1.0, true, 0.0f, 1.0f, 0.0f, false, false},
      {"sparse with missing rows", 500, 0.05, true, 0.0f, 0.0f, 0.0f, false, false},
      {"half full, soft threshold", 200, 0.5, true, 0.6f, 2.0f, 0.0f, false, false},
      {"few bins", 5, 0.7, true, 0.0f, 0.0f, 0.0f, false, false},
      {"step cap", 150, 0.8, true, 0.0f, 1.0f, 0.4f, false, false},
      {"increasing constraint", 150, 0.8, true, 0.0f, 1.0f, 0.0f, true, false},
      {"a NaN bin", 120, 0.9, true, 0.0f, 1.0f, 0.0f, false, true},
      {"heavy min_child_weight", 100, 1.0, false, 0.0f, 40.0f, 0.0f, false, false},
      {"ties in both passes", 300, 0.3, true, 0.0f, 1.0f, 0.0f, false, false, 1e-300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mt19937 rng(17);
    std::vector<Feature> features;
    GradStats present;
    for (uint32_t f = 0; f < 3; ++f) {
      Feature feature;
      // Every feature holds the same rows, so each one's bin total is the node's present rows.
      for (uint32_t b = 0; b < c.bins; ++b) {
        feature.cuts.push_back(static_cast<float>(b) + 0.5f);
        const bool filled = rng.next_f64() < c.filled;
        const double g = std::floor(rng.next_f64() * 16.0 - 8.0) * 0.25;
        const double hess = 0.5 + std::floor(rng.next_f64() * 4.0) * 0.5;
        feature.bins.push_back(filled ? GradStats{g, hess} : GradStats{0.0, c.unfilled_hess});
        if (f == 0) present += feature.bins.back();
      }
      if (f > 0) feature.bins = features[0].bins;
      features.push_back(feature);
    }
    if (c.nan_bin) features[1].bins[c.bins / 2].sum_grad = NAN;
    const GradStats total = c.missing ? present + GradStats{-6.0, 3.0} : present;
    const std::vector<MonotoneConstraint> monotone(c.monotone ? 3 : 0,
                                                   MonotoneConstraint::Increasing);
    Fixture fx(features, total, std::nullopt, monotone);
    fx.param.alpha = c.alpha;
    fx.param.min_child_weight = c.min_child_weight;
    fx.param.max_delta_step = c.max_delta_step;
    fx.node_sums[0].gain = node_gain(fx.param, total, fx.evaluator.calc_weight(fx.param, 0, total));
    uint32_t found = 0;
    for (uint32_t f = 0; f < 3; ++f) {
      SCOPED_TRACE(f);
      const SplitEntry expected = reference_numerical(fx, f);
      const SplitEntry got = fx.split(f).split;
      found += expected.loss_chg > 0.0f ? 1 : 0;
      EXPECT_EQ(std::bit_cast<uint32_t>(got.loss_chg), std::bit_cast<uint32_t>(expected.loss_chg));
      EXPECT_EQ(got.sindex, expected.sindex);
      EXPECT_EQ(std::bit_cast<uint32_t>(got.split_value),
                std::bit_cast<uint32_t>(expected.split_value));
      EXPECT_TRUE(same_bits(got.left_sum, expected.left_sum));
      EXPECT_TRUE(same_bits(got.right_sum, expected.right_sum));
    }
    // The reference finds a split somewhere, or the case would compare empty entries only.
    EXPECT_GT(found, 0u);
  }
}

// Nodes with little hessian: a split needs min_child_weight on both sides, and a node holding just
// twice that still splits into two equal halves.
TEST(HistSplit, MinChildWeightAtTheNodesHalf) {
  struct Case {
    const char* name;
    float min_child_weight;
    GradStats total;
    bool splits;
  };
  const std::vector<GradStats> bins = {{-2, 1}, {2, 1}};
  const Case cases[] = {
      {"exactly half each", 1.0f, {0, 2}, true},
      {"just above half", 1.0000001f, {0, 2}, false},
      {"missing rows on the left", 1.0f, {-1, 3}, true},
      {"missing rows, neither side enough", 1.25f, {-1, 2.5}, false},
      {"below the weight", 3.0f, {0, 2}, false},
      {"no hessian", 0.0f, {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx({{{1.5f, 10.0f}, bins}}, c.total);
    fx.param.min_child_weight = c.min_child_weight;
    const SplitEntry expected = reference_numerical(fx, 0);
    const SplitEntry got = fx.split(0).split;
    EXPECT_EQ(expected.loss_chg > 0.0f, c.splits);
    EXPECT_EQ(got.loss_chg, expected.loss_chg);
    EXPECT_EQ(got.default_left(), expected.default_left());
    EXPECT_EQ(got.left_sum, expected.left_sum);
  }
}

TEST(HistSplit, MultiTargetGainUsesMeanHessian) {
  const Fixture fx({{kNumericCuts, {{-4, 3}, {2, 1}, {1, 1}}}}, {-1, 5});
  TrainParam param = fx.param;
  param.min_child_weight = 1.0f;
  const SplitInputs strict{param,    fx.evaluator, fx.constraints, fx.cuts,
                           fx.hists, fx.node_sums, fx.target_sums};
  const GradStats left[] = {{-4, 3}, {2, 0}};
  const GradStats right[] = {{1, 1}, {1, 1}};
  // Mean left hessian 1.5 passes min_child_weight 1; the second target's left side has no
  // hessian and adds no gain.
  EXPECT_FLOAT_EQ(multi_split_gain(strict, 0, 0, left, right), 4.0f + 0.5f + 0.5f);
  param.min_child_weight = 2.0f;
  EXPECT_EQ(multi_split_gain(strict, 0, 0, left, right), -INFINITY);
}

}  // namespace
}  // namespace kestrum
