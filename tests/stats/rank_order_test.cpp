// The f32 total order behind every sort of predictions: NaNs and signed zeros placed, ties to
// the lower position.
#include "kestrum/stats/rank_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <compare>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "fixtures/special_values.h"
#include "kestrum/rng.h"

namespace kestrum {
namespace {

TEST(RankOrder, DescendingTotalOrderWithTiesToTheLowerPosition) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> scores = {1.0f, -0.0f, kNaN, 0.0f, 1.0f, -inf, -kNaN, inf};
  std::vector<uint32_t> order(scores.size());
  by_descending_score(scores, order);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 7, 0, 4, 3, 1, 5, 6}));
}

// Long enough for the radix path; drawn from few values so most positions tie.
TEST(RankOrder, LongInputsMatchTheTotalOrderComparison) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> pool = {kNaN, -kNaN, inf, -inf, 0.0f, -0.0f, 1.5f, -1.5f, 1e-40f};
  Mt19937 rng(3);
  std::vector<float> scores(5000);
  for (float& s : scores) s = pool[uniform_int_below(rng, pool.size())];

  std::vector<uint32_t> expected(scores.size());
  std::iota(expected.begin(), expected.end(), uint32_t{0});
  std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
    const auto c = std::strong_order(scores[a], scores[b]);
    return c != 0 ? c > 0 : a < b;
  });
  std::vector<uint32_t> order(scores.size());
  by_descending_score(scores, order);
  EXPECT_EQ(order, expected);

  std::vector<float> sorted = scores;
  sort_descending(sorted);
  for (size_t j = 0; j < sorted.size(); ++j) {
    ASSERT_EQ(std::bit_cast<uint32_t>(sorted[j]), std::bit_cast<uint32_t>(scores[expected[j]]))
        << "at " << j;
  }
}

}  // namespace
}  // namespace kestrum
