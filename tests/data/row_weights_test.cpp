// The weight of every row: absent, one per row, or one per query group spread over the group's
// rows (empty groups included); and cut points sketched from group weights, which weigh each row
// as its group does.
#include "kestrum/data/row_weights.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrum/data/cuts.h"
#include "kestrum/rng.h"

namespace kestrum {
namespace {

// Returns nullopt when RowWeights keeps no per-row weights; otherwise copies them and checks that
// indexing the RowWeights gives the same value for every row below num_row, so both read paths are
// tested together.
std::optional<std::vector<float>> spread_of(const MetaInfo& info) {
  const RowWeights weights(info);
  if (!weights.rows()) return std::nullopt;
  std::vector<float> out(weights.rows()->begin(), weights.rows()->end());
  for (uint64_t r = 0; r < info.num_row; ++r) EXPECT_EQ(weights[r], out[r]);
  return out;
}

// A group weight covers every row from its start in group_ptr up to the next start; for example
// group_ptr {0, 2, 5} with weights {3, 7} gives rows 0–1 the weight 3 and rows 2–4 the weight 7.
TEST(RowWeights, SpreadsGroupWeightsOverTheirRows) {
  struct Case {
    const char* name;
    uint64_t rows;
    std::vector<uint64_t> group_ptr;
    std::optional<std::vector<float>> weights;
    std::optional<std::vector<float>> expected;
  };
  const Case cases[] = {
      {"no weights", 3, {0, 1, 3}, std::nullopt, std::nullopt},
      {"one per row",
       5,
       {0, 2, 5},
       std::vector<float>{1, 2, 3, 4, 5},
       std::vector<float>{1, 2, 3, 4, 5}},
      {"one per group", 5, {0, 2, 5}, std::vector<float>{3, 7}, std::vector<float>{3, 3, 7, 7, 7}},
      {"an empty group", 3, {0, 0, 3}, std::vector<float>{5, 6}, std::vector<float>{6, 6, 6}},
      {"one group without boundaries", 3, {}, std::vector<float>{4}, std::vector<float>{4, 4, 4}},
      // A count that is both is read per row.
      {"as many groups as rows", 2, {0, 1, 2}, std::vector<float>{8, 9}, std::vector<float>{8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetaInfo info;
    info.num_row = c.rows;
    info.group_ptr = c.group_ptr;
    info.weights = c.weights;
    EXPECT_EQ(spread_of(info), c.expected);
  }
}

// The three groups cover rows 0–99, 100–349 and 350–599 with weights 0, 3 and 1. A zero weight
// should leave the first 100 rows out of the sketch completely.
TEST(RowWeights, CutsWeighRowsAsTheirGroups) {
  constexpr uint64_t kRows = 600;
  Mt19937 rng(9);
  std::vector<float> values(kRows * 2);
  for (float& v : values) v = static_cast<float>(rng.next_f64());
  DMatrix dm = *DMatrix::from_dense(values, kRows, 2, 0.0f);
  ASSERT_TRUE(dm.set_group_ptr(std::vector<uint64_t>{0, 100, 350, 600}));
  const std::vector<float> group_weights{0.0f, 3.0f, 1.0f};
  // The explicit row weights copy the group weights row by row: 1 for rows 350 onward, then 0 and
  // 3 filled in over the first two groups.
  std::vector<float> row_weights(kRows, 1.0f);
  std::fill(row_weights.begin(), row_weights.begin() + 100, 0.0f);
  std::fill(row_weights.begin() + 100, row_weights.begin() + 350, 3.0f);
  // Built before the group weights are set, so this is the baseline that the weighted cuts must
  // differ from.
  const auto unweighted = *build_cuts(dm, 16);

  ASSERT_TRUE(dm.set_group_weights(group_weights));
  const auto by_group = *build_cuts(dm, 16);
  const auto by_row = *build_cuts_weighted(dm, 16, row_weights);
  // The same weights, given per group or per row, must give identical cut values and minima.
  EXPECT_EQ(by_group.cut_values, by_row.cut_values);
  EXPECT_EQ(by_group.min_vals, by_row.min_vals);
  EXPECT_NE(by_group.cut_values, unweighted.cut_values);
}

}  // namespace
}  // namespace kestrum
