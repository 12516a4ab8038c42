// Ranking metrics on tiny hand-worked groups: pre, ndcg and map with cuts, the minus flag and
// group weights; auc and aucpr with ties, row weights and per-group means; ams.
#include "kestrum/metric/rank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ams_reference.h"
#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"

namespace kestrum {
namespace {

// Sums of a handful of ratios, so only rounding may differ.
constexpr double kTolerance = 1e-12;

TEST(RankScore, NamesCarryCutAndMinus) {
  struct Case {
    RankScoreKind kind;
    const char* base;
    std::optional<uint32_t> cut;
    bool minus;
    const char* name;
  };
  const Case cases[] = {
      {RankScoreKind::Ndcg, "ndcg", 10, true, "ndcg@10-"},
      {RankScoreKind::Map, "map", std::nullopt, true, "map-"},
      {RankScoreKind::Pre, "pre", 5, false, "pre@5"},
      {RankScoreKind::Pre, "pre", std::nullopt, false, "pre"},
      {RankScoreKind::Ndcg, "ndcg", 3, false, "ndcg@3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_rank_score(c.kind, c.base, c.cut, c.minus)->name(), c.name);
  }
  EXPECT_EQ(make_auc(false)->name(), "auc");
  EXPECT_EQ(make_auc(true)->name(), "aucpr");
  EXPECT_EQ(make_ams(0.15f)->name(), "ams@0.15");
  EXPECT_EQ(make_ams(1.0f)->name(), "ams@1");
}

TEST(RankScore, ScoresOfOneGroup) {
  const double inv_log3 = 1.0 / std::log2(3.0);
  const double g30 = 1073741823.0;  // 2^30 - 1
  const double g31 = 2147483647.0;  // 2^31 - 1, the largest gain
  struct Case {
    const char* name;
    RankScoreKind kind;
    std::optional<uint32_t> cut;
    bool minus;
    std::vector<float> predictions;
    std::vector<float> labels;
    double expected;
  };
  const Case cases[] = {
      // map of labels (1, 0, 1) in predicted order: ap = 1 + 0 + 2/3, total 2.
      {"map", RankScoreKind::Map, std::nullopt, false, {3, 2, 1}, {1, 0, 1}, 5.0 / 6.0},
      // predicted order is by score, not by row: rows (2, 1, 0) give labels (1, 0, 1).
      {"map by score", RankScoreKind::Map, std::nullopt, false, {1, 2, 3}, {1, 0, 1}, 5.0 / 6.0},
      // map@2: ap = 1, divided by min(total 2, cut 2).
      {"map@2", RankScoreKind::Map, 2, false, {3, 2, 1}, {1, 0, 1}, 0.5},
      // map@1: ap = 1, divided by min(2, 1).
      {"map@1", RankScoreKind::Map, 1, false, {3, 2, 1}, {1, 0, 1}, 1.0},
      {"map zero labels", RankScoreKind::Map, std::nullopt, false, {3, 2, 1}, {0, 0, 0}, 1.0},
      {"map- zero labels", RankScoreKind::Map, std::nullopt, true, {3, 2, 1}, {0, 0, 0}, 0.0},
      {"pre", RankScoreKind::Pre, std::nullopt, false, {3, 2, 1}, {1, 0, 1}, 2.0 / 3.0},
      {"pre@1", RankScoreKind::Pre, 1, false, {3, 2, 1}, {1, 0, 1}, 1.0},
      {"pre@2", RankScoreKind::Pre, 2, false, {3, 2, 1}, {1, 0, 1}, 0.5},
      {"pre@5 beyond the group", RankScoreKind::Pre, 5, false, {3, 2, 1}, {1, 0, 1}, 2.0 / 3.0},
      // a label of 2 counts twice
      {"pre graded", RankScoreKind::Pre, 4, false, {4, 3, 2, 1}, {2, 0, 0, 0}, 0.5},
      {"pre zero labels", RankScoreKind::Pre, std::nullopt, false, {1, 0}, {0, 0}, 0.0},
      // wrong order: dcg = 1 / log2(3), ideal 1
      {"ndcg", RankScoreKind::Ndcg, std::nullopt, false, {1, 0}, {0, 1}, inv_log3},
      {"ndcg@1 miss", RankScoreKind::Ndcg, 1, false, {1, 0}, {0, 1}, 0.0},
      {"ndcg@1 hit", RankScoreKind::Ndcg, 1, false, {0, 1, 0.5}, {0, 2, 1}, 1.0},
      // gains 3 and 1: dcg = 1 + 3 / log2(3), ideal = 3 + 1 / log2(3)
      {"ndcg exp gain",
       RankScoreKind::Ndcg,
       std::nullopt,
       false,
       {0, 1},
       {2, 1},
       (1 + 3 * inv_log3) / (3 + inv_log3)},
      // fractional labels are truncated: 2.7 and 1.2 have the gains of 2 and 1
      {"ndcg truncated",
       RankScoreKind::Ndcg,
       std::nullopt,
       false,
       {0, 1},
       {2.7f, 1.2f},
       (1 + 3 * inv_log3) / (3 + inv_log3)},
      // labels above 31 have the gain 2^31 - 1
      {"ndcg clamped",
       RankScoreKind::Ndcg,
       std::nullopt,
       false,
       {0, 1},
       {40, 30},
       (g30 + g31 * inv_log3) / (g31 + g30 * inv_log3)},
      // a NaN label sorts first in the ideal order but has no gain: dcg 1 against an ideal of
      // 1 / log2(3), capped at 1
      {"ndcg NaN label", RankScoreKind::Ndcg, std::nullopt, false, {0, 1}, {kNaN, 1}, 1.0},
      {"ndcg zero labels", RankScoreKind::Ndcg, std::nullopt, false, {1, 0}, {0, 0}, 1.0},
      {"ndcg- zero labels", RankScoreKind::Ndcg, std::nullopt, true, {1, 0}, {0, 0}, 0.0},
      {"ndcg- with relevant rows",
       RankScoreKind::Ndcg,
       std::nullopt,
       true,
       {1, 0},
       {0, 1},
       inv_log3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metric = make_rank_score(c.kind, "m", c.cut, c.minus);
    expect_value(metric->eval(c.predictions, make_info(c.labels)), c.expected, kTolerance);
  }
}

TEST(RankScore, GroupsAndGroupWeights) {
  // Group 0 is ranked right (ndcg@1 = 1), group 1 wrong (0).
  const std::vector<float> predictions = {1, 0, 0, 1};
  const std::vector<float> labels = {1, 0, 1, 0};
  struct Case {
    const char* name;
    std::optional<std::vector<float>> weights;
    double expected;
  };
  const Case cases[] = {
      {"unweighted", std::nullopt, 0.5},
      {"one weight per group", std::vector<float>{3, 1}, 0.75},
      {"row weights are not group weights", std::vector<float>{1, 1, 1, 5}, 0.5},
      {"all group weights zero", std::vector<float>{0, 0}, 0.0},
  };
  const auto metric = make_rank_score(RankScoreKind::Ndcg, "ndcg", 1, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_value(metric->eval(predictions, make_groups(labels, {0, 2, 4}, c.weights)), c.expected,
                 kTolerance);
  }
}

TEST(RankScore, EmptyGroupsAndTheSingleGroupRange) {
  // Group 0 scores 1 / log2(3); the empty group 1 scores 1 (0 with minus).
  const std::vector<float> predictions = {1, 0};
  const MetaInfo info = make_groups({0, 1}, {0, 2, 2});
  const double inv_log3 = 1.0 / std::log2(3.0);
  expect_value(
      make_rank_score(RankScoreKind::Ndcg, "ndcg", std::nullopt, false)->eval(predictions, info),
      (inv_log3 + 1.0) / 2.0, kTolerance);
  expect_value(
      make_rank_score(RankScoreKind::Ndcg, "ndcg", std::nullopt, true)->eval(predictions, info),
      inv_log3 / 2.0, kTolerance);
  expect_value(make_rank_score(RankScoreKind::Pre, "pre", std::nullopt, false)
                   ->eval(std::vector<float>{}, make_groups({}, {0, 0})),
               1.0, kTolerance);

  // Two boundaries: only the rows of the single group count; row 2 would top the ranking.
  MetaInfo partial = make_groups({1, 0, 0}, {0, 2});
  expect_value(make_rank_score(RankScoreKind::Ndcg, "ndcg", 1, false)
                   ->eval(std::vector<float>{1, 0, 5}, partial),
               1.0, kTolerance);
}

struct AucCase {
  const char* name;
  std::vector<float> predictions;
  std::vector<float> labels;
  std::vector<uint64_t> group_ptr;
  std::optional<std::vector<float>> weights;
  double roc;
  double pr;
};

TEST(Auc, SingleRange) {
  const double ln15 = std::log(1.5);
  // Weights (1, 1, 3, 1): P = 4; block 1 (FP 0, TP 1) adds 1/4, block 3 (1, 4) has h = 0 and
  // c = 1/4 and adds 3/4 - 1/4 × ln(1.25 / 0.5); the others add 0.
  const double weighted_pr = 1.0 - 0.25 * std::log(2.5);
  const AucCase cases[] = {
      {"mixed", {0.9f, 0.8f, 0.3f, 0.1f}, {1, 0, 1, 0}, {}, {}, 0.75, 1.0 - 0.5 * ln15},
      {"all tied", {0.5f, 0.5f, 0.5f, 0.5f}, {1, 0, 1, 0}, {}, {}, 0.5, 0.5},
      {"perfect", {0.9f, 0.8f, 0.3f, 0.1f}, {1, 1, 0, 0}, {}, {}, 1.0, 1.0},
      // a tie of a positive and a negative counts half: (0.5 + 0) / 2 pairs
      {"partial tie", {0.5f, 0.5f, 0.1f}, {1, 0, 1}, {}, {}, 0.25, 0.25 + 0.5 - 0.5 * ln15},
      {"only positives", {0.9f, 0.1f}, {1, 1}, {}, {}, kNaN, kNaN},
      {"only negatives", {0.9f, 0.1f}, {0, 0}, {}, {}, kNaN, kNaN},
      {"empty", {}, {}, {}, {}, kNaN, kNaN},
      {"fractional label", {0.3f}, {0.5f}, {}, {}, 0.5, 0.5},
      // weighted pairs: 1 + 1 + 3 of 2 × 4
      {"row weights",
       {0.9f, 0.8f, 0.3f, 0.1f},
       {1, 0, 1, 0},
       {},
       std::vector<float>{1, 1, 3, 1},
       0.625,
       weighted_pr},
      // two boundaries: still one range with row weights
      {"single group",
       {0.9f, 0.8f, 0.3f, 0.1f},
       {1, 0, 1, 0},
       {0, 4},
       std::vector<float>{1, 1, 3, 1},
       0.625,
       weighted_pr},
      // a single group weight leaves the rows at weight 1
      {"single group weight",
       {0.9f, 0.8f, 0.3f, 0.1f},
       {1, 0, 1, 0},
       {0, 4},
       std::vector<float>{2},
       0.75,
       1.0 - 0.5 * ln15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetaInfo info = make_groups(c.labels, c.group_ptr, c.weights);
    expect_value(make_auc(false)->eval(c.predictions, info), c.roc, kTolerance);
    if (!std::isnan(c.pr) || !c.weights)
      expect_value(make_auc(true)->eval(c.predictions, info), c.pr, kTolerance);
  }
}

TEST(Auc, PerGroupMeans) {
  // Group 0 is ranked right (1), group 1 wrong (0), group 2 holds one class only.
  const std::vector<float> predictions = {0.9f, 0.1f, 0.2f, 0.8f, 0.5f, 0.4f};
  const std::vector<float> labels = {1, 0, 1, 0, 1, 1};
  const std::vector<uint64_t> groups = {0, 2, 4, 6};
  struct Case {
    const char* name;
    std::vector<float> labels;
    std::optional<std::vector<float>> weights;
    double expected;
  };
  const Case cases[] = {
      {"plain mean of defined groups", labels, std::nullopt, 0.5},
      {"group weights", labels, std::vector<float>{3, 1, 5}, 0.75},
      {"row weights give the plain mean", labels, std::vector<float>{9, 1, 1, 1, 1, 1}, 0.5},
      {"defined groups weigh 0", labels, std::vector<float>{0, 0, 5}, kNaN},
      {"no group defined", {1, 1, 0, 0, 1, 1}, std::nullopt, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_value(make_auc(false)->eval(predictions, make_groups(c.labels, groups, c.weights)),
                 c.expected, kTolerance);
  }
  // aucpr per group: group 0 gives 1; group 1 puts its negative first, so its second block has
  // h = 0, c = 1 and adds 1 - ln 2.
  expect_value(make_auc(true)->eval(predictions, make_groups(labels, groups)),
               (1.0 + (1.0 - std::log(2.0))) / 2.0, kTolerance);
}

using metric_fixture::ams;

TEST(Ams, TopFractionAndBestCut) {
  struct Case {
    const char* name;
    float ratio;
    std::vector<float> predictions;
    std::vector<float> labels;
    std::optional<std::vector<float>> weights;
    double expected;
  };
  const Case cases[] = {
      // two rows scanned, the value at the cut
      {"cut at half", 0.5f, {0.9f, 0.8f, 0.3f, 0.1f}, {1, 0, 1, 0}, std::nullopt, ams(1, 1)},
      {"weighted",
       0.5f,
       {0.9f, 0.8f, 0.3f, 0.1f},
       {1, 0, 1, 0},
       std::vector<float>{2, 1, 1, 1},
       ams(2, 1)},
      // three rows scanned, the best of ams(1, 0), ams(1, 1), ams(2, 1)
      {"whole range", 1.0f, {0.9f, 0.8f, 0.3f, 0.1f}, {1, 0, 1, 0}, std::nullopt, ams(2, 1)},
      {"zero ratio means all",
       0.0f,
       {0.9f, 0.8f, 0.3f, 0.1f},
       {1, 0, 1, 0},
       std::nullopt,
       ams(2, 1)},
      // no value inside a tie: ams(1, 0) would be the best
      {"ties", 1.0f, {0.9f, 0.9f, 0.3f, 0.1f}, {1, 0, 0, 0}, std::nullopt, ams(1, 1)},
      {"empty", 0.5f, {}, {}, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_value(make_ams(c.ratio)->eval(c.predictions, make_groups(c.labels, {}, c.weights)),
                 c.expected, kTolerance);
  }
}

}  // namespace
}  // namespace kestrum
