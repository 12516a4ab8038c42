// The learning-to-rank objective on tiny groups with hand-worked gradients: pair gradients,
// ndcg and map deltas, normalisation, score gap, group weights, sampled pairing's stream, and
// position debiasing across calls; plus its data checks and default metrics.
#include "kestrum/objective/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"
#include "kestrum/objective/position_bias.h"
#include "kestrum/objective/rank_delta.h"
#include "kestrum/objective/rank_pairing.h"
#include "objective_fixture.h"

namespace kestrum {
namespace {

using objective_fixture::gradients;

const double kInvLog3 = 1.0 / std::log2(3.0);
const double kLn2 = std::log(2.0);

RankingParameters top_k(std::optional<uint32_t> k = std::nullopt) {
  RankingParameters params;
  params.lambdarank_pairing = LambdarankPairing::TopK;
  params.lambdarank_num_pair_per_sample = k;
  return params;
}

RankingParameters sampled(std::optional<uint32_t> rounds = std::nullopt) {
  RankingParameters params = top_k(rounds);
  params.lambdarank_pairing = LambdarankPairing::Sampled;
  return params;
}

void expect_grad_hess(const std::vector<GradientPair>& actual,
                      const std::vector<std::pair<double, double>>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(actual[i].grad, expected[i].first, 1e-6);
    EXPECT_NEAR(actual[i].hess, expected[i].second, 1e-6);
  }
}

// The logistic of x, the pair probability at score difference x.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct RankGradientCase {
  const char* name;
  LambdaRankKind kind;
  RankingParameters params;
  std::vector<float> margins;
  std::vector<float> labels;
  std::vector<uint64_t> group_ptr;
  std::optional<std::vector<float>> weights;
  std::vector<std::pair<double, double>> expected;
};

// Pair (higher h, lower l) at equal scores: m = 0.5, so h gains (-d/2, d/2) and l (d/2, d/2).
std::vector<RankGradientCase> top_k_cases() {
  // ndcg over labels (2, 1, 0) with exponential gains (3, 1, 0): ideal 3 + 1 / log2(3); the
  // pairs (0, 1), (0, 2), (1, 2) weigh |gain difference × discount difference| / ideal.
  const double ideal = 3.0 + kInvLog3;
  const double d01 = 2.0 * (1.0 - kInvLog3) / ideal;
  const double d02 = 3.0 * 0.5 / ideal;
  const double d12 = 1.0 * (kInvLog3 - 0.5) / ideal;
  // linear gains (2, 1, 0): ideal 2 + 1 / log2(3)
  const double lin_ideal = 2.0 + kInvLog3;
  const double l01 = 1.0 * (1.0 - kInvLog3) / lin_ideal;
  const double l02 = 2.0 * 0.5 / lin_ideal;
  const double l12 = 1.0 * (kInvLog3 - 0.5) / lin_ideal;
  // Scores (1, 0) with labels (1, 0): m = sigmoid(1).
  const double m = sigmoid(1.0);
  RankingParameters normalized = top_k();
  normalized.lambdarank_normalize = true;
  RankingParameters gap = top_k();
  gap.lambdarank_score_gap = true;
  RankingParameters exp_gain = top_k();
  exp_gain.lambdarank_exp_gain = true;
  return {
      {"pairwise pair at equal scores",
       LambdaRankKind::Pairwise,
       top_k(),
       {0, 0},
       {1, 0},
       {},
       {},
       {{-0.5, 0.5}, {0.5, 0.5}}},
      // L = 1, f = log2(2) / 1
      {"normalised single pair",
       LambdaRankKind::Pairwise,
       normalized,
       {0, 0},
       {1, 0},
       {},
       {},
       {{-0.5, 0.5}, {0.5, 0.5}}},
      {"pairwise three documents",
       LambdaRankKind::Pairwise,
       top_k(),
       {0, 0, 0},
       {2, 1, 0},
       {},
       {},
       {{-1.0, 1.0}, {0.0, 1.0}, {1.0, 1.0}}},
      // L = 3, f = log2(4) / 3
      {"normalised three documents",
       LambdaRankKind::Pairwise,
       normalized,
       {0, 0, 0},
       {2, 1, 0},
       {},
       {},
       {{-2.0 / 3, 2.0 / 3}, {0.0, 2.0 / 3}, {2.0 / 3, 2.0 / 3}}},
      // only rank position 0 against the others
      {"top 1",
       LambdaRankKind::Pairwise,
       top_k(1),
       {0, 0, 0},
       {2, 1, 0},
       {},
       {},
       {{-1.0, 1.0}, {0.5, 0.5}, {0.5, 0.5}}},
      // the higher label scored lower: the pair probability is sigmoid(-1) = 1 - m
      {"higher label scored lower",
       LambdaRankKind::Pairwise,
       top_k(),
       {1, 0},
       {0, 1},
       {},
       {},
       {{m, 2.0 * m * (1.0 - m)}, {-m, 2.0 * m * (1.0 - m)}}},
      {"right order",
       LambdaRankKind::Pairwise,
       top_k(),
       {1, 0},
       {1, 0},
       {},
       {},
       {{m - 1.0, 2.0 * m * (1.0 - m)}, {1.0 - m, 2.0 * m * (1.0 - m)}}},
      // d = 1 / (|1 - 0| + 0.01)
      {"score gap",
       LambdaRankKind::Pairwise,
       gap,
       {1, 0},
       {1, 0},
       {},
       {},
       {{(m - 1.0) / 1.01, 2.0 * m * (1.0 - m) / 1.01},
        {(1.0 - m) / 1.01, 2.0 * m * (1.0 - m) / 1.01}}},
      // best equals worst: no division by the gap
      {"score gap at equal scores",
       LambdaRankKind::Pairwise,
       gap,
       {0, 0},
       {1, 0},
       {},
       {},
       {{-0.5, 0.5}, {0.5, 0.5}}},
      {"ndcg exponential gain",
       LambdaRankKind::Ndcg,
       exp_gain,
       {0, 0, 0},
       {2, 1, 0},
       {},
       {},
       {{-(d01 + d02) / 2, (d01 + d02) / 2},
        {(d01 - d12) / 2, (d01 + d12) / 2},
        {(d02 + d12) / 2, (d02 + d12) / 2}}},
      {"ndcg linear gain",
       LambdaRankKind::Ndcg,
       top_k(),
       {0, 0, 0},
       {2, 1, 0},
       {},
       {},
       {{-(l01 + l02) / 2, (l01 + l02) / 2},
        {(l01 - l12) / 2, (l01 + l12) / 2},
        {(l02 + l12) / 2, (l02 + l12) / 2}}},
      // labels (3, 0) under exp_gain: gains 7 and 0, ideal 7, d = 1 - 1 / log2(3)
      {"ndcg two documents",
       LambdaRankKind::Ndcg,
       exp_gain,
       {0, 0},
       {0, 3},
       {},
       {},
       {{(1 - kInvLog3) / 2, (1 - kInvLog3) / 2}, {-(1 - kInvLog3) / 2, (1 - kInvLog3) / 2}}},
      // negative labels under ndcg with exponential gains: both gains 0, so inv_idcg = 0
      {"ndcg zero ideal",
       LambdaRankKind::Ndcg,
       exp_gain,
       {0, 0},
       {0, -1},
       {},
       {},
       {{0.0, 0.0}, {0.0, 0.0}}},
      // map over labels (1, 0, 1): swapping ranks 0 and 1 changes AP by 1/4, ranks 1 and 2 by
      // 1/6; ranks 0 and 2 share a label.
      {"map",
       LambdaRankKind::Map,
       top_k(),
       {0, 0, 0},
       {1, 0, 1},
       {},
       {},
       {{-0.125, 0.125}, {0.125 + 1.0 / 12, 0.125 + 1.0 / 12}, {-1.0 / 12, 1.0 / 12}}},
      // labels summing to 0: every delta is 0
      {"map zero total",
       LambdaRankKind::Map,
       top_k(),
       {0, 0},
       {1, -1},
       {},
       {},
       {{0.0, 0.0}, {0.0, 0.0}}},
      // a single document and a group of one label get nothing; rows of group 2 pair up
      {"degenerate groups",
       LambdaRankKind::Pairwise,
       top_k(),
       {0, 0, 0, 0, 0},
       {1, 1, 1, 1, 0},
       {0, 1, 3, 5},
       {},
       {{0, 0}, {0, 0}, {0, 0}, {-0.5, 0.5}, {0.5, 0.5}}},
      // group weights (3, 1): ratio 2 / 4, factors 1.5 and 0.5
      {"group weights",
       LambdaRankKind::Pairwise,
       top_k(),
       {0, 0, 0, 0},
       {1, 0, 1, 0},
       {0, 2, 4},
       std::vector<float>{3, 1},
       {{-0.75, 0.75}, {0.75, 0.75}, {-0.25, 0.25}, {0.25, 0.25}}},
      {"row weights are ignored",
       LambdaRankKind::Pairwise,
       top_k(),
       {0, 0, 0, 0},
       {1, 0, 1, 0},
       {0, 2, 4},
       std::vector<float>{3, 1, 1, 1},
       {{-0.5, 0.5}, {0.5, 0.5}, {-0.5, 0.5}, {0.5, 0.5}}},
      // a zero weight total keeps the ratio at 1, and the weights then zero every pair
      {"zero group weights",
       LambdaRankKind::Pairwise,
       top_k(),
       {0, 0, 0, 0},
       {1, 0, 1, 0},
       {0, 2, 4},
       std::vector<float>{0, 0},
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      // with a NaN label in the pair, the first rank position is the higher side
      {"NaN label",
       LambdaRankKind::Pairwise,
       top_k(),
       {0, 0},
       {0, kNaN},
       {},
       {},
       {{-0.5, 0.5}, {0.5, 0.5}}},
  };
}

TEST(LambdaRank, TopKGradients) {
  for (const auto& c : top_k_cases()) {
    SCOPED_TRACE(c.name);
    const auto objective = make_lambda_rank(c.params, c.kind);
    expect_grad_hess(
        gradients(*objective, c.margins, make_groups(c.labels, c.group_ptr, c.weights)),
        c.expected);
  }
}

TEST(LambdaRank, OutputIsReplaced) {
  const auto objective = make_lambda_rank(top_k(), LambdaRankKind::Pairwise);
  std::vector<GradientPair> out(7, GradientPair{3.0f, 4.0f});
  objective->get_gradient(std::vector<float>{0, 0}, make_info({1, 0}), 0, out);
  expect_grad_hess(out, {{-0.5, 0.5}, {0.5, 0.5}});
  objective->get_gradient({}, make_info({}), 0, out);
  EXPECT_TRUE(out.empty());
}

TEST(PairStream, SeedFromIterationAndGroup) {
  struct Case {
    uint32_t iteration;
    uint32_t group;
    uint32_t seed;
  };
  const Case cases[] = {
      {0, 0, 1},  // 0 is replaced by 1
      {1, 2, 1000005},
      {4295, 0, 45589},    // 4295 × 1000003 wraps at 2^32 before the modulus
      {0, 2147483647, 1},  // the modulus itself reduces to 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(PairStream(c.iteration, c.group).state(), c.seed);
  }
  // From seed 1 and M = 3: v = 48271, a = 715827882, c = 0; then 182605794 (c = 0) and
  // 1291394886 (c = 1).
  PairStream stream(0, 0);
  EXPECT_EQ(stream.below(3), 0u);
  EXPECT_EQ(stream.state(), 48271u);
  EXPECT_EQ(stream.below(3), 0u);
  EXPECT_EQ(stream.state(), 182605794u);
  EXPECT_EQ(stream.below(3), 1u);
}

TEST(SampledPairing, BucketsRoundsAndPartners) {
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* name;
    std::vector<float> ranked;
    uint32_t rounds;
    Pairs expected;
  };
  const Case cases[] = {
      // label order P = (1, 0, 2). Bucket {1} draws from 2 others (c = 0 skips past itself to
      // P[1]); bucket {0, 2} has only P[0] to pair with.
      {"one other", {0, 1, 0}, 1, {{1, 0}, {0, 1}, {2, 1}}},
      {"one other, two rounds", {0, 1, 0}, 2, {{1, 0}, {1, 0}, {0, 1}, {2, 1}, {0, 1}, {2, 1}}},
      // P = (1, 2, 3, 0, 4); draws from seed 1: c = 0 (M = 4), then 0, 1, 2, 2 (M = 3).
      {"three buckets", {0, 2, 1, 1, 0}, 1, {{1, 2}, {2, 1}, {3, 0}, {0, 3}, {4, 3}}},
      // the stream runs on from round to round: M = 4 draws 0, 0; M = 3 draws 1, 2, 2, 0 for
      // bucket {2, 3} and 1, 1, 0, 2 for bucket {0, 4}.
      {"three buckets, two rounds",
       {0, 2, 1, 1, 0},
       2,
       {{1, 2}, {1, 2}, {2, 0}, {3, 4}, {2, 4}, {3, 1}, {0, 2}, {4, 2}, {0, 1}, {4, 3}}},
      {"one label", {1, 1, 1}, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairStream stream(0, 0);
    std::vector<uint32_t> scratch;
    Pairs pairs;
    for_each_sampled_pair(std::span<const float>(c.ranked), c.rounds, stream, scratch,
                          [&](uint32_t a, uint32_t b) { pairs.emplace_back(a, b); });
    EXPECT_EQ(pairs, c.expected);
  }
}

TEST(LambdaRank, SampledGradientsFollowIterationAndGroup) {
  // Labels (2, 1, 0) at equal scores: each document draws one partner of the other two.
  // Iteration 0, group 0 (seed 1) draws c = 0, 0, 1: pairs (0, 1), (1, 0), (2, 1).
  const std::vector<std::pair<double, double>> seed_1 = {{-1, 1}, {0.5, 1.5}, {0.5, 0.5}};
  // Iteration 1 (seed 1000003) draws 0, 1, 0: pairs (0, 1), (1, 2), (2, 0).
  const std::vector<std::pair<double, double>> iteration_1 = {{-1, 1}, {0, 1}, {1, 1}};
  // Iteration 3, group 0 draws 0, 0, 0: pairs (0, 1), (1, 0), (2, 0); group 1 draws 0, 0, 1.
  const std::vector<std::pair<double, double>> iteration_3 = {{-1.5, 1.5}, {1, 1}, {0.5, 0.5}};

  const auto objective = make_lambda_rank(sampled(), LambdaRankKind::Pairwise);
  const std::vector<float> margins(3, 0.0f);
  const MetaInfo info = make_info({2, 1, 0});
  expect_grad_hess(gradients(*objective, margins, info, 0), seed_1);
  expect_grad_hess(gradients(*objective, margins, info, 1), iteration_1);
  expect_grad_hess(gradients(*objective, margins, info, 0), seed_1);

  const MetaInfo two_groups = make_groups({2, 1, 0, 2, 1, 0}, {0, 3, 6});
  std::vector<std::pair<double, double>> expected = iteration_3;
  expected.insert(expected.end(), seed_1.begin(), seed_1.end());
  expect_grad_hess(gradients(*objective, std::vector<float>(6, 0.0f), two_groups, 3), expected);
}

TEST(LambdaRank, SampledRoundsAndNormalisation) {
  // Labels (1, 0): every round pairs each document with the other, so 3 rounds give 6 pairs;
  // normalisation divides by the 3 rounds.
  struct Case {
    const char* name;
    bool normalize;
    double scale;
  };
  const Case cases[] = {{"plain", false, 3.0}, {"normalised", true, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RankingParameters params = sampled(3);
    params.lambdarank_normalize = c.normalize;
    const auto objective = make_lambda_rank(params, LambdaRankKind::Pairwise);
    expect_grad_hess(gradients(*objective, {0, 0}, make_info({1, 0})),
                     {{-c.scale, c.scale}, {c.scale, c.scale}});
  }
}

TEST(RankDelta, NdcgAndMap) {
  std::vector<float> scratch;
  // labels (3, 0) with exponential gains: ideal 7
  EXPECT_NEAR(inv_idcg(std::vector<float>{0, 3}, 2, true, scratch), 1.0 / 7.0, 1e-15);
  // only the first k sorted labels count: (2, 1, 0) with k = 1 has ideal 3
  EXPECT_NEAR(inv_idcg(std::vector<float>{0, 1, 2}, 1, true, scratch), 1.0 / 3.0, 1e-15);
  EXPECT_EQ(inv_idcg(std::vector<float>{0, 0}, 2, true, scratch), 0.0);
  EXPECT_NEAR(ndcg_delta(1.0 / 7.0, 7.0, 0.0, kInvLog3, 1.0), 1.0 - kInvLog3, 1e-15);

  struct Case {
    std::vector<float> ranked;
    uint32_t a;
    uint32_t b;
    double expected;  // |AP before - AP after the swap|
  };
  const Case cases[] = {
      {{1, 0, 1}, 0, 1, 0.25},          // 5/6 against 7/12
      {{1, 0, 1}, 1, 2, 1.0 / 6.0},     // 5/6 against 1
      {{1, 0, 0, 1}, 1, 3, 0.25},       // 3/4 against 1
      {{1, 0, 0, 1}, 2, 0, 1.0 / 3.0},  // 3/4 against 5/12
      {{0, 1, 0, 1}, 0, 3, 0.5},        // 1/2 against 1, with a term between the two
      {{1, -1}, 0, 1, 0.0},             // labels summing to 0
  };
  MapStats map;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ranked));
    map.build(c.ranked);
    EXPECT_NEAR(map.delta(c.ranked, c.a, c.b), c.expected, 1e-15);
  }
}

TEST(PositionBias, AccumulatesAndRescales) {
  PositionBias bias(3, 1.0);
  EXPECT_EQ(bias.t_plus, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(bias.t_minus, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(bias.exponent, 0.5);

  // u = ln(1 / (1 - 0.5)) = ln 2
  EXPECT_EQ(bias.record_pair(0, 1, 0.5, 1.0), 1.0);
  EXPECT_EQ(bias.record_pair(0, 3, 0.5, 1.0), std::nullopt);  // beyond k: nothing recorded
  EXPECT_NEAR(bias.lambda_plus[0], kLn2, 1e-15);
  EXPECT_NEAR(bias.lambda_minus[1], kLn2, 1e-15);

  // lambda_minus[0] stayed 0: t_minus is kept; t_plus = (lambda_plus / lambda_plus[0])^0.5
  bias.update();
  EXPECT_EQ(bias.t_plus, (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(bias.t_minus, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(bias.lambda_plus, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(bias.lambda_minus, (std::vector<double>{0, 0, 0}));

  // t_plus[1] is now 0: no divisor and no lambda_minus; lambda_plus still grows
  EXPECT_EQ(bias.record_pair(1, 0, 0.5, 1.0), std::nullopt);
  EXPECT_NEAR(bias.lambda_plus[1], kLn2, 1e-15);
  EXPECT_EQ(bias.lambda_minus[0], 0.0);

  PositionBias empty(0, 0.0);
  empty.update();
  EXPECT_TRUE(empty.t_plus.empty());
}

TEST(LambdaRank, DebiasingDividesLaterCalls) {
  // First call: group (1, 0, 0) makes document 0 the higher side twice; group (0, 1, 0) makes
  // documents 0 and 2 lower sides. With bias_norm 0, t_plus = (1, 1, 0) and
  // t_minus = (ln 2, ln 2, 2 ln 2) / ln 2 = (1, 1, 2). The second call divides the pair
  // (0, 2) by t_plus[0] × t_minus[2] = 2. With bias_norm 1 the factors are square roots.
  // With k = 2 position 2 is never tracked and nothing is divided.
  struct Case {
    const char* name;
    uint32_t k;
    double bias_norm;
    double divisor;
  };
  const Case cases[] = {
      {"exponent 1", 3, 0.0, 2.0},
      {"exponent 1/2", 3, 1.0, std::sqrt(2.0)},
      {"position beyond k", 2, 0.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RankingParameters params = top_k(c.k);
    params.lambdarank_debias = true;
    params.lambdarank_bias_norm = c.bias_norm;
    const auto objective = make_lambda_rank(params, LambdaRankKind::Pairwise);
    // the first call's gradients are not divided: every factor starts at 1
    expect_grad_hess(gradients(*objective, std::vector<float>(6, 0.0f),
                               make_groups({1, 0, 0, 0, 1, 0}, {0, 3, 6})),
                     {{-1, 1}, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {-1, 1}, {0.5, 0.5}});
    const double shrunk = 0.5 / c.divisor;
    expect_grad_hess(gradients(*objective, std::vector<float>(3, 0.0f), make_info({1, 0, 0}), 1),
                     {{-0.5 - shrunk, 0.5 + shrunk}, {0.5, 0.5}, {shrunk, shrunk}});
  }
}

TEST(LambdaRank, ValidateData) {
  struct Case {
    const char* name;
    LambdaRankKind kind;
    MetaInfo info;
    const char* error_name;  // null: passes
    const char* reason;
  };
  MetaInfo multi = make_info({1, 0, 1, 0});
  multi.num_target = 2;
  multi.num_row = 2;
  const Case cases[] = {
      {"multi-output", LambdaRankKind::Ndcg, multi, "num_target",
       "multi-output learning to rank is not supported"},
      {"weights of neither length", LambdaRankKind::Ndcg,
       make_groups({1, 0, 1, 0, 1}, {0, 2, 5}, std::vector<float>{1, 1, 1}), "weight",
       "a ranking fit takes one weight per query group (2), got 3"},
      {"group weights", LambdaRankKind::Ndcg,
       make_groups({1, 0, 1, 0, 1}, {0, 2, 5}, std::vector<float>{1, 1}), nullptr, ""},
      {"row weights", LambdaRankKind::Ndcg,
       make_groups({1, 0, 1, 0, 1}, {0, 2, 5}, std::vector<float>(5, 1.0f)), nullptr, ""},
      {"negative label, pairwise", LambdaRankKind::Pairwise, make_info({1, -1}), "objective",
       "`rank:pairwise` needs non-negative relevance labels"},
      {"negative label, map", LambdaRankKind::Map, make_info({1, -1}), "objective",
       "`rank:map` needs non-negative relevance labels"},
      {"negative label, ndcg", LambdaRankKind::Ndcg, make_info({1, -1}), nullptr, ""},
      {"NaN label", LambdaRankKind::Map, make_info({kNaN, 1}), nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = make_lambda_rank(top_k(), c.kind)->validate_data(c.info);
    if (c.error_name == nullptr) {
      EXPECT_TRUE(status.has_value()) << status.error().debug();
      continue;
    }
    ASSERT_FALSE(status.has_value());
    const auto* error = status.error().get_if<errors::InvalidParameter>();
    ASSERT_NE(error, nullptr) << status.error().debug();
    EXPECT_EQ(error->name, c.error_name);
    EXPECT_EQ(error->reason, c.reason);
  }
}

TEST(LambdaRank, NamesAndDefaultMetrics) {
  struct Case {
    LambdaRankKind kind;
    RankingParameters params;
    const char* name;
    const char* metric;
  };
  const Case cases[] = {
      {LambdaRankKind::Ndcg, top_k(), "rank:ndcg", "ndcg@32"},
      {LambdaRankKind::Map, top_k(8), "rank:map", "map@8"},
      {LambdaRankKind::Pairwise, top_k(), "rank:pairwise", "ndcg@32"},
      {LambdaRankKind::Map, sampled(), "rank:map", "map"},
      {LambdaRankKind::Pairwise, sampled(4), "rank:pairwise", "ndcg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric);
    const auto objective = make_lambda_rank(c.params, c.kind);
    EXPECT_EQ(objective->name(), c.name);
    EXPECT_EQ(objective->default_metric(), c.metric);
    EXPECT_EQ(objective->num_output_group(make_info({1, 0})), 1u);
    EXPECT_EQ(objective->init_estimation(make_info({1, 0})), std::vector<float>{0.5f});
    EXPECT_FALSE(objective->has_constant_hessian());
  }
}

}  // namespace
}  // namespace kestrum
