// Small MetaInfo fixtures and gradient helpers shared by the objective tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "objective/objective.h"

namespace kestrum::objective_fixture {

// Labels row-major with `num_target` per row; num_row follows from their count.
inline MetaInfo make_info(std::vector<float> labels, uint64_t num_target = 1,
                          std::optional<std::vector<float>> weights = std::nullopt) {
  MetaInfo info;
  info.num_row = labels.size() / num_target;
  info.num_target = num_target;
  info.labels = std::move(labels);
  info.weights = std::move(weights);
  return info;
}

inline std::vector<GradientPair> gradients(Objective& objective, std::span<const float> margins,
                                           const MetaInfo& info) {
  // Stale contents must be discarded.
  std::vector<GradientPair> out(3, GradientPair{7.0f, 7.0f});
  objective.get_gradient(margins, info, 0, out);
  return out;
}

inline void expect_pairs_near(std::span<const GradientPair> actual,
                              std::span<const GradientPair> expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "pair " << i);
    EXPECT_NEAR(actual[i].grad, expected[i].grad, tolerance);
    EXPECT_NEAR(actual[i].hess, expected[i].hess, tolerance);
  }
}

inline void expect_values_near(std::span<const float> actual, std::span<const float> expected,
                               float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "value " << i);
    EXPECT_NEAR(actual[i], expected[i], tolerance);
  }
}

// The InvalidParameter reason of a failed status, checking its name.
template <class R>
std::string invalid_reason(const R& result, std::string_view name) {
  if (result) return "<success>";
  const auto* invalid = result.error().template get_if<errors::InvalidParameter>();
  if (invalid == nullptr) return "<other error: " + result.error().debug() + ">";
  EXPECT_EQ(invalid->name, name);
  return invalid->reason;
}

}  // namespace kestrum::objective_fixture
