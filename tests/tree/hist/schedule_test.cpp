// The fused schedule against the plain one: whole trees grown on both, bit for bit in their
// structure, split values, leaf values, node sums and the histograms the grower keeps, over dense
// and sparse indexes, depth-wise and loss-guided growth, categorical and multi-target trees, at 1,
// 2 and 8 threads, with nodes of many 4096-row blocks and trees of hundreds of small nodes; and a
// completed node subtracted in every bin, searched feature or not.
#include "kestrum/tree/hist/schedule.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hist_fixture.h"
#include "kestrum/threading.h"
#include "kestrum/tree/hist/grower.h"
#include "kestrum/tree/hist/histogram_reference.h"

namespace kestrum {
namespace {

// Values in [0, 1) with 10% missing, but columns 0 and 1 hold category codes: 3 of them (searched
// one-hot) and 20 (searched by partition). The gradients follow the codes so that the categorical
// columns win splits.
struct Categorical {
  DMatrix dm;
  std::vector<GradientPair> gpair;
};

Categorical categorical_problem(uint64_t rows) {
  constexpr uint64_t kCols = 5;
  Mt19937 rng(91);
  std::vector<float> values(rows * kCols);
  std::vector<GradientPair> gpair(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    float* row = values.data() + r * kCols;
    for (uint64_t f = 0; f < kCols; ++f) row[f] = static_cast<float>(rng.next_f64());
    row[0] = std::floor(row[0] * 3.0f);
    row[1] = std::floor(row[1] * 20.0f);
    const float noise = static_cast<float>(rng.next_f64()) - 0.5f;
    const float code = row[1];
    gpair[r] = {(static_cast<uint32_t>(code) % 3 == 0 ? -1.0f : 1.0f) + noise + row[0] * 0.5f,
                1.0f};
    for (uint64_t f = 0; f < kCols; ++f) {
      if (rng.next_f64() < 0.1) row[f] = std::nanf("");
    }
  }
  DMatrix dm = *DMatrix::from_dense(values, rows, kCols, std::nanf(""));
  std::vector<FeatureType> types(kCols, FeatureType::Numerical);
  types[0] = FeatureType::Categorical;
  types[1] = FeatureType::Categorical;
  if (!dm.set_feature_types(types)) ADD_FAILURE() << "feature types refused";
  return {std::move(dm), std::move(gpair)};
}

// What a grown tree leaves behind, as bits.
struct GrownBits {
  std::vector<uint32_t> tree;
  std::vector<uint32_t> predictions;
  std::vector<uint64_t> sums;   // every node's sums and gain
  std::vector<uint64_t> hists;  // every node's kept histograms, target by target
  bool categorical = false;
  uint64_t leaves = 0;
  friend bool operator==(const GrownBits&, const GrownBits&) = default;
};

void push_stats(std::vector<uint64_t>& out, const GradStats& s) {
  out.push_back(std::bit_cast<uint64_t>(s.sum_grad));
  out.push_back(std::bit_cast<uint64_t>(s.sum_hess));
}

GrownBits grow_on(HistSchedule schedule, const TrainParam& param, const GHistIndex& gidx,
                  const DMatrix& dm, std::span<const GradientPair> gpair, uint32_t threads,
                  uint64_t n_targets) {
  HistGrower grower = HistGrower::new_multi(param, gidx, dm, n_targets);
  grower.set_schedule(schedule);
  Mt19937 rng(7);
  RegTree tree = RegTree::new_multi(dm.num_col(), n_targets);
  grower.grow(threads, rng, gpair, tree);
  std::vector<float> predictions(dm.num_row() * n_targets, 0.5f);
  grower.update_predictions(tree, predictions, n_targets, 0, 1.0f);
  GrownBits out;
  out.tree = tree_bits(tree);
  for (const float p : predictions) out.predictions.push_back(std::bit_cast<uint32_t>(p));
  for (const NodeSum& s : grower.node_sums()) {
    push_stats(out.sums, s.sum);
    out.sums.push_back(std::bit_cast<uint32_t>(s.gain));
  }
  for (uint64_t nid = 0; nid < tree.num_nodes(); ++nid) {
    for (uint64_t t = 0; t < n_targets; ++t) {
      const std::span<const GradStats> hist = grower.hists().hist(nid, t);
      out.hists.push_back(hist.size());
      for (const GradStats& s : hist) push_stats(out.hists, s);
    }
  }
  out.categorical = !tree.categories().empty();
  for (const Node& n : tree.nodes()) out.leaves += n.is_leaf() ? 1 : 0;
  return out;
}

TEST(GrowthSchedules, FusedGrowsThePlainTreesBitForBit) {
  const DMatrix dense = random_matrix(40000, 8, 0.0, 11);
  const DMatrix sparse = random_matrix(40000, 8, 0.3, 13);
  const Categorical categorical = categorical_problem(30000);
  const GHistIndex dense_index = bin_index(dense, 64);
  const GHistIndex sparse_index = bin_index(sparse, 64);
  const GHistIndex wide_index = bin_index(sparse, 1024);
  const GHistIndex categorical_index = bin_index(categorical.dm, 64);
  ASSERT_TRUE(dense_index.dense);
  ASSERT_FALSE(sparse_index.dense);
  ASSERT_EQ(wide_index.index.width(), BinWidth::U16);
  const std::vector<GradientPair> pairs = random_gpair(40000 * 3, 12);
  struct Case {
    std::string name;
    const DMatrix& dm;
    const GHistIndex& gidx;
    std::span<const GradientPair> gpair;
    uint64_t n_targets;
    bool lossguide;
    float colsample_bynode;
    bool categorical;
  };
  const Case cases[] = {
      {"dense depthwise", dense, dense_index, pairs, 1, false, 1.0f, false},
      {"sparse depthwise", sparse, sparse_index, pairs, 1, false, 1.0f, false},
      {"dense lossguide", dense, dense_index, pairs, 1, true, 1.0f, false},
      // Features a node does not search are subtracted all the same.
      {"sparse lossguide, sampled columns", sparse, sparse_index, pairs, 1, true, 0.5f, false},
      {"dense depthwise, sampled columns", dense, dense_index, pairs, 1, false, 0.5f, false},
      {"sixteen-bit bins", sparse, wide_index, pairs, 1, false, 1.0f, false},
      {"categorical", categorical.dm, categorical_index, categorical.gpair, 1, false, 1.0f, true},
      {"multi-target dense", dense, dense_index, pairs, 3, false, 1.0f, false},
      {"multi-target sparse lossguide", sparse, sparse_index, pairs, 3, true, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainParam param = default_param();
    param.is_lossguide = c.lossguide;
    param.max_leaves = c.lossguide ? 24 : 0;
    param.max_depth = c.lossguide ? 0 : 6;
    param.colsample_bynode = c.colsample_bynode;
    for (const uint32_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      const GrownBits plain =
          grow_on(HistSchedule::Plain, param, c.gidx, c.dm, c.gpair, threads, c.n_targets);
      const GrownBits fused =
          grow_on(HistSchedule::Fused, param, c.gidx, c.dm, c.gpair, threads, c.n_targets);
      EXPECT_GT(plain.tree.size(), 8u * 20u);
      EXPECT_EQ(plain.categorical, c.categorical);
      EXPECT_FALSE(plain.hists.empty());
      EXPECT_EQ(plain.tree, fused.tree);
      EXPECT_EQ(plain.predictions, fused.predictions);
      EXPECT_EQ(plain.sums, fused.sums);
      EXPECT_EQ(plain.hists, fused.hists);
    }
  }
}

// Trees that end on hundreds of small nodes, which the fused schedule cuts into feature groups and
// partitions in chunks to keep the threads busy: every tree, at every thread count and on either
// schedule, is the plain one-thread tree.
TEST(GrowthSchedules, ManySmallNodesGrowThePlainTreesBitForBit) {
  struct Case {
    std::string name;
    uint64_t rows;
    double missing;
    bool lossguide;
    uint32_t max_depth;
    uint64_t min_leaves;
  };
  const Case cases[] = {
      // Late nodes hold a few hundred rows; early ones are partitioned in 4096-row chunks.
      {"255 leaves, dense", 60000, 0.0, true, 0, 255},
      {"255 leaves, missing", 60000, 0.3, true, 0, 255},
      {"depth 10, dense", 60000, 0.0, false, 10, 500},
      {"depth 10, missing", 60000, 0.3, false, 10, 500},
      // Every node holds fewer rows than one 4096-row chunk.
      {"255 leaves, every node small", 3000, 0.0, true, 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix dm = random_matrix(c.rows, 12, c.missing, 21);
    const GHistIndex gidx = bin_index(dm, 64);
    const std::vector<GradientPair> gpair = random_gpair(c.rows, 22);
    TrainParam param = default_param();
    param.is_lossguide = c.lossguide;
    param.max_leaves = c.lossguide ? 255 : 0;
    param.max_depth = c.max_depth;
    const GrownBits reference = grow_on(HistSchedule::Plain, param, gidx, dm, gpair, 1, 1);
    EXPECT_GE(reference.leaves, c.min_leaves);
    for (const uint32_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      EXPECT_TRUE(reference == grow_on(HistSchedule::Plain, param, gidx, dm, gpair, threads, 1));
      EXPECT_TRUE(reference == grow_on(HistSchedule::Fused, param, gidx, dm, gpair, threads, 1));
    }
  }
}

// The root's split into 1 and 2 leaves node 2's histogram to be the root's minus node 1's. Both
// children search feature 1 alone, yet every bin of node 2 must end up its own rows' sums; pairs
// in multiples of 1/8 keep every sum exact, so the difference equals a direct build.
TEST(GrowthSchedules, CompletedNodeIsSubtractedInEveryBin) {
  const DMatrix dm = random_matrix(20000, 4, 0.2, 17);
  const GHistIndex gidx = bin_index(dm, 64);
  std::vector<GradientPair> gpair = random_gpair(dm.num_row(), 18);
  for (GradientPair& p : gpair) {
    p.grad = std::round(p.grad * 8.0f) / 8.0f;
    p.hess = std::round(p.hess * 8.0f) / 8.0f;
  }
  const uint64_t n_bins = gidx.cuts.total_bins();
  const TrainParam param = default_param();
  const SplitEvaluator evaluator({}, dm.num_col());
  const InteractionConstraints constraints(std::nullopt, dm.num_col());
  Partitioner partitioner(dm.num_row());
  SplitTask task;
  task.left = 1;
  task.right = 2;
  task.fid = 2;
  task.split_bin = 20;
  pool(1).install([&] { partitioner.split_all(std::span(&task, 1), gidx); });
  std::vector<NodeSum> node_sums(3);
  std::vector<Histogram> direct(3, Histogram(n_bins));
  for (const uint64_t nid : {1, 2}) {
    const std::span<const uint32_t> rows = partitioner.node_rows(nid);
    build_hist_reference(direct[nid], rows, gidx, gpair);
    GradStats s;
    for (const uint32_t r : rows) s.add(gpair[r]);
    node_sums[nid] = {s, node_gain(param, s, unclamped_weight(param, s))};
  }
  const std::span<const GradientPair> target_pairs[] = {gpair};
  const uint64_t built[] = {1};
  const uint64_t searched[] = {1, 2};
  const uint64_t completed[] = {1};
  const FeatureList only_1 = std::make_shared<const std::vector<uint32_t>>(1, 1u);
  const FeatureList features[] = {only_1, only_1};

  // The search on the directly built histograms.
  HistCollection reference(n_bins, 1, 0);
  for (const uint64_t nid : {1, 2}) {
    reference.allocate(nid);
    std::ranges::copy(direct[nid], reference.hist(nid).begin());
  }
  const SplitInputs reference_in{param,     evaluator, constraints, gidx.cuts,
                                 reference, node_sums, {}};
  const SplitResult expected[] = {evaluate_split(reference_in, 1, 1),
                                  evaluate_split(reference_in, 2, 1)};
  const Partitioner whole(dm.num_row());

  struct Outcome {
    Histogram completed;
    std::vector<SplitResult> results;
  };
  const auto run = [&](HistSchedule schedule, size_t threads) {
    HistCollection hists(n_bins, 1, 8);
    HistBuilder builder;
    SplitSearch search;
    FusedSchedule fused;
    const SplitInputs in{param, evaluator, constraints, gidx.cuts, hists, node_sums, {}};
    Outcome out;
    pool(threads).install([&] {
      const uint64_t root[] = {0};
      hists.allocate(0);
      builder.build(hists, root, 0, whole, gidx, gpair, false);
      hists.hand_over(0, 2);
      hists.allocate(1);
      const HistDifference differences[] = {{hists.hist(2), hists.hist(2), hists.hist(1)}};
      const GrowthStep step{.hists = hists,
                            .partitioner = partitioner,
                            .gidx = gidx,
                            .lossguide = false,
                            .target_pairs = target_pairs,
                            .built = built,
                            .differences = differences,
                            .completed = completed,
                            .search = in,
                            .searched = searched,
                            .features = features};
      const std::span<const SplitResult> results = schedule == HistSchedule::Plain
                                                       ? run_plain(builder, search, step)
                                                       : fused.run(builder, search, step);
      out.results.assign(results.begin(), results.end());
    });
    out.completed.assign(hists.hist(2).begin(), hists.hist(2).end());
    return out;
  };
  for (const size_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    for (const HistSchedule schedule : {HistSchedule::Plain, HistSchedule::Fused}) {
      const Outcome got = run(schedule, threads);
      EXPECT_TRUE(std::ranges::equal(got.completed, direct[2]))
          << (schedule == HistSchedule::Plain ? "plain" : "fused");
      ASSERT_EQ(got.results.size(), 2u);
      for (uint64_t i = 0; i < 2; ++i) {
        const SplitEntry& a = got.results[i].split;
        const SplitEntry& b = expected[i].split;
        EXPECT_EQ(a.split_index(), 1u);
        EXPECT_GT(a.loss_chg, 0.0f);
        EXPECT_EQ(std::bit_cast<uint32_t>(a.loss_chg), std::bit_cast<uint32_t>(b.loss_chg));
        EXPECT_EQ(a.sindex, b.sindex);
        EXPECT_EQ(std::bit_cast<uint32_t>(a.split_value), std::bit_cast<uint32_t>(b.split_value));
        EXPECT_EQ(a.left_sum, b.left_sum);
        EXPECT_EQ(a.right_sum, b.right_sum);
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
