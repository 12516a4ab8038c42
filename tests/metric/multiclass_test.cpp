// merror and mlogloss on hand-built rows of class scores: the first-maximum rule, label
// truncation, the log-loss floor and the weighted mean.
#include "kestrum/metric/multiclass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"

namespace kestrum {
namespace {

// -ln of the f32 floor 1e-16, taken in f64.
constexpr double kFloorLoss = 36.84136147104235;

struct MulticlassCase {
  const char* name;
  bool logloss;
  std::vector<float> labels;
  std::vector<float> predictions;
  std::optional<std::vector<float>> weights;
  double expected;
  uint64_t num_target = 1;
};

TEST(MultiClass, HandWorkedRows) {
  const MulticlassCase cases[] = {
      // predicted 1 (first of the tied maxima), 0 (all NaN), 2 against label 1.9 -> 1 (miss),
      // 0 against label -3 -> 0, 0 (all -inf) against 2 (miss), 2 past a NaN
      {"merror",
       false,
       {1, 0, 1.9f, -3, 2, 2},
       {0.2f, 0.5f, 0.5f, kNaN, kNaN, kNaN, 0.1f, 0.2f, 0.7f, 0.9f, 0.05f, 0.05f, -kInf, -kInf,
        -kInf, 0.1f, kNaN, 0.3f},
       std::nullopt,
       2.0 / 6},
      {"merror weighted",
       false,
       {1, 1.9f, 0},
       {0.2f, 0.5f, 0.5f, 0.1f, 0.2f, 0.7f, 0.3f, 0.3f, 0.4f},
       std::vector<float>{1, 2, 5},
       7.0 / 8},
      // a single score per row always predicts class 0
      {"merror one output", false, {0, 1}, {0.9f, 0.1f}, std::nullopt, 0.5},
      // the class comes from label column 0
      {"merror label column 0", false, {1, 0}, {0.1f, 0.8f}, std::nullopt, 0.0, 2},
      {"merror zero weight sum",
       false,
       {0, 0},
       {0.1f, 0.9f, 0.2f, 0.8f},
       std::vector<float>{2, -2},
       0.0},
      {"merror zero weight sum misses",
       false,
       {0, 1},
       {0.1f, 0.9f, 0.2f, 0.8f},
       std::vector<float>{3, -3},
       3.0},
      // -ln 0.5, -ln 0.25, and the floor for a class past the row and for a zero score
      {"mlogloss",
       true,
       {1, 0, 5, 2},
       {0.25f, 0.5f, 0.25f, 0.25f, 0.5f, 0.25f, 0.2f, 0.3f, 0.5f, 1, 0, 0},
       std::nullopt,
       (std::log(2.0) + std::log(4.0) + 2 * kFloorLoss) / 4},
      {"mlogloss NaN score", true, {1}, {0.5f, kNaN}, std::nullopt, kFloorLoss},
      {"mlogloss weighted",
       true,
       {1, 0},
       {0.25f, 0.5f, 0.25f, 0.5f},
       std::vector<float>{3, 1},
       (3 * std::log(2.0) + std::log(4.0)) / 4},
      {"mlogloss zero weight sum",
       true,
       {1, 0},
       {0.25f, 0.5f, 0.25f, 0.5f},
       std::vector<float>{1, -1},
       std::log(2.0) - std::log(4.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MultiClass metric(c.logloss);
    EXPECT_EQ(metric.name(), c.logloss ? "mlogloss" : "merror");
    EXPECT_NEAR(metric.eval(c.predictions, make_info(c.labels, c.num_target, c.weights)),
                c.expected, 1e-14);
  }
}

TEST(MultiClass, EmptyMatrixGivesZero) {
  for (bool logloss : {false, true}) {
    EXPECT_EQ(make_multi_class(logloss)->eval({}, make_info({}, 0)), 0.0);
  }
}

}  // namespace
}  // namespace kestrum
