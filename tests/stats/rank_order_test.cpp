// The f32 total order behind every sort of predictions: NaNs and signed zeros placed, ties to
// the lower position.
#include "stats/rank_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures/special_values.h"

namespace kestrum {
namespace {

using fixtures::kNaN;

TEST(RankOrder, DescendingTotalOrderWithTiesToTheLowerPosition) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> scores = {1.0f, -0.0f, kNaN, 0.0f, 1.0f, -inf, -kNaN, inf};
  std::vector<uint32_t> order(scores.size());
  by_descending_score(scores, order);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 7, 0, 4, 3, 1, 5, 6}));
}

}  // namespace
}  // namespace kestrum
