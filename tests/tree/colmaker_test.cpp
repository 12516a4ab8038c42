// The exact grower: hand-worked columns (missing values, forced and learnt default directions,
// the dense-column shortcut, indicator columns), a brute-force search over every threshold on
// random data, sampling draw order, constraints, and bit-identical trees at any thread count.
#include "kestrum/tree/colmaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fixtures/special_values.h"
#include "kestrum/rng.h"
#include "kestrum/simd_level.h"
#include "kestrum/tree/colmaker_gain.h"
#include "kestrum/tree/colmaker_groups.h"
#include "kestrum/tree/colmaker_scan.h"
#include "kestrum/tree/colmaker_slots.h"
#include "kestrum/tree/evaluator.h"

namespace kestrum {
namespace {

using fixtures::kInf;
using fixtures::kNaN;

struct Problem {
  DMatrix dm;
  CscPage page;
  std::vector<GradientPair> gpair;
};

Problem make_problem(const std::vector<float>& values, uint64_t rows, uint64_t cols,
                     std::vector<GradientPair> gpair) {
  auto dm = DMatrix::from_dense(values, rows, cols, kNaN);
  EXPECT_TRUE(dm.has_value());
  CscPage page = CscPage::build_sorted(*dm, 0, rows);
  return Problem{std::move(*dm), std::move(page), std::move(gpair)};
}

// One feature column with unit hessians.
Problem column_problem(const std::vector<float>& values, const std::vector<float>& grads) {
  std::vector<GradientPair> gpair;
  for (const float g : grads) gpair.push_back({g, 1.0f});
  return make_problem(values, values.size(), 1, std::move(gpair));
}

// The defaults a fit starts from, with the exact grower's pipeline.
TrainParam base_param() {
  TreeBoosterParameters booster;
  booster.tree_method = TreeMethod::Exact;
  TrainParam param = *train_param(booster, Device{});
  param.eta = 0.3f;
  param.lambda = 1.0f;
  param.alpha = 0.0f;
  param.min_child_weight = 1.0f;
  param.max_depth = 6;
  return param;
}

struct ExactGrown {
  RegTree tree;
  std::vector<int32_t> positions;
};

ExactGrown grow(const Problem& pb, const TrainParam& param, uint32_t nthread = 1,
                uint32_t seed = 7) {
  ColMaker maker(param, pb.page, pb.dm);
  RegTree tree = RegTree::new_multi(pb.dm.num_col(), 1);
  Mt19937 rng(seed);
  maker.grow(nthread, rng, pb.gpair, tree);
  const auto pos = maker.positions();
  return ExactGrown{std::move(tree), {pos.begin(), pos.end()}};
}

int32_t leaf_of(const RegTree& tree, const RowView& row) {
  int32_t nid = 0;
  while (tree.node(nid).left != -1) nid = static_cast<int32_t>(tree.next_node(nid, row));
  return nid;
}

TEST(SplitThreshold, LiesBetweenTheTwoValues) {
  const float one_up = std::nextafter(1.0f, 2.0f);
  const float big = std::numeric_limits<float>::max();
  struct Case {
    const char* name;
    float below, above, expected;
  } const kCases[] = {
      {"midpoint", 1.0f, 2.0f, 1.5f},
      {"negative", -3.0f, -1.0f, -2.0f},
      {"adjacent floats", 1.0f, one_up, one_up},
      {"overflowing sum", big * 0.75f, big, big},
      {"up to infinity", 1.0f, kInf, kInf},
      {"from minus infinity", -kInf, 0.0f, 0.0f},
      {"infinite span", -kInf, kInf, kInf},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const float t = split_threshold(c.below, c.above);
    EXPECT_EQ(t, c.expected);
    EXPECT_LT(c.below, t);
    EXPECT_GE(c.above, t);
  }
}

// ---- Column entries grouped by node ------------------------------------------------------

// Entries of page column f whose row is in `rows`, in page order.
std::vector<std::pair<uint32_t, float>> page_entries(const CscPage& page, uint64_t f,
                                                     const std::set<uint32_t>& rows) {
  std::vector<std::pair<uint32_t, float>> out;
  const CscColumn column = page.column(f);
  for (size_t k = 0; k < column.size(); ++k) {
    if (rows.contains(column.row_idx[k])) out.emplace_back(column.row_idx[k], column.values[k]);
  }
  return out;
}

std::vector<std::pair<uint32_t, float>> group_entries(const ColumnGroups& groups, uint64_t f,
                                                      size_t g) {
  std::vector<std::pair<uint32_t, float>> out;
  const GroupEntries e = groups.group(f, g);
  for (size_t i = 0; i < e.size(); ++i) out.emplace_back(e.row(i), e.value(i));
  return out;
}

std::vector<uint64_t> bits_of(const std::set<uint32_t>& rows) {
  std::vector<uint64_t> bits(1, 0);
  for (const uint32_t r : rows) bits[0] |= uint64_t{1} << r;
  return bits;
}

// Two regroupings, the second dropping the left group and splitting the right one, on columns
// with ties (equal values keep row order) and missing cells; with every row active the root
// groups are the page's own columns, otherwise copies without the inactive row.
TEST(ColumnGroups, KeepEachNodesEntriesInValueOrder) {
  const std::vector<float> values = {
      2, 5,     //
      1, kNaN,  //
      2, 4,     //
      0, 4,     //
      1, kNaN,  //
      3, 1,     //
      2, 5,     //
      0, 2,     //
  };
  const Problem pb = make_problem(values, 8, 2, std::vector<GradientPair>(8));
  const std::set<uint32_t> left1 = {0, 2, 5, 6};
  const std::set<uint32_t> left2 = {1, 7};
  for (const bool all_active : {true, false}) {
    SCOPED_TRACE(all_active ? "every row active" : "row 3 inactive");
    std::vector<uint8_t> active(8, 1);
    if (!all_active) active[3] = 0;
    std::set<uint32_t> root;
    for (uint32_t r = 0; r < 8; ++r) {
      if (active[r]) root.insert(r);
    }
    std::set<uint32_t> right1;
    for (const uint32_t r : root) {
      if (!left1.contains(r)) right1.insert(r);
    }
    std::set<uint32_t> grand_left, grand_right;
    for (const uint32_t r : right1) (left2.contains(r) ? grand_left : grand_right).insert(r);

    ColumnGroups groups(pb.page, {0, 1});
    // Group g of both columns holds the entries of rows expected[g].
    const auto expect_groups = [&](const char* depth,
                                   std::initializer_list<const std::set<uint32_t>*> expected) {
      ASSERT_EQ(groups.num_groups(), expected.size());
      for (uint64_t f = 0; f < 2; ++f) {
        SCOPED_TRACE(testing::Message() << depth << ", column " << f);
        size_t g = 0;
        for (const std::set<uint32_t>* rows : expected) {
          EXPECT_EQ(group_entries(groups, f, g++), page_entries(pb.page, f, *rows));
        }
      }
    };
    groups.reset(active);
    expect_groups("root", {&root});

    const int32_t split_root[] = {0};
    groups.split(split_root, bits_of(left1));
    expect_groups("depth 1", {&left1, &right1});

    const int32_t split_right[] = {-1, 0};
    groups.split(split_right, bits_of(left2));
    expect_groups("depth 2", {&grand_left, &grand_right});
  }
}

// Groups of 2, 3, 0 and 2 entries: 8 rows split twice, row 5's cell missing. A piece ends before
// the group that would take it over the target, so an empty group joins the piece before it.
TEST(ColumnGroups, CutPiecesEndBeforeTheGroupThatWouldPassTheTarget) {
  const Problem pb = make_problem({4, 1, 7, 2, 2, kNaN, 3, 6}, 8, 1, std::vector<GradientPair>(8));
  ColumnGroups groups(pb.page, {0});
  groups.reset(std::vector<uint8_t>(8, 1));
  const int32_t split_root[] = {0};
  groups.split(split_root, bits_of({0, 1, 2, 3, 4}));
  const int32_t split_both[] = {0, 1};
  groups.split(split_both, bits_of({0, 1, 5}));
  ASSERT_EQ(groups.num_groups(), 4u);
  for (size_t g = 0; g < 4; ++g) {
    EXPECT_EQ(groups.group_size(0, g), (std::array<uint64_t, 4>{2, 3, 0, 2}[g])) << "group " << g;
  }
  struct Case {
    uint64_t target;
    std::vector<std::array<uint64_t, 3>> pieces;  // first, last, entries
  } const kCases[] = {
      {0, {{0, 1, 2}, {1, 2, 3}, {2, 3, 0}, {3, 4, 2}}},
      {2, {{0, 1, 2}, {1, 2, 3}, {2, 4, 2}}},
      {3, {{0, 1, 2}, {1, 3, 3}, {3, 4, 2}}},
      {5, {{0, 3, 5}, {3, 4, 2}}},
      {7, {{0, 4, 7}}},
      {100, {{0, 4, 7}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target);
    std::vector<GroupPiece> pieces = {GroupPiece{7, 9, 1}};  // appended to, never cleared
    groups.cut_pieces(0, c.target, pieces);
    ASSERT_EQ(pieces.size(), c.pieces.size() + 1);
    EXPECT_EQ(pieces[0].first, 7u);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const GroupPiece& p = pieces[i + 1];
      EXPECT_EQ((std::array<uint64_t, 3>{p.first, p.last, p.entries}), c.pieces[i]) << i;
    }
  }
}

// Counts at the edges of each width: the largest slot and -1 must both survive a round trip, also
// when a depth needs a wider array than the one before.
TEST(RowSlots, HoldEverySlotBelowTheCount) {
  RowSlots slots;
  for (const size_t count : {1u, 128u, 129u, 32768u, 32769u, 70000u, 2u}) {
    SCOPED_TRACE(testing::Message() << count << " slots");
    const std::vector<int32_t> written = {-1, 0, static_cast<int32_t>(count) - 1, -1};
    slots.prepare(written.size(), count);
    slots.visit([&](auto s) {
      ASSERT_EQ(s.size(), written.size());
      for (size_t r = 0; r < s.size(); ++r) {
        s[r] = static_cast<typename decltype(s)::element_type>(written[r]);
      }
    });
    std::vector<int32_t> read;
    std::as_const(slots).visit([&](auto s) { read.assign(s.begin(), s.end()); });
    EXPECT_EQ(read, written);
  }
}

TEST(ScanPlainGain, AdmitsOnlyWhenBothSidesReachTheLimitAndArePositive) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    float min_child_weight;
    double left, right;
    bool admitted;
  } const kCases[] = {
      {"both above", 1.0f, 2.0f, 3.0f, true},
      {"exactly at the limit", 1.0f, 1.0, 1.0, true},
      {"left below", 1.0f, 0.5, 3.0, false},
      {"right below", 1.0f, 3.0, 0.5, false},
      {"zero limit, positive sides", 0.0f, tiny, tiny, true},
      {"zero limit, empty side", 0.0f, 0.0, 2.0, false},
      {"zero limit, minus zero side", 0.0f, 2.0, -0.0, false},
      {"negative limit, negative side", -1.0f, -0.5, 2.0, false},
      {"NaN side", 0.0f, nan, 2.0, false},
      {"NaN limit", kNaN, 2.0, 2.0, false},
      {"infinite side", 1.0f, 2.0, std::numeric_limits<double>::infinity(), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TrainParam param = base_param();
    param.min_child_weight = c.min_child_weight;
    EXPECT_EQ(scan_plain_gain(param).admits(c.left, c.right), c.admitted);
  }
}

// The scan's own gain must agree bit for bit with the evaluator's on random sums of both signs,
// including sums inside the L1 band and sides under the hessian limit.
TEST(ScanPlainGain, MatchesTheEvaluatorBitForBit) {
  const SplitEvaluator evaluator({}, 1);
  Mt19937 rng(11);
  auto draw = [&](double scale) { return (rng.next_f64() * 2.0 - 1.0) * scale; };
  for (const float alpha : {0.0f, 0.25f, 3.0f}) {
    for (const float lambda : {0.0f, 1.0f, 7.5f}) {
      for (const float mcw : {0.0f, 1.0f, 40.0f}) {
        TrainParam param = base_param();
        param.alpha = alpha;
        param.lambda = lambda;
        param.min_child_weight = mcw;
        const PlainGain gain = scan_plain_gain(param);
        for (int i = 0; i < 200; ++i) {
          const GradStats left{draw(50.0), std::fabs(draw(80.0))};
          const GradStats right{draw(2.0), std::fabs(draw(80.0))};
          const float expected = evaluator.calc_split_gain(0, 0, param, left, right);
          EXPECT_EQ(std::bit_cast<uint32_t>(gain(left, right)), std::bit_cast<uint32_t>(expected))
              << "alpha " << alpha << " lambda " << lambda << " mcw " << mcw << " G "
              << left.sum_grad << "/" << right.sum_grad << " H " << left.sum_hess << "/"
              << right.sum_hess;
        }
      }
    }
  }
}

// Rows 0-3 hold 1, 2, 3, 4 and rows 4-5 miss the feature; gradients worked out by hand: the
// root has G = 6 or -2, H = 6, and each case's winner beats every other candidate by > 1.
TEST(ColMaker, FindsTheBestThresholdOfOneColumn) {
  const std::vector<float> kMissing = {1, 2, 3, 4, kNaN, kNaN};
  const std::vector<float> kHighMissing = {-2, -1, 2, 3, 2, 2};
  const std::vector<float> kLowMissing = {-2, -1, 2, 3, -2, -2};
  const float kEndForward = (4.0f + 1e-6f) + 4.0f;
  const float kEndBackward = 1.0f - (1.0f + 1e-6f);
  struct Case {
    const char* name;
    std::vector<float> values, grads;
    DefaultDirection direction;
    float opt_dense_col;
    double loss;
    float threshold;
    bool default_left;
    float left_leaf, right_leaf;  // weight x eta
  } const kCases[] = {
      // G | H on each side: {-4 | 2} and {4 | 2}: 16/3 + 16/3 - 0.
      {"dense",
       {1, 2, 3, 4},
       {-2, -2, 2, 2},
       DefaultDirection::Learn,
       1.0f,
       32.0 / 3,
       2.5f,
       true,
       0.4f,
       -0.4f},
      // {-3 | 2} left, {9 | 4} right: 3 + 81/5 - 36/7.
      {"missing right", kMissing, kHighMissing, DefaultDirection::Learn, 1.0f,
       3 + 81.0 / 5 - 36.0 / 7, 2.5f, false, 0.3f, -0.54f},
      {"forced right", kMissing, kHighMissing, DefaultDirection::Right, 1.0f,
       3 + 81.0 / 5 - 36.0 / 7, 2.5f, false, 0.3f, -0.54f},
      // Missing rows forced left: {1 | 4} and {5 | 2}: 1/5 + 25/3 - 36/7.
      {"forced left", kMissing, kHighMissing, DefaultDirection::Left, 1.0f,
       1.0 / 5 + 25.0 / 3 - 36.0 / 7, 2.5f, true, -0.06f, -0.5f},
      // Density 4/6 is not below 0.5, so only the backward scan runs.
      {"dense shortcut", kMissing, kHighMissing, DefaultDirection::Learn, 0.5f,
       1.0 / 5 + 25.0 / 3 - 36.0 / 7, 2.5f, true, -0.06f, -0.5f},
      // {-7 | 4} left, {5 | 2} right: 49/5 + 25/3 - 4/7.
      {"missing left", kMissing, kLowMissing, DefaultDirection::Learn, 1.0f,
       49.0 / 5 + 25.0 / 3 - 4.0 / 7, 2.5f, true, 0.42f, -0.5f},
      // Present rows {2 | 4} left, missing {-4 | 2} right: 4/5 + 16/3 - 4/7.
      {"present against missing", kMissing, kLowMissing, DefaultDirection::Right, 1.0f,
       4.0 / 5 + 16.0 / 3 - 4.0 / 7, kEndForward, false, -0.12f, 0.4f},
      // Missing {-6 | 2} left, present {8 | 4} right: 12 + 64/5 - 4/7.
      {"missing against present",
       kMissing,
       {2, 2, 2, 2, -3, -3},
       DefaultDirection::Left,
       1.0f,
       12 + 64.0 / 5 - 4.0 / 7,
       kEndBackward,
       true,
       0.6f,
       -0.48f},
      // All present values equal: only the backward end candidate exists.
      {"indicator",
       {5, 5, kNaN, kNaN, 5, 5},
       {2, 2, -3, -3, 2, 2},
       DefaultDirection::Learn,
       1.0f,
       12 + 64.0 / 5 - 4.0 / 7,
       5.0f - (5.0f + 1e-6f),
       true,
       0.6f,
       -0.48f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Problem pb = column_problem(c.values, c.grads);
    TrainParam param = base_param();
    param.max_depth = 1;
    param.default_direction = c.direction;
    param.opt_dense_col = c.opt_dense_col;
    const ExactGrown g = grow(pb, param);
    ASSERT_EQ(g.tree.num_nodes(), 3u);
    const Node& root = g.tree.node(0);
    EXPECT_EQ(root.split_index, 0u);
    EXPECT_EQ(root.split_cond, c.threshold);
    EXPECT_EQ(root.default_left, c.default_left);
    EXPECT_NEAR(g.tree.stat(0).loss_chg, c.loss, 1e-5 * std::max(1.0, c.loss));
    EXPECT_NEAR(g.tree.node(1).split_cond, c.left_leaf, 1e-6);
    EXPECT_NEAR(g.tree.node(2).split_cond, c.right_leaf, 1e-6);
    for (size_t r = 0; r < c.values.size(); ++r) {
      EXPECT_EQ(g.positions[r], leaf_of(g.tree, pb.dm.row(r))) << "row " << r;
    }
  }
}

TEST(ColMaker, AdjacentFloatsSplitAtTheLargerOne) {
  const float one_up = std::nextafter(1.0f, 2.0f);
  for (const auto direction : {DefaultDirection::Left, DefaultDirection::Right}) {
    const Problem pb = column_problem({1.0f, 1.0f, one_up, one_up}, {-1, -1, 1, 1});
    TrainParam param = base_param();
    param.max_depth = 1;
    param.default_direction = direction;
    const ExactGrown g = grow(pb, param);
    ASSERT_EQ(g.tree.num_nodes(), 3u);
    EXPECT_EQ(g.tree.node(0).split_cond, one_up);
    EXPECT_EQ(g.positions, (std::vector<int32_t>{1, 1, 2, 2}));
  }
}

TEST(ColMaker, EqualLossesGoToTheLowerFeature) {
  // Features 2 and 5 are the same column; the others are constant and cannot split.
  const std::vector<float> informative = {1, 2, 3, 4};
  std::vector<float> values;
  for (const float v : informative) {
    for (int f = 0; f < 6; ++f) values.push_back(f == 2 || f == 5 ? v : 1.0f);
  }
  const Problem pb = make_problem(values, 4, 6, {{-2, 1}, {-2, 1}, {2, 1}, {2, 1}});
  TrainParam param = base_param();
  param.max_depth = 1;
  const ExactGrown g = grow(pb, param);
  ASSERT_EQ(g.tree.num_nodes(), 3u);
  EXPECT_EQ(g.tree.node(0).split_index, 2u);
}

// Values 0..199 with gradient +1 below 10, -1 from 190 and 0 between: the thresholds 9.5 and
// 189.5 have the same two side gains, swapped, so exactly equal loss changes, and more than a
// hundred candidates lie between them. The first one a pass meets must win; under "learn" a
// missing row of zero weight makes both passes run, and the forward one comes first.
TEST(ColMaker, EqualLossesGoToTheFirstThresholdScanned) {
  struct Case {
    DefaultDirection direction;
    bool missing_row;
    float threshold;
  } const kCases[] = {
      {DefaultDirection::Right, false, 9.5f},
      {DefaultDirection::Left, false, 189.5f},
      {DefaultDirection::Learn, true, 9.5f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "direction " << static_cast<int>(c.direction));
    std::vector<float> values;
    std::vector<GradientPair> gpair;
    for (int v = 0; v < 200; ++v) {
      values.push_back(static_cast<float>(v));
      gpair.push_back({v < 10 ? 1.0f : (v >= 190 ? -1.0f : 0.0f), 1.0f});
    }
    if (c.missing_row) {
      values.push_back(kNaN);
      gpair.push_back({0.0f, 0.0f});
    }
    const uint64_t rows = values.size();
    const Problem pb = make_problem(values, rows, 1, std::move(gpair));
    TrainParam param = base_param();
    param.max_depth = 1;
    param.default_direction = c.direction;
    const ExactGrown g = grow(pb, param);
    ASSERT_EQ(g.tree.num_nodes(), 3u);
    EXPECT_EQ(g.tree.node(0).split_cond, c.threshold);
  }
}

// A tree grown to depth 1 from rows routed by the root split: every final leaf value is its rows'
// weight, and the root's statistics are its own weight and hessian sum.
TEST(ColMaker, LeavesTakeTheWeightsOfTheirRows) {
  const Problem pb = column_problem({1, 2, 3, 4}, {-2, -2, 2, 2});
  TrainParam param = base_param();
  param.max_depth = 1;
  const ExactGrown g = grow(pb, param);
  ASSERT_EQ(g.tree.num_nodes(), 3u);
  EXPECT_EQ(g.tree.stat(0).sum_hess, 4.0f);
  EXPECT_EQ(g.tree.stat(0).base_weight, 0.0f);
  // Children carry unscaled weights and no loss change of their own.
  EXPECT_NEAR(g.tree.stat(1).base_weight, 4.0f / 3, 1e-6);
  EXPECT_NEAR(g.tree.stat(2).base_weight, -4.0f / 3, 1e-6);
  EXPECT_EQ(g.tree.stat(1).loss_chg, 0.0f);
  EXPECT_EQ(g.tree.stat(1).sum_hess, 2.0f);
}

TEST(ColMaker, MaxDepthZeroLeavesTheRootALeaf) {
  const Problem pb = column_problem({1, 2, 3, 4}, {-2, -2, 2, 3});
  TrainParam param = base_param();
  param.max_depth = 0;
  const ExactGrown g = grow(pb, param);
  ASSERT_EQ(g.tree.num_nodes(), 1u);
  // G = 1, H = 4: weight -1/5.
  EXPECT_NEAR(g.tree.node(0).split_cond, -0.2f * 0.3f, 1e-7);
  EXPECT_NEAR(g.tree.stat(0).base_weight, -0.2f, 1e-7);
}

// A NaN min_child_weight admits no side, so the root never splits, whether its column is scanned
// in one direction (every cell stored) or in both (one cell missing).
TEST(ColMaker, NanMinChildWeightRefusesEverySplit) {
  for (const float missing : {1.0f, kNaN}) {
    const Problem pb = column_problem({1, 2, 3, 4, 5, missing}, {-2, -2, -2, 2, 3, 1});
    TrainParam param = base_param();
    param.min_child_weight = kNaN;
    const ExactGrown g = grow(pb, param);
    EXPECT_EQ(g.tree.num_nodes(), 1u);
  }
}

// ---- Brute force over every threshold ------------------------------------------------------

double soft_threshold(double g, double alpha) {
  if (g > alpha) return g - alpha;
  if (g < -alpha) return g + alpha;
  return 0.0;
}

double plain_gain(double g, double h, const TrainParam& p) {
  if (h <= 0) return 0.0;
  const double t = soft_threshold(g, p.alpha);
  return t * t / (h + p.lambda);
}

struct Sums {
  double g = 0, h = 0;
};

Sums sums_of(const Problem& pb, const std::vector<size_t>& rows) {
  Sums s;
  for (const size_t r : rows) {
    s.g += pb.gpair[r].grad;
    s.h += pb.gpair[r].hess;
  }
  return s;
}

std::optional<double> split_loss(const Problem& pb, const std::vector<size_t>& left,
                                 const std::vector<size_t>& right, const TrainParam& p) {
  const Sums l = sums_of(pb, left);
  const Sums r = sums_of(pb, right);
  if (!(l.h > 0) || !(r.h > 0) || l.h < p.min_child_weight || r.h < p.min_child_weight) {
    return std::nullopt;
  }
  return plain_gain(l.g, l.h, p) + plain_gain(r.g, r.h, p) - plain_gain(l.g + r.g, l.h + r.h, p);
}

std::optional<float> value_of(const RowView& row, uint32_t f) {
  for (size_t k = 0; k < row.size(); ++k) {
    if (row.col_idx[k] == f) return row.values[k];
  }
  return std::nullopt;
}

// The best loss change over every feature, every cut between distinct values (or beyond all of
// them) and each side the missing rows may take under `direction`.
double brute_force_best(const Problem& pb, const std::vector<size_t>& rows, const TrainParam& p) {
  double best = -std::numeric_limits<double>::infinity();
  for (uint32_t f = 0; f < pb.dm.num_col(); ++f) {
    std::set<float> distinct;
    for (const size_t r : rows) {
      if (const auto v = value_of(pb.dm.row(r), f)) distinct.insert(*v);
    }
    std::vector<float> cuts(distinct.begin(), distinct.end());
    cuts.push_back(kInf);
    for (const float cut : cuts) {
      for (const bool missing_left : {false, true}) {
        if (missing_left && p.default_direction == DefaultDirection::Right) continue;
        if (!missing_left && p.default_direction == DefaultDirection::Left) continue;
        std::vector<size_t> left, right;
        for (const size_t r : rows) {
          const auto v = value_of(pb.dm.row(r), f);
          const bool goes_left = v ? *v < cut : missing_left;
          (goes_left ? left : right).push_back(r);
        }
        if (const auto loss = split_loss(pb, left, right, p)) best = std::max(best, *loss);
      }
    }
  }
  return best;
}

// Feature 0 is continuous unless `all_coarse`; the others take few distinct values, so equal
// values are common.
Problem random_problem(uint32_t seed, uint64_t rows, uint64_t cols, double missing_rate,
                       bool all_coarse = false) {
  Mt19937 rng(seed);
  std::vector<float> values(rows * cols);
  for (size_t i = 0; i < values.size(); ++i) {
    const double u = rng.next_f64();
    const bool continuous = i % cols == 0 && !all_coarse;
    values[i] = continuous ? static_cast<float>(u) : static_cast<float>(std::floor(u * 6));
    if (rng.next_f64() < missing_rate) values[i] = kNaN;
  }
  std::vector<GradientPair> gpair(rows);
  for (auto& p : gpair) {
    p.grad = static_cast<float>(rng.next_f64() * 2 - 1);
    p.hess = static_cast<float>(0.25 + rng.next_f64());
  }
  return make_problem(values, rows, cols, std::move(gpair));
}

TEST(ColMaker, EverySplitIsTheBestOfABruteForceSearch) {
  // "long columns" and "many nodes per depth" scan columns of hundreds of distinct values and,
  // at depth 11, expand more than a hundred nodes at once. The last two have nodes of more
  // entries than one scan or regrouping task takes, so a column's nodes are split among tasks;
  // without missing values the columns are scanned once, through the rows' slots, which "many
  // slots, no missing" needs more than a byte for.
  struct Case {
    const char* name;
    DefaultDirection direction;
    float alpha, min_child_weight;
    uint64_t rows;
    int32_t max_depth;
    uint32_t seeds;
    double missing = 0.25;
    bool all_coarse = false;
    size_t min_expanded_at_once = 0;  // the fixture's widest depth above the last has these
  } const kCases[] = {
      {"learn", DefaultDirection::Learn, 0.0f, 1.0f, 90, 3, 6},
      {"left", DefaultDirection::Left, 0.0f, 1.0f, 90, 3, 6},
      {"right", DefaultDirection::Right, 0.0f, 1.0f, 90, 3, 6},
      {"l1 and light children", DefaultDirection::Learn, 0.5f, 0.1f, 90, 3, 6},
      {"long columns", DefaultDirection::Learn, 0.0f, 1.0f, 700, 2, 2},
      {"many nodes per depth", DefaultDirection::Learn, 0.0f, 0.1f, 2000, 12, 1},
      {"nodes wider than a task", DefaultDirection::Learn, 0.0f, 1.0f, 40000, 3, 1, 0.25, true},
      {"wide nodes, no missing", DefaultDirection::Learn, 0.0f, 1.0f, 20000, 2, 1, 0.0, true},
      {"many slots, no missing", DefaultDirection::Learn, 0.0f, 0.1f, 4000, 12, 1, 0.0, true, 129},
  };
  for (const auto& c : kCases) {
    for (uint32_t seed = 1; seed <= c.seeds; ++seed) {
      SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
      const Problem pb = random_problem(seed, c.rows, 4, c.missing, c.all_coarse);
      TrainParam param = base_param();
      param.max_depth = c.max_depth;
      param.default_direction = c.direction;
      param.alpha = c.alpha;
      param.min_child_weight = c.min_child_weight;
      const ExactGrown g = grow(pb, param);
      const RegTree& tree = g.tree;
      std::vector<size_t> nodes_at(param.max_depth);
      for (size_t n = 0; n < tree.num_nodes(); ++n) {
        if (tree.depth(n) < param.max_depth) ++nodes_at[tree.depth(n)];
      }
      EXPECT_GE(*std::max_element(nodes_at.begin(), nodes_at.end()), c.min_expanded_at_once);
      std::vector<std::vector<size_t>> rows_at(tree.num_nodes());
      for (size_t r = 0; r < pb.dm.num_row(); ++r) {
        int32_t nid = 0;
        rows_at[0].push_back(r);
        while (tree.node(nid).left != -1) {
          nid = static_cast<int32_t>(tree.next_node(nid, pb.dm.row(r)));
          rows_at[nid].push_back(r);
        }
        EXPECT_EQ(g.positions[r], nid);
      }
      for (size_t n = 0; n < tree.num_nodes(); ++n) {
        SCOPED_TRACE(testing::Message() << "node " << n);
        const Node& node = tree.node(n);
        const double best = brute_force_best(pb, rows_at[n], param);
        const double tol = 1e-4 * std::max(1.0, std::fabs(best));
        if (node.left == -1) {
          if (tree.depth(n) < param.max_depth) {
            EXPECT_LE(best, 1e-6 + tol);
          }
          const Sums s = sums_of(pb, rows_at[n]);
          const double w = -soft_threshold(s.g, param.alpha) / (s.h + param.lambda);
          EXPECT_NEAR(node.split_cond, w * param.eta, 1e-5);
          continue;
        }
        EXPECT_NEAR(tree.stat(n).loss_chg, best, tol);
        const auto loss = split_loss(pb, rows_at[node.left], rows_at[node.right], param);
        ASSERT_TRUE(loss.has_value());
        EXPECT_NEAR(*loss, best, tol);
      }
    }
  }
}

// ---- Threads, sampling and constraints -----------------------------------------------------

bool same_bits(const RegTree& a, const RegTree& b) {
  if (a.num_nodes() != b.num_nodes()) return false;
  for (size_t i = 0; i < a.num_nodes(); ++i) {
    const Node& x = a.node(i);
    const Node& y = b.node(i);
    const NodeStat& s = a.stat(i);
    const NodeStat& t = b.stat(i);
    if (x.left != y.left || x.right != y.right || x.split_index != y.split_index ||
        x.default_left != y.default_left ||
        std::bit_cast<uint32_t>(x.split_cond) != std::bit_cast<uint32_t>(y.split_cond) ||
        std::bit_cast<uint32_t>(s.loss_chg) != std::bit_cast<uint32_t>(t.loss_chg) ||
        std::bit_cast<uint32_t>(s.sum_hess) != std::bit_cast<uint32_t>(t.sum_hess) ||
        std::bit_cast<uint32_t>(s.base_weight) != std::bit_cast<uint32_t>(t.base_weight)) {
      return false;
    }
  }
  return true;
}

TEST(ColMaker, SameTreeForAnyThreadCount) {
  const Problem pb = random_problem(11, 3000, 12, 0.3);
  TrainParam param = base_param();
  param.subsample = 0.8f;
  param.colsample_bylevel = 0.75f;
  param.min_child_weight = 0.5f;
  const ExactGrown one = grow(pb, param, 1);
  EXPECT_GT(one.tree.num_nodes(), 40u);
  for (const uint32_t threads : {2u, 8u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const ExactGrown many = grow(pb, param, threads);
    EXPECT_TRUE(same_bits(one.tree, many.tree));
    EXPECT_EQ(one.positions, many.positions);
  }
}

// The split gains of every level grow the baseline's tree, bit for bit.
TEST(ColMaker, SameTreeAtEveryKernelLevel) {
  const SimdLevel widest = kernel_simd_level();
  if (widest == SimdLevel::Baseline) GTEST_SKIP() << "the baseline is the only level this run has";
  const Problem pb = random_problem(11, 3000, 12, 0.3);
  TrainParam param = base_param();
  param.min_child_weight = 0.5f;
  const auto grow_at = [&](SimdLevel level) {
    const ScopedSimdCap cap(level);
    return grow(pb, param, 2);
  };
  const ExactGrown baseline = grow_at(SimdLevel::Baseline);
  EXPECT_GT(baseline.tree.num_nodes(), 40u);
  for (const SimdLevelText& t : kSimdLevelTexts) {
    if (t.level == SimdLevel::Baseline || t.level > widest) continue;
    SCOPED_TRACE(t.text);
    const ExactGrown other = grow_at(t.level);
    EXPECT_TRUE(same_bits(baseline.tree, other.tree));
    EXPECT_EQ(baseline.positions, other.positions);
  }
}

// Rows 1 and 4 have negative hessians: they draw nothing, add to no sum, and still end in a leaf.
TEST(ColMaker, RowSamplingDrawsOncePerEligibleRowThenColumns) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<GradientPair> gpair = {{-2, 1},   {-2, -1}, {-1, 1}, {-1, 2},
                                     {1, -0.5}, {1, 1},   {2, 1},  {2, 3}};
  const Problem pb = make_problem(values, 8, 1, gpair);
  TrainParam param = base_param();
  param.subsample = 0.5f;
  param.colsample_bytree = 0.5f;
  param.colsample_bylevel = 0.5f;
  param.min_child_weight = 0.0f;
  param.max_depth = 2;

  ColMaker maker(param, pb.page, pb.dm);
  RegTree tree = RegTree::new_multi(1, 1);
  Mt19937 rng(3);
  Mt19937 replay = rng;
  maker.grow(1, rng, pb.gpair, tree);

  double kept_hess = 0;
  for (size_t r = 0; r < gpair.size(); ++r) {
    if (gpair[r].hess < 0) continue;
    if (0.5 > replay.next_f64()) kept_hess += gpair[r].hess;
  }
  // One draw for the tree's columns, one per depth searched: depth 1 only after a root split.
  const size_t depths = tree.num_nodes() == 1 ? 1 : 2;
  for (size_t i = 0; i < 1 + depths; ++i) replay.next_u32();
  EXPECT_EQ(rng.next_u32(), replay.next_u32());
  EXPECT_EQ(tree.stat(0).sum_hess, static_cast<float>(kept_hess));
  for (size_t r = 0; r < gpair.size(); ++r) {
    EXPECT_EQ(maker.positions()[r], leaf_of(tree, pb.dm.row(r))) << "row " << r;
  }
}

TEST(ColMaker, NegativeHessianRowsAreRoutedButNotSummed) {
  const Problem pb =
      make_problem({1, 2, 3, 4, 5}, 5, 1, {{-2, 1}, {-2, 1}, {50, -1}, {2, 1}, {2, 1}});
  TrainParam param = base_param();
  param.max_depth = 1;
  const ExactGrown g = grow(pb, param);
  ASSERT_EQ(g.tree.num_nodes(), 3u);
  EXPECT_EQ(g.tree.stat(0).sum_hess, 4.0f);
  EXPECT_EQ(g.tree.stat(0).base_weight, 0.0f);
  // The inactive row's value 3 is no candidate: the cut lies midway between 2 and 4.
  EXPECT_EQ(g.tree.node(0).split_cond, 3.0f);
  EXPECT_EQ(g.positions, (std::vector<int32_t>{1, 1, 2, 2, 2}));
  EXPECT_NEAR(g.tree.node(2).split_cond, -0.3f * 4 / 3, 1e-6);
}

TEST(ColMaker, MonotoneConstraintRefusesSplitsAgainstItsDirection) {
  // Feature 0 separates the gradients perfectly but its right side would weigh more than its
  // left; feature 1 separates them less well, in the allowed direction.
  const std::vector<float> values = {1, 1, 2, 2, 3, 1, 4, 2};
  const Problem pb = make_problem(values, 4, 2, {{2, 1}, {2, 1}, {-2, 1}, {-1, 1}});
  TrainParam param = base_param();
  param.max_depth = 1;
  param.monotone_constraints = {MonotoneConstraint::Decreasing, MonotoneConstraint::None};
  EXPECT_EQ(grow(pb, param).tree.node(0).split_index, 1u);
  param.monotone_constraints = {MonotoneConstraint::Increasing, MonotoneConstraint::None};
  EXPECT_EQ(grow(pb, param).tree.node(0).split_index, 0u);
}

// Feature 0 is increasing and splits the root (targets 6 against 25 on average); below it the
// rows of (x0 0, x1 1) want 30, above the right child's 25. Only a weight clamped to the bounds
// of the node it was split from keeps the output from falling as x0 rises.
TEST(ColMaker, MonotoneBoundsReachTheLeavesBelowAnUnconstrainedSplit) {
  struct Cell {
    float x0, x1, target;
    int rows;
  } const kCells[] = {{0, 0, 0, 40}, {0, 1, 30, 10}, {1, 0, 25, 40}, {1, 1, 25, 10}};
  std::vector<float> values;
  std::vector<GradientPair> gpair;
  for (const Cell& c : kCells) {
    for (int i = 0; i < c.rows; ++i) {
      values.insert(values.end(), {c.x0, c.x1});
      gpair.push_back({-c.target, 1.0f});
    }
  }
  const Problem pb = make_problem(values, gpair.size(), 2, gpair);
  auto output = [](const RegTree& tree, float x0, float x1) {
    const uint32_t cols[] = {0, 1};
    const float vals[] = {x0, x1};
    return tree.leaf_value(leaf_of(tree, RowView{cols, vals}));
  };
  TrainParam param = base_param();
  param.max_depth = 2;
  const RegTree free_tree = grow(pb, param).tree;
  EXPECT_GT(output(free_tree, 0, 1), output(free_tree, 1, 1));
  param.monotone_constraints = {MonotoneConstraint::Increasing, MonotoneConstraint::None};
  const RegTree tree = grow(pb, param).tree;
  ASSERT_EQ(tree.num_nodes(), 5u);  // the right child's rows all want 25
  EXPECT_EQ(tree.node(0).split_index, 0u);
  EXPECT_EQ(tree.node(1).split_index, 1u);
  for (const float x1 : {0.0f, 1.0f}) EXPECT_LE(output(tree, 0, x1), output(tree, 1, x1));
}

TEST(ColMaker, InteractionConstraintsKeepPathsInsideAGroup) {
  const Problem pb = random_problem(5, 400, 4, 0.0);
  TrainParam param = base_param();
  param.max_depth = 4;
  param.min_child_weight = 0.5f;
  param.interaction_constraints = std::vector<std::vector<uint32_t>>{{0, 1}, {2, 3}};
  const RegTree tree = grow(pb, param).tree;
  ASSERT_GT(tree.num_nodes(), 7u);
  for (size_t n = 1; n < tree.num_nodes(); ++n) {
    if (tree.node(n).left == -1) continue;
    const uint32_t group = tree.node(n).split_index / 2;
    for (int32_t up = tree.node(n).parent; up != -1; up = tree.node(up).parent) {
      EXPECT_EQ(tree.node(up).split_index / 2, group) << "node " << n;
    }
  }
}

TEST(ColMaker, ColumnSamplingLimitsTheFeaturesUsed) {
  const Problem pb = random_problem(9, 400, 4, 0.1);
  TrainParam param = base_param();
  param.min_child_weight = 0.5f;
  param.colsample_bytree = 0.25f;
  const RegTree tree = grow(pb, param).tree;
  ASSERT_GT(tree.num_nodes(), 3u);
  std::set<uint32_t> used;
  for (const Node& node : tree.nodes()) {
    if (node.left != -1) used.insert(node.split_index);
  }
  EXPECT_EQ(used.size(), 1u);
}

TEST(ColMaker, ResetGrowsTheSameTreeAgain) {
  const Problem pb = random_problem(13, 500, 5, 0.2);
  TrainParam param = base_param();
  param.min_child_weight = 0.5f;
  param.monotone_constraints = {MonotoneConstraint::Increasing, MonotoneConstraint::None,
                                MonotoneConstraint::Decreasing};
  param.interaction_constraints = std::vector<std::vector<uint32_t>>{{0, 1, 2}, {2, 3, 4}};
  ColMaker maker(param, pb.page, pb.dm);
  RegTree first = RegTree::new_multi(5, 1);
  RegTree second = RegTree::new_multi(5, 1);
  Mt19937 rng(1);
  maker.grow(2, rng, pb.gpair, first);
  maker.reset();
  maker.grow(2, rng, pb.gpair, second);
  EXPECT_GT(first.num_nodes(), 3u);
  EXPECT_TRUE(same_bits(first, second));
}

// Dense columns are scanned through the rows' slots, except at the root while every row is
// active, when the root's scans read the pairs by row and keep them for the deeper depths; with
// half the columns sampled per depth, the others are first needed below the root. A row with a
// negative hessian changes no sum but sends the root through slots as well, so the same trees
// must come out either way, and a grower that has grown one tree must grow the next as a fresh
// one does.
TEST(ColMaker, PairsKeptByTheRootsScansGiveTheTreesOfScansThroughSlots) {
  constexpr uint64_t kRows = 600, kCols = 6;
  const Problem pb = random_problem(17, kRows, kCols, 0.0);
  std::vector<float> values(pb.dm.values.begin(), pb.dm.values.end());
  values.insert(values.end(), pb.dm.values.begin(), pb.dm.values.begin() + kCols);
  const std::vector<GradientPair> first_pairs = pb.gpair;
  std::vector<GradientPair> second_pairs;
  for (const GradientPair& g : first_pairs) second_pairs.push_back({-0.5f * g.grad, g.hess});
  std::vector<GradientPair> with_idle_row = first_pairs;
  with_idle_row.push_back({3.0f, -1.0f});
  const Problem idle = make_problem(values, kRows + 1, kCols, with_idle_row);
  TrainParam param = base_param();
  param.colsample_bylevel = 0.5f;
  param.min_child_weight = 0.5f;

  const auto grow_with = [&](ColMaker& maker, const Problem& p, std::vector<GradientPair> gpair) {
    if (gpair.size() < p.dm.num_row()) gpair.push_back({3.0f, -1.0f});
    maker.reset();
    RegTree tree = RegTree::new_multi(kCols, 1);
    Mt19937 rng(3);
    maker.grow(2, rng, gpair, tree);
    return tree;
  };
  ColMaker from_page(param, pb.page, pb.dm);
  ColMaker through_slots(param, idle.page, idle.dm);
  ColMaker fresh(param, pb.page, pb.dm);
  const RegTree first = grow_with(from_page, pb, first_pairs);
  EXPECT_GT(first.num_nodes(), 15u);
  EXPECT_TRUE(same_bits(first, grow_with(through_slots, idle, first_pairs)));
  const RegTree second = grow_with(from_page, pb, second_pairs);
  EXPECT_FALSE(same_bits(first, second));
  EXPECT_TRUE(same_bits(second, grow_with(through_slots, idle, second_pairs)));
  EXPECT_TRUE(same_bits(second, grow_with(fresh, pb, second_pairs)));
}

// The first tree stops at depth 1 (both children are pure), so its last row moves were made for a
// depth that never came; both sample rows, so their roots scan the dense column through the rows'
// records. A grower that has grown the first must grow the second as a fresh one does.
TEST(ColMaker, ATreeThatStopsEarlyLeavesNothingBehindForTheNext) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
  const Problem first = make_problem(values, 8, 1,
                                     {{-1, 1},
                                      {-1, 1},
                                      {-1, 1},
                                      {-1, 1},  //
                                      {1, 1},
                                      {1, 1},
                                      {1, 1},
                                      {1, 1}});
  const std::vector<GradientPair> second = {{3, 1}, {-2, 1}, {2, 1}, {-3, 1},
                                            {1, 1}, {-1, 1}, {4, 1}, {-4, 1}};
  TrainParam param = base_param();
  param.min_child_weight = 0.0f;
  param.subsample = 0.75f;
  ColMaker maker(param, first.page, first.dm);
  RegTree early = RegTree::new_multi(1, 1);
  Mt19937 rng(4);
  maker.grow(1, rng, first.gpair, early);
  ASSERT_EQ(early.num_nodes(), 3u);
  maker.reset();
  Mt19937 replay = rng;
  RegTree next = RegTree::new_multi(1, 1);
  maker.grow(1, rng, second, next);
  RegTree fresh = RegTree::new_multi(1, 1);
  ColMaker(param, first.page, first.dm).grow(1, replay, second, fresh);
  EXPECT_GT(fresh.num_nodes(), 3u);
  EXPECT_TRUE(same_bits(next, fresh));
}

}  // namespace
}  // namespace kestrum
