// objective::create over the 21 selectors: names, default metrics, finite gradients, and the
// parameters each selector hands to its objective.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "kestrum/objective/objective.h"
#include "objective_fixture.h"

namespace kestrum {
namespace {

using objective_fixture::gradients;
using Selector = learning::Objective;

// Ranking parameters shared by the three rank selectors below; the test only needs something
// valid, so sampled pairing is chosen with normalisation and exponential gain turned on.
RankingParameters sampled_ranking() {
  RankingParameters params;
  params.lambdarank_pairing = LambdarankPairing::Sampled;
  params.lambdarank_bias_norm = 1.0;
  params.lambdarank_normalize = true;
  params.lambdarank_exp_gain = true;
  return params;
}

// On failure, records the error text as a test failure and returns null, so callers must check
// before dereferencing.
std::unique_ptr<Objective> create(const Selector& selector, float scale_pos_weight = 1.0f) {
  auto objective = objective::create(selector, scale_pos_weight);
  if (!objective) ADD_FAILURE() << objective.error().debug();
  return objective ? std::move(*objective) : nullptr;
}

// Four rows in two query groups; labels valid as classes of three, relevance and survival times.
MetaInfo fixture() {
  MetaInfo info = make_info({1, 2, 1, 2});
  // Offsets {0, 2, 4} split the four rows into two query groups of two.
  info.group_ptr = {0, 2, 4};
  return info;
}

// For each selector in variant order, the test checks the name and that gradients are finite over
// margins sized rows × output groups. It also checks that the default metric's text parses back
// into a metric of that same name.
TEST(ObjectiveFactory, EverySelector) {
  struct Case {
    Selector selector;
    const char* name;
    const char* metric;
  };
  const Case kCases[] = {
      {Selector::SquaredError{}, "reg:squarederror", "rmse"},
      {Selector::SquaredLogError{}, "reg:squaredlogerror", "rmsle"},
      {Selector::RegLogistic{}, "reg:logistic", "rmse"},
      {Selector::PseudoHuberError{1.0f}, "reg:pseudohubererror", "mphe"},
      {Selector::AbsoluteError{}, "reg:absoluteerror", "mae"},
      {Selector::QuantileError{{0.25f, 0.75f}}, "reg:quantileerror", "quantile"},
      {Selector::ExpectileError{{0.25f, 0.75f}}, "reg:expectileerror", "expectile"},
      {Selector::Gamma{}, "reg:gamma", "gamma-deviance"},
      {Selector::Tweedie{1.5f}, "reg:tweedie", "tweedie-nloglik@1.5"},
      {Selector::Linear{}, "reg:squarederror", "rmse"},
      {Selector::Poisson{0.7f}, "count:poisson", "poisson-nloglik"},
      {Selector::Cox{}, "survival:cox", "cox-nloglik"},
      {Selector::Aft{AftDistribution::Normal, 1.0f}, "survival:aft", "aft-nloglik"},
      {Selector::BinaryLogistic{}, "binary:logistic", "logloss"},
      {Selector::LogitRaw{}, "binary:logitraw", "logloss"},
      {Selector::Hinge{}, "binary:hinge", "error"},
      {Selector::Softmax{3}, "multi:softmax", "mlogloss"},
      {Selector::Softprob{3}, "multi:softprob", "mlogloss"},
      {Selector::RankPairwise{sampled_ranking()}, "rank:pairwise", "ndcg"},
      {Selector::RankNdcg{sampled_ranking()}, "rank:ndcg", "ndcg"},
      {Selector::RankMap{sampled_ranking()}, "rank:map", "map"},
  };
  // Ties the case count to the number of variant alternatives, so a new selector fails to compile
  // here until a case is added.
  static_assert(std::size(kCases) == std::variant_size_v<Selector::Variant>);
  const MetaInfo info = fixture();
  for (size_t code = 0; code < std::size(kCases); ++code) {
    const Case& c = kCases[code];
    SCOPED_TRACE(c.selector.text());
    // The case's position must equal its variant index, so the order of kCases mirrors the
    // variant.
    ASSERT_EQ(c.selector.value.index(), code);
    auto objective = create(c.selector);
    ASSERT_NE(objective, nullptr);
    EXPECT_EQ(objective->name(), c.name);

    const size_t outputs = objective->num_output_group(info);
    ASSERT_GE(outputs, 1u);
    std::vector<float> margins(info.num_row * outputs);
    for (size_t i = 0; i < margins.size(); ++i)
      margins[i] = 0.25f * static_cast<float>(i % 5) - 0.5f;
    const auto pairs = gradients(*objective, margins, info);
    ASSERT_EQ(pairs.size(), margins.size());
    for (const GradientPair& p : pairs) {
      EXPECT_TRUE(std::isfinite(p.grad) && std::isfinite(p.hess)) << p.grad << ", " << p.hess;
    }

    const std::string metric_text = objective->default_metric();
    EXPECT_EQ(metric_text, c.metric);
    const auto selector = EvalMetric::from_str(metric_text);
    ASSERT_TRUE(selector.has_value()) << selector.error().debug();
    const auto metric = objective->make_metric(*selector);
    ASSERT_TRUE(metric.has_value()) << metric.error().debug();
    EXPECT_EQ((*metric)->name(), metric_text);
  }
}

TEST(ObjectiveFactory, LinearIsSquaredError) {
  // Both get scale_pos_weight 2, so any difference would come from the selector itself.
  auto linear = create(Selector::Linear{}, 2.0f);
  auto squared = create(Selector::SquaredError{}, 2.0f);
  const MetaInfo info = make_info({1, 0.5f, 3}, 1, std::vector<float>{1, 2, 0.5f});
  const std::vector<float> margins = {0.5f, -1.0f, 2.0f};
  EXPECT_EQ(gradients(*linear, margins, info), gradients(*squared, margins, info));
  EXPECT_EQ(linear->init_estimation(info), squared->init_estimation(info));
  EXPECT_TRUE(linear->has_constant_hessian());
  EXPECT_EQ(linear->default_metric(), "rmse");
  std::vector<float> values = {0.5f, -1.0f};
  linear->eval_transform(values);
  EXPECT_EQ(values, (std::vector<float>{0.5f, -1.0f}));
}

TEST(ObjectiveFactory, ScalePosWeightReachesOnlyItsObjectives) {
  const MetaInfo info = make_info({1});
  const std::vector<float> margins = {0.0f};
  // Squared error at margin 0, label 1, counted three times.
  EXPECT_EQ(gradients(*create(Selector::SquaredError{}, 3.0f), margins, info),
            (std::vector<GradientPair>{{-3.0f, 3.0f}}));
  // Gamma ignores scale_pos_weight, so weight 3 and weight 1 give equal gradients; the same holds
  // for pseudo-Huber below.
  EXPECT_EQ(gradients(*create(Selector::Gamma{}, 3.0f), margins, info),
            gradients(*create(Selector::Gamma{}, 1.0f), margins, info));
  EXPECT_EQ(gradients(*create(Selector::PseudoHuberError{1.0f}, 3.0f), margins, info),
            gradients(*create(Selector::PseudoHuberError{1.0f}, 1.0f), margins, info));
  // logitraw does use the factor: label 1 is a positive, so its gradient changes.
  EXPECT_NE(gradients(*create(Selector::LogitRaw{}, 3.0f), margins, info),
            gradients(*create(Selector::LogitRaw{}, 1.0f), margins, info));
}

TEST(ObjectiveFactory, EmptyAlphaLists) {
  // Default-constructed quantile and expectile selectors carry empty alpha lists, and the factory
  // rejects them under the matching parameter name.
  EXPECT_EQ(invalid_reason(objective::create(Selector::QuantileError{}, 1.0f), "quantile_alpha"),
            "at least one value is required");
  EXPECT_EQ(invalid_reason(objective::create(Selector::ExpectileError{}, 1.0f), "expectile_alpha"),
            "at least one value is required");
}

}  // namespace
}  // namespace kestrum
