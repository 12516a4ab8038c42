// The histogram grower end to end: identical trees for any thread count, leaf values and row
// assignment that agree with the rows' own sums and with routing rows down the tree, the depth
// and leaf limits, resets between trees, and multi-target trees.
#include "kestrum/tree/hist/grower.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hist_fixture.h"
#include "kestrum/simd_level.h"
#include "kestrum/threading.h"
#include "kestrum/tree/hist/histogram_reference.h"

namespace kestrum {
namespace {

struct HistGrown {
  RegTree tree;
  std::vector<float> predictions;
};

HistGrown grow_one(const TrainParam& param, const GHistIndex& gidx, const DMatrix& dm,
                   std::span<const GradientPair> gpair, uint32_t threads, uint64_t n_targets = 1) {
  HistGrower grower = HistGrower::new_multi(param, gidx, dm, n_targets);
  Mt19937 rng(7);
  RegTree tree = RegTree::new_multi(dm.num_col(), n_targets);
  grower.grow(threads, rng, gpair, tree);
  std::vector<float> predictions(dm.num_row() * n_targets, 0.5f);
  grower.update_predictions(tree, predictions, n_targets, 0, 1.0f);
  return {std::move(tree), std::move(predictions)};
}

uint64_t count_leaves(const RegTree& tree) {
  uint64_t leaves = 0;
  for (const Node& n : tree.nodes()) leaves += n.is_leaf() ? 1 : 0;
  return leaves;
}

TEST(HistGrower, SameTreeForAnyThreadCount) {
  struct Case {
    std::string name;
    double missing;
    bool lossguide;
    float colsample_bynode;
    uint32_t max_leaves;
    uint32_t max_depth;
  };
  // The last two end on hundreds of nodes of a few hundred rows, each built by few threads.
  const Case cases[] = {
      {"dense depthwise", 0.0, false, 1.0f, 0, 6},
      {"missing depthwise", 0.3, false, 1.0f, 0, 6},
      {"dense lossguide", 0.0, true, 1.0f, 24, 0},
      {"missing lossguide, sampled columns", 0.3, true, 0.5f, 24, 0},
      {"dense lossguide, 255 leaves", 0.0, true, 1.0f, 255, 0},
      {"missing depthwise, depth 10", 0.3, false, 1.0f, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 40000 rows: the root is built in ten blocks and partitioned in the blocked form.
    const DMatrix dm = random_matrix(40000, 8, c.missing, 11);
    const GHistIndex gidx = bin_index(dm, 64);
    const std::vector<GradientPair> gpair = random_gpair(dm.num_row(), 12);
    TrainParam param = default_param();
    param.is_lossguide = c.lossguide;
    param.max_leaves = c.max_leaves;
    param.max_depth = c.max_depth;
    param.colsample_bynode = c.colsample_bynode;
    const HistGrown one = grow_one(param, gidx, dm, gpair, 1);
    EXPECT_GT(one.tree.num_nodes(), 20u);
    for (const uint32_t threads : {2u, 8u}) {
      const HistGrown many = grow_one(param, gidx, dm, gpair, threads);
      EXPECT_EQ(tree_bits(one.tree), tree_bits(many.tree)) << threads << " threads";
      EXPECT_EQ(one.predictions, many.predictions) << threads << " threads";
    }
  }
}

// The kernels of every level grow the baseline's tree, bit for bit: their split gains and
// partitions agree on every input a fit gives them, not only on the kernel tests' inputs.
TEST(HistGrower, SameTreeAtEveryKernelLevel) {
  const SimdLevel widest = kernel_simd_level();
  if (widest == SimdLevel::Baseline) GTEST_SKIP() << "the baseline is the only level this run has";
  struct Case {
    std::string name;
    uint32_t max_bin;
  };
  const Case cases[] = {{"eight-bit bins", 64}, {"sixteen-bit bins", 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix dm = random_matrix(40000, 8, 0.3, 11);
    const GHistIndex gidx = bin_index(dm, c.max_bin);
    const std::vector<GradientPair> gpair = random_gpair(dm.num_row(), 12);
    const TrainParam param = default_param();
    const auto grow_at = [&](SimdLevel level) {
      const ScopedSimdCap cap(level);
      return grow_one(param, gidx, dm, gpair, 4);
    };
    const HistGrown baseline = grow_at(SimdLevel::Baseline);
    EXPECT_GT(baseline.tree.num_nodes(), 20u);
    for (const SimdLevelText& t : kSimdLevelTexts) {
      if (t.level == SimdLevel::Baseline || t.level > widest) continue;
      const HistGrown other = grow_at(t.level);
      EXPECT_EQ(tree_bits(baseline.tree), tree_bits(other.tree)) << t.text;
      EXPECT_EQ(baseline.predictions, other.predictions) << t.text;
    }
  }
}

// Two callers growing at once on pools of different sizes get the trees they get alone.
TEST(HistGrower, ConcurrentCallersOnTwoPools) {
  const DMatrix dm = random_matrix(36000, 6, 0.2, 71);
  const GHistIndex gidx = bin_index(dm, 64);
  const std::vector<GradientPair> gpair = random_gpair(dm.num_row(), 72);
  TrainParam lossguide = default_param();
  lossguide.is_lossguide = true;
  lossguide.max_leaves = 16;
  const TrainParam depthwise = default_param();
  const HistGrown alone_a = grow_one(depthwise, gidx, dm, gpair, 1);
  const HistGrown alone_b = grow_one(lossguide, gidx, dm, gpair, 1);
  for (int round = 0; round < 3; ++round) {
    std::optional<HistGrown> a;
    std::optional<HistGrown> b;
    {
      std::jthread first([&] { a.emplace(grow_one(depthwise, gidx, dm, gpair, 3)); });
      std::jthread second([&] { b.emplace(grow_one(lossguide, gidx, dm, gpair, 5)); });
    }
    EXPECT_EQ(tree_bits(a->tree), tree_bits(alone_a.tree));
    EXPECT_EQ(tree_bits(b->tree), tree_bits(alone_b.tree));
  }
}

// The grower's row assignment sends every row where routing its raw values does, and each leaf
// holds the Newton step of its own rows' sums.
TEST(HistGrower, LeavesAgreeWithRoutingAndRowSums) {
  for (const double missing : {0.0, 0.3}) {
    SCOPED_TRACE(missing);
    const DMatrix dm = random_matrix(3000, 6, missing, 21);
    const GHistIndex gidx = bin_index(dm, 32);
    const std::vector<GradientPair> gpair = random_gpair(dm.num_row(), 22);
    const TrainParam param = default_param();
    HistGrower grower = HistGrower::new_multi(param, gidx, dm, 1);
    Mt19937 rng(1);
    RegTree tree = RegTree::new_multi(dm.num_col(), 1);
    grower.grow(2, rng, gpair, tree);
    ASSERT_GT(tree.num_nodes(), 1u);

    std::vector<double> grad(tree.num_nodes(), 0.0);
    std::vector<double> hess(tree.num_nodes(), 0.0);
    for (uint64_t r = 0; r < dm.num_row(); ++r) {
      const uint64_t leaf = tree.find_leaf(dm.row(r));
      grad[leaf] += gpair[r].grad;
      hess[leaf] += gpair[r].hess;
    }
    std::vector<float> predictions(dm.num_row(), 0.0f);
    grower.update_predictions(tree, predictions, 1, 0, 2.0f);
    for (uint64_t r = 0; r < dm.num_row(); ++r) {
      const uint64_t leaf = tree.find_leaf(dm.row(r));
      ASSERT_EQ(predictions[r], tree.leaf_value(leaf) * 2.0f) << "row " << r;
    }
    for (uint64_t nid = 0; nid < tree.num_nodes(); ++nid) {
      if (!tree.node(nid).is_leaf()) continue;
      const double expected = -grad[nid] / (hess[nid] + 1.0) * 0.3;
      EXPECT_NEAR(tree.leaf_value(nid), expected, 1e-5) << "leaf " << nid;
      EXPECT_NEAR(tree.stat(nid).sum_hess, hess[nid], 1e-3) << "leaf " << nid;
    }
  }
}

// Constant gradients leave nothing to split: the tree is the root leaf, weight(0, S) × eta, added
// to every row. A matrix without columns counts as storing every cell but has no feature 0 to take
// the root sums from: they come from the pairs, and the histogram builders touch no bin.
TEST(HistGrower, ConstantGradientsGiveOneLeaf) {
  struct Case {
    const char* name;
    DMatrix dm;
    float leaf;
  };
  const Case cases[] = {
      {"three columns", random_matrix(500, 3, 0.0, 31), static_cast<float>(1000.0 / 501.0) * 0.3f},
      {"no columns", *DMatrix::from_dense({}, 100, 0, std::nanf("")),
       static_cast<float>(200.0 / 101.0) * 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GHistIndex gidx = bin_index(c.dm, 16);
    const std::vector<GradientPair> gpair(c.dm.num_row(), GradientPair{-2.0f, 1.0f});
    const HistGrown g = grow_one(default_param(), gidx, c.dm, gpair, 2);
    ASSERT_EQ(g.tree.num_nodes(), 1u);
    EXPECT_EQ(g.tree.leaf_value(0), c.leaf);
    for (const float p : g.predictions) ASSERT_EQ(p, 0.5f + c.leaf);
  }
}

TEST(HistGrower, DepthAndLeafLimits) {
  const DMatrix dm = random_matrix(4000, 5, 0.0, 41);
  const GHistIndex gidx = bin_index(dm, 32);
  const std::vector<GradientPair> gpair = random_gpair(dm.num_row(), 42);
  struct Case {
    std::string name;
    int32_t max_depth;
    int32_t max_leaves;
    bool lossguide;
    uint64_t leaves;
    int32_t deepest;
  };
  const Case cases[] = {
      {"depth 1", 1, 0, false, 2, 1},
      {"depth 2", 2, 0, false, 4, 2},
      {"lossguide 4 leaves", 0, 4, true, 4, 3},
      {"depthwise 5 leaves", 6, 5, false, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainParam param = default_param();
    param.max_depth = c.max_depth;
    param.max_leaves = c.max_leaves;
    param.is_lossguide = c.lossguide;
    const HistGrown g = grow_one(param, gidx, dm, gpair, 2);
    EXPECT_EQ(count_leaves(g.tree), c.leaves);
    int32_t deepest = 0;
    for (const int32_t d : g.tree.depths()) deepest = std::max(deepest, d);
    EXPECT_LE(deepest, c.deepest);
  }
}

// A reset grower grows the same tree as a fresh one, and reuses its pooled buffers.
TEST(HistGrower, ResetBetweenTrees) {
  const DMatrix dm = random_matrix(6000, 5, 0.2, 51);
  const GHistIndex gidx = bin_index(dm, 32);
  const std::vector<GradientPair> first = random_gpair(dm.num_row(), 52);
  const std::vector<GradientPair> second = random_gpair(dm.num_row(), 53);
  TrainParam param = default_param();
  param.max_cached_hist_node = 3;
  HistGrower grower = HistGrower::new_multi(param, gidx, dm, 1);
  Mt19937 rng(7);
  RegTree a = RegTree::new_multi(dm.num_col(), 1);
  grower.grow(2, rng, first, a);
  EXPECT_LE(grower.hists().pooled(), 3u);
  grower.reset();
  EXPECT_EQ(grower.hists().pooled(), 3u);
  RegTree b = RegTree::new_multi(dm.num_col(), 1);
  grower.grow(2, rng, second, b);
  const HistGrown fresh = grow_one(param, gidx, dm, second, 1);
  EXPECT_EQ(tree_bits(b), tree_bits(fresh.tree));
}

TEST(HistGrower, MultiTargetLeavesHoldEachTargetsStep) {
  const DMatrix dm = random_matrix(3000, 4, 0.2, 61);
  const GHistIndex gidx = bin_index(dm, 32);
  constexpr uint64_t kTargets = 3;
  const std::vector<GradientPair> gpair = random_gpair(dm.num_row() * kTargets, 62);
  const TrainParam param = default_param();
  const HistGrown one = grow_one(param, gidx, dm, gpair, 1, kTargets);
  const HistGrown many = grow_one(param, gidx, dm, gpair, 8, kTargets);
  EXPECT_EQ(tree_bits(one.tree), tree_bits(many.tree));
  const RegTree& tree = one.tree;
  ASSERT_GT(tree.num_nodes(), 1u);

  std::vector<double> grad(tree.num_nodes() * kTargets, 0.0);
  std::vector<double> hess(tree.num_nodes() * kTargets, 0.0);
  for (uint64_t r = 0; r < dm.num_row(); ++r) {
    const uint64_t leaf = tree.find_leaf(dm.row(r));
    for (uint64_t t = 0; t < kTargets; ++t) {
      grad[leaf * kTargets + t] += gpair[r * kTargets + t].grad;
      hess[leaf * kTargets + t] += gpair[r * kTargets + t].hess;
      ASSERT_EQ(one.predictions[r * kTargets + t], 0.5f + tree.leaf_vector(leaf)[t]);
    }
  }
  for (uint64_t nid = 0; nid < tree.num_nodes(); ++nid) {
    if (!tree.node(nid).is_leaf()) continue;
    for (uint64_t t = 0; t < kTargets; ++t) {
      const uint64_t k = nid * kTargets + t;
      EXPECT_NEAR(tree.leaf_vector(nid)[t], -grad[k] / (hess[k] + 1.0) * 0.3, 1e-5);
    }
  }
}

// The larger child is computed in its parent's buffer: whichever child was built from rows, the
// other holds exactly the root's direct histogram minus it. Gradients set by feature 0 alone make
// the root's children pure, so they stay leaves and keep their histograms.
TEST(HistGrower, SubtractedChildIsParentMinusBuilt) {
  const DMatrix dm = random_matrix(3000, 4, 0.0, 61, 4);
  const GHistIndex gidx = bin_index(dm, 16);
  std::vector<GradientPair> gpair(dm.num_row());
  for (uint64_t r = 0; r < gpair.size(); ++r) {
    gpair[r] = {dm.values[r * dm.num_col()] < 0.5f ? -1.0f : 1.0f, 1.0f};
  }
  const TrainParam param = default_param();
  HistGrower grower = HistGrower::new_multi(param, gidx, dm, 1);
  Mt19937 rng(7);
  RegTree tree = RegTree::new_multi(dm.num_col(), 1);
  grower.grow(1, rng, gpair, tree);
  ASSERT_FALSE(tree.node(0).is_leaf());
  const uint64_t n_bins = gidx.cuts.total_bins();
  const auto direct = [&](std::span<const uint32_t> rows) {
    Histogram h(n_bins);
    build_hist_reference(h, rows, gidx, gpair);
    return h;
  };
  std::vector<uint32_t> all(dm.num_row());
  for (uint32_t r = 0; r < all.size(); ++r) all[r] = r;
  const Histogram root = direct(all);
  const auto stored = [&](uint64_t nid) {
    const std::span<const GradStats> h = grower.hists().hist(nid);
    return Histogram(h.begin(), h.end());
  };
  const auto minus = [&](const Histogram& built) {
    Histogram out(n_bins);
    for (uint64_t b = 0; b < n_bins; ++b) {
      out[b] = {root[b].sum_grad - built[b].sum_grad, root[b].sum_hess - built[b].sum_hess};
    }
    return out;
  };
  const uint64_t left = static_cast<uint64_t>(tree.node(0).left);
  const uint64_t right = static_cast<uint64_t>(tree.node(0).right);
  const Histogram l = direct(grower.partitioner().node_rows(left));
  const Histogram r = direct(grower.partitioner().node_rows(right));
  const bool left_built = stored(left) == l && stored(right) == minus(l);
  const bool right_built = stored(right) == r && stored(left) == minus(r);
  EXPECT_EQ(tree.num_nodes(), 3u);
  EXPECT_EQ(stored(left).size(), n_bins);
  EXPECT_TRUE(left_built || right_built);
}

// Growers borrowing one store grow the trees a grower with its own store grows, give every buffer
// back when they go, and later growers need no new memory.
TEST(HistGrower, GrowersShareABorrowedStore) {
  const DMatrix dm = random_matrix(5000, 6, 0.2, 71);
  const GHistIndex gidx = bin_index(dm, 32);
  const std::vector<GradientPair> gpair = random_gpair(dm.num_row(), 72);
  TrainParam param = default_param();
  param.max_cached_hist_node = 2;
  const HistGrown own = grow_one(param, gidx, dm, gpair, 2);
  HistStore store;
  uint64_t slabs = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      HistGrower grower = HistGrower::new_multi(param, gidx, dm, 1, &store);
      Mt19937 rng(7);
      RegTree tree = RegTree::new_multi(dm.num_col(), 1);
      grower.grow(2, rng, gpair, tree);
      EXPECT_EQ(tree_bits(tree), tree_bits(own.tree));
      EXPECT_GT(store.lent(), 0u);
    }
    EXPECT_EQ(store.lent(), 0u);
    if (round == 0) slabs = store.slabs();
    EXPECT_EQ(store.slabs(), slabs);
  }
}

}  // namespace
}  // namespace kestrum
