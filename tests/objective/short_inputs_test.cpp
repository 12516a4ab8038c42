// Base-score estimation on metadata shorter than its row count stops the process, as the gradient
// paths do, instead of reading past the vectors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "fixtures/meta_info.h"
#include "objective/classification.h"
#include "objective/objective.h"
#include "objective/survival.h"

namespace kestrum {
namespace {

using fixtures::make_bounds;
using fixtures::make_info;

TEST(ShortInputs, EstimationStops) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Objective>()> make;
    MetaInfo info;
    const char* message;
  };
  MetaInfo short_bounds = make_bounds({1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f});
  short_bounds.label_lower_bound->resize(1);
  const auto softmax = [] { return make_softmax_multiclass(2, false); };
  const auto aft = [] { return make_aft_survival(1.0f, AftDistribution::Normal); };
  const Case cases[] = {
      {"softmax, one weight for three rows", softmax,
       make_info({0.0f, 1.0f, 1.0f}, 1, std::vector{1.0f}),
       "objective: weight vector shorter than the row count"},
      {"aft, one weight for three rows", aft,
       make_bounds({1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, std::vector{1.0f}),
       "objective: weight vector shorter than the rows read"},
      {"aft, one lower bound for three rows", aft, short_bounds,
       "objective: label or bound vector shorter than the rows read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Objective> objective = c.make();
    EXPECT_DEATH(objective->init_estimation(c.info), c.message);
  }
}

}  // namespace
}  // namespace kestrum
