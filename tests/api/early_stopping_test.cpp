// Early stopping: the direction rule, the watched entry, and when the loop stops.
#include "kestrum/early_stopping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/expect.h"

namespace kestrum {
namespace {

using Row = std::vector<std::pair<std::string, double>>;

TEST(EarlyStoppingDirection, FollowsTheMetricName) {
  struct Case {
    const char* name;
    bool maximize;
  };
  const Case cases[] = {
      {"auc", true},        {"aucpr", true},
      {"ndcg", true},       {"ndcg@5-", true},
      {"map@3", true},      {"pre@2", true},
      {"ams@0.15", true},   {"interval-regression-accuracy", true},
      {"mape", false},      {"rmse", false},
      {"mae", false},       {"logloss", false},
      {"error@0.7", false}, {"mlogloss", false},
      {"AUC", false},       {"cox-nloglik", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EarlyStopping::maximizes(c.name), c.maximize);
  }
}

// Both failures name the early_stopping_rounds parameter: zero evaluation sets, and an empty
// metric list.
TEST(EarlyStoppingCreate, NeedsAnEvaluationSetAndAMetric) {
  const std::vector<std::string> names{"rmse"};
  const char* reason = "early stopping needs at least one evaluation set and one metric";
  EXPECT_TRUE(fixtures::FailsWith(EarlyStopping::create(3, std::nullopt, 0, names),
                                  "early_stopping_rounds", reason));
  EXPECT_TRUE(fixtures::FailsWith(EarlyStopping::create(3, std::nullopt, 2, {}),
                                  "early_stopping_rounds", reason));
}

// The entries are flattened as set·metrics + metric, so the last metric of the second set is 1·2 +
// 1 = 3. An explicit `false` overrides the name, while nullopt follows it.
TEST(EarlyStoppingCreate, WatchesTheLastMetricOfTheLastSet) {
  const std::vector<std::string> names{"auc", "mae"};
  auto state = EarlyStopping::create(2, std::nullopt, 2, names);
  ASSERT_TRUE(fixtures::Succeeds(state));
  EXPECT_EQ(state->watched_index, 3u);
  EXPECT_FALSE(state->maximize);  // follows "mae", not "auc"

  const std::vector<std::string> auc{"auc"};
  EXPECT_FALSE(EarlyStopping::create(2, false, 1, auc)->maximize);
  EXPECT_TRUE(EarlyStopping::create(2, std::nullopt, 1, auc)->maximize);
}

// Feeds one value per iteration and returns the iteration at which the loop stops (or -1).
int stop_iteration(EarlyStopping& state, const std::vector<double>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // One value per iteration is fed under a single name, since the state was created with one set
    // and one metric.
    if (state.feed(static_cast<uint32_t>(i), Row{{"valid-rmse", values[i]}})) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TEST(EarlyStoppingFeed, StopsAfterRoundsWithoutImprovement) {
  const std::vector<std::string> names{"rmse"};
  struct Case {
    const char* name;
    uint32_t rounds;
    std::vector<double> values;
    int stop;
    uint32_t best_iteration;
    double best;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // First case with rounds 3: the best is 0.4 at iteration 1, and iterations 2, 3 and 4 fail to
  // improve it, so the loop stops at 4. A NaN best is never beaten, because comparisons with NaN
  // are false.
  const Case cases[] = {
      {"equal values do not improve", 3, {0.5, 0.4, 0.4, 0.45, 0.41}, 4, 1, 0.4},
      {"one round stops at the first non-improvement", 1, {0.5, 0.4, 0.45, 0.3}, 2, 1, 0.4},
      {"improving every time runs through", 1, {0.5, 0.4, 0.3}, -1, 2, 0.3},
      {"a NaN first value stays the best", 2, {nan, 0.1, 0.05}, 2, 0, nan},
      {"a NaN later value never improves", 2, {0.3, nan, nan}, 2, 0, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = *EarlyStopping::create(c.rounds, std::nullopt, 1, names);
    EXPECT_EQ(stop_iteration(state, c.values), c.stop);
    EXPECT_EQ(state.best_iteration, c.best_iteration);
    fixtures::expect_value(state.best_score, c.best, 0);
  }
}

TEST(EarlyStoppingFeed, MaximizingKeepsTheLargestValue) {
  const std::vector<std::string> names{"auc"};
  auto state = *EarlyStopping::create(2, std::nullopt, 1, names);
  // The 0.7 at iteration 3 only ties the best, so with iteration 2 that makes two rounds without
  // improvement. The loop stops at 3 and best_iteration stays 1.
  EXPECT_EQ(stop_iteration(state, {0.6, 0.7, 0.65, 0.7, 0.8}), 3);
  EXPECT_EQ(state.best_iteration, 1u);
  EXPECT_EQ(state.best_score, 0.7);
}

}  // namespace
}  // namespace kestrum
