// Histogram building against the plain row loop: dense and sparse indexes, 8- and 16-bit bins,
// row subsets, several blocks, feature groups and reused buffers, bit for bit at any thread
// count; the block and cap rules; subtraction; and the buffer pool.
#include "kestrum/tree/hist/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "hist_fixture.h"
#include "kestrum/rng.h"
#include "kestrum/threading.h"
#include "kestrum/tree/hist/histogram_reference.h"
#include "kestrum/tree/hist/schedule.h"
#include "kestrum/tree/hist/subtraction.h"

namespace kestrum {
namespace {

// The node's histogram as the blocks define it: block j sums the 4096-row chunks j, j + B, ...
// with the plain loop, and the blocks are added in order.
Histogram expected_hist(std::span<const uint32_t> rows, const GHistIndex& gidx,
                        std::span<const GradientPair> gpair, uint64_t blocks) {
  const uint64_t n_bins = gidx.cuts.total_bins();
  std::vector<Histogram> block(blocks, Histogram(n_bins));
  for (uint64_t c = 0; c * 4096 < rows.size(); ++c) {
    const uint64_t begin = c * 4096;
    build_hist_reference(block[c % blocks],
                         rows.subspan(begin, std::min<uint64_t>(4096, rows.size() - begin)), gidx,
                         gpair);
  }
  Histogram out = block[0];
  for (uint64_t j = 1; j < blocks; ++j) {
    for (uint64_t b = 0; b < n_bins; ++b) out[b] += block[j][b];
  }
  return out;
}

void fill_garbage(std::span<GradStats> hist) {
  for (GradStats& s : hist) s = {std::numeric_limits<double>::quiet_NaN(), 1e300};
}

TEST(HistBuilder, MatchesReferenceLoop) {
  struct Case {
    std::string name;
    uint64_t rows;
    uint64_t cols;
    double missing;
    uint32_t max_bin;
    BinWidth width;
    bool dense;
    bool children;  // build both children of a root split instead of the root
    bool lossguide;
    uint64_t blocks;  // of the first node built
  };
  const Case cases[] = {
      {"dense 8-bit, one block", 3000, 6, 0.0, 64, BinWidth::U8, true, false, false, 1},
      {"dense 8-bit, several blocks", 30000, 6, 0.0, 64, BinWidth::U8, true, false, false, 8},
      {"dense 16-bit bins", 20000, 3, 0.0, 400, BinWidth::U16, true, false, false, 5},
      // More than 2048 bins: blocks are combined in several bin chunks.
      {"dense, several bin chunks", 20000, 12, 0.0, 256, BinWidth::U8, true, true, false, 2},
      {"sparse 16-bit, two children", 40000, 6, 0.3, 64, BinWidth::U16, false, true, false, 3},
      {"sparse 8-bit, empty rows", 20000, 2, 0.8, 64, BinWidth::U8, false, false, false, 5},
      // At 8 threads, 8 blocks are too few: the later ones are filled in two or three feature
      // groups, whose bins straddle both of the first two bin chunks.
      {"dense, blocks in feature groups", 30000, 24, 0.0, 200, BinWidth::U8, true, false, false, 8},
      {"feature groups, one block", 4000, 12, 0.0, 32, BinWidth::U8, true, false, true, 1},
      {"feature groups, children", 30000, 12, 0.0, 32, BinWidth::U8, true, true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix dm = random_matrix(c.rows, c.cols, c.missing, 3);
    const GHistIndex gidx = bin_index(dm, c.max_bin);
    ASSERT_EQ(gidx.index.width(), c.width);
    ASSERT_EQ(gidx.dense, c.dense);
    const uint64_t n_bins = gidx.cuts.total_bins();
    const std::vector<GradientPair> gpair = random_gpair(c.rows, 4);

    Partitioner partitioner(c.rows);
    std::vector<uint64_t> nodes = {0};
    if (c.children) {
      SplitTask task;
      task.left = 1;
      task.right = 2;
      task.split_bin = gidx.cuts.feature_bins(0) / 3;
      pool(1).install([&] { partitioner.split_all(std::span(&task, 1), gidx); });
      nodes = {1, 2};
    }
    ASSERT_EQ(hist_blocks(partitioner.node_rows(nodes[0]).size(), n_bins), c.blocks);
    std::vector<Histogram> expected;
    for (const uint64_t nid : nodes) {
      const std::span<const uint32_t> rows = partitioner.node_rows(nid);
      expected.push_back(expected_hist(rows, gidx, gpair, hist_blocks(rows.size(), n_bins)));
    }

    for (const size_t threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      HistCollection hists(n_bins, 1, 4);
      for (const uint64_t nid : nodes) {
        hists.allocate(nid);
        fill_garbage(hists.hist(nid));
      }
      // Readers copy each (node, feature)'s bins once they are said to be final; the thread
      // that makes bins final copies them as it reports them.
      HistBuilder builder;
      FusedBuild fused;
      struct Copier final : BinReaders {
        Copier(const FusedBuild& fused, const HistCollection& hists, const GHistIndex& gidx,
               std::span<const uint64_t> nodes, uint64_t n_bins)
            : fused(fused),
              hists(hists),
              gidx(gidx),
              nodes(nodes),
              waited(nodes.size(), Histogram(n_bins)),
              reported(nodes.size(), Histogram(n_bins)) {}
        const FusedBuild& fused;
        const HistCollection& hists;
        const GHistIndex& gidx;
        std::span<const uint64_t> nodes;
        std::vector<Histogram> waited;
        std::vector<Histogram> reported;
        void copy(uint64_t node, IndexRange bins, Histogram& to) const {
          const std::span<const GradStats> hist = hists.hist(nodes[node]);
          std::copy(hist.begin() + bins.begin, hist.begin() + bins.end, to.begin() + bins.begin);
        }
        size_t pieces_before() const override { return 0; }
        void run_before(size_t) override {}
        size_t pieces_after() const override {
          return nodes.size() * (gidx.cuts.cut_ptrs.size() - 1);
        }
        void run_after(size_t k) override {
          const uint64_t n_features = gidx.cuts.cut_ptrs.size() - 1;
          const uint64_t f = k % n_features;
          const IndexRange bins{gidx.cuts.cut_ptrs[f], gidx.cuts.cut_ptrs[f + 1]};
          fused.wait_bins(k / n_features, bins);
          copy(k / n_features, bins, waited[k / n_features]);
        }
        void bins_final(uint64_t node, IndexRange bins) override {
          copy(node, bins, reported[node]);
        }
      };
      Copier copier(fused, hists, gidx, nodes, n_bins);
      pool(threads).install([&] {
        builder.plan(hists, nodes, 0, partitioner, gidx, gpair, c.lossguide);
        fused.run(builder, &copier);
      });
      for (uint64_t i = 0; i < nodes.size(); ++i) {
        EXPECT_TRUE(std::ranges::equal(copier.waited[i], expected[i]))
            << "waited, node " << nodes[i];
        EXPECT_TRUE(std::ranges::equal(copier.reported[i], expected[i]))
            << "reported, node " << nodes[i];
      }
      for (uint64_t i = 0; i < nodes.size(); ++i) {
        EXPECT_TRUE(std::ranges::equal(hists.hist(nodes[i]), expected[i])) << "node " << nodes[i];
      }
      // The same builder on its own: every unit, then every addition.
      for (const uint64_t nid : nodes) fill_garbage(hists.hist(nid));
      pool(threads).install(
          [&] { builder.build(hists, nodes, 0, partitioner, gidx, gpair, c.lossguide); });
      for (uint64_t i = 0; i < nodes.size(); ++i) {
        EXPECT_TRUE(std::ranges::equal(hists.hist(nodes[i]), expected[i]))
            << "plain, node " << nodes[i];
      }
    }
  }
}

// A builder keeps its block buffers between batches, holding the last batch's sums, and buffers it
// adds later may come from the store holding an earlier user's values: every block must start
// from zero.
TEST(HistBuilder, ReusedBuilderStartsEveryBlockFromZero) {
  const DMatrix dm = random_matrix(30000, 6, 0.0, 31);
  const GHistIndex gidx = bin_index(dm, 64);
  const uint64_t n_bins = gidx.cuts.total_bins();
  const std::vector<GradientPair> gpair = random_gpair(dm.num_row(), 32);
  Partitioner partitioner(dm.num_row());
  SplitTask task;
  task.left = 1;
  task.right = 2;
  task.split_bin = gidx.cuts.feature_bins(0) / 3;
  pool(1).install([&] { partitioner.split_all(std::span(&task, 1), gidx); });
  const auto expected = [&](uint64_t nid) {
    const std::span<const uint32_t> rows = partitioner.node_rows(nid);
    return expected_hist(rows, gidx, gpair, hist_blocks(rows.size(), n_bins));
  };
  ASSERT_LT(hist_blocks(partitioner.node_rows(1).size(), n_bins),
            hist_blocks(partitioner.node_rows(2).size(), n_bins));

  // max_cached 0: a released buffer goes straight back to the store, garbage and all.
  HistCollection hists(n_bins, 1, 0);
  HistBuilder builder;
  const auto build = [&](std::vector<uint64_t> nodes) {
    for (const uint64_t nid : nodes) {
      hists.allocate(nid);
      fill_garbage(hists.hist(nid));
    }
    pool(4).install([&] { builder.build(hists, nodes, 0, partitioner, gidx, gpair, false); });
    for (const uint64_t nid : nodes) {
      EXPECT_TRUE(std::ranges::equal(hists.hist(nid), expected(nid))) << "node " << nid;
    }
  };
  build({1});
  hists.allocate(2);
  hists.allocate(9);
  fill_garbage(hists.hist(9));
  hists.release(9);
  // Node 2 has more blocks than node 1: its extra ones are the garbage buffer and a new one.
  build({2});
  build({1, 2});
  build({1});
}

// Pairs whose magnitudes span 2^-40 .. 2^40, so that a sum of a few of them in f64 rounds and
// the order of the additions shows in the result.
std::vector<GradientPair> order_sensitive_gpair(uint64_t n, uint32_t seed) {
  Mt19937 rng(seed);
  std::vector<GradientPair> out(n);
  for (GradientPair& p : out) {
    const int exponent = static_cast<int>(rng.next_f64() * 80.0) - 40;
    p.grad = static_cast<float>(std::ldexp(rng.next_f64() * 2.0 - 1.0, exponent));
    p.hess = static_cast<float>(std::ldexp(rng.next_f64() + 0.5, -exponent));
  }
  return out;
}

// The dense kernel adds several rows per step; row counts that leave a partial step, and so few
// bins that rows of one step keep landing in the same bin, must still sum in row order.
TEST(HistBuilder, DenseRowStepsKeepRowOrder) {
  const DMatrix dm = random_matrix(40, 5, 0.0, 21);
  const GHistIndex gidx = bin_index(dm, 3);
  ASSERT_TRUE(gidx.dense);
  const std::vector<GradientPair> gpair = order_sensitive_gpair(dm.num_row(), 22);
  for (const uint64_t n : {1, 2, 3, 4, 5, 7, 9, 13, 40}) {
    SCOPED_TRACE(n);
    // Every third row, so the rows are not consecutive.
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; rows.size() < n; r = (r + 3) % 40) rows.push_back(r);
    Histogram expected(gidx.cuts.total_bins());
    build_hist_reference(expected, rows, gidx, gpair);
    Histogram got(gidx.cuts.total_bins());
    build_hist(got, rows, gidx, gpair);
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(GradStats)), 0);
  }
}

TEST(HistBuilder, FeatureGroupsEqualThePlainLoop) {
  const DMatrix dm = random_matrix(9000, 7, 0.0, 13);
  const GHistIndex gidx = bin_index(dm, 32);
  const std::vector<GradientPair> gpair = random_gpair(dm.num_row(), 14);
  const Partitioner partitioner(dm.num_row());
  for (const uint64_t blocks : {1, 2}) {
    for (const uint64_t block : {0, 1}) {
      if (block >= blocks) continue;
      Histogram groups(gidx.cuts.total_bins());
      pool(4).install([&] {
        build_dense_feature_groups(groups, partitioner.rows(), gidx, gpair, block, blocks, 3);
      });
      Histogram plain(gidx.cuts.total_bins());
      for (uint64_t c = block; c * 4096 < dm.num_row(); c += blocks) {
        const uint64_t begin = c * 4096;
        build_hist(plain, partitioner.rows().subspan(begin, std::min<uint64_t>(4096, 9000 - begin)),
                   gidx, gpair);
      }
      EXPECT_EQ(groups, plain) << blocks << " blocks, block " << block;
    }
  }
}

TEST(HistBlocks, BlockAndCapRules) {
  struct Case {
    uint64_t rows;
    uint64_t n_bins;
    uint64_t blocks;
  };
  const Case cases[] = {
      {0, 10240, 1},        {4096, 10240, 1},     {4097, 10240, 2},    {100000, 10240, 16},
      {100000, 2000000, 1}, {100000, 600000, 1},  {100000, 500000, 2}, {8193, 10240, 3},
      {100000, 0, 16},      {1000000, 10240, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hist_blocks(c.rows, c.n_bins), c.blocks) << c.rows << " rows, " << c.n_bins;
  }
}

// Pairs in multiples of 1/8 keep every sum exact, so parent minus one child must equal the
// other child built directly, bit for bit.
TEST(HistSubtraction, EqualsDirectBuild) {
  // 10 features of up to 256 bins: several 2048-bin chunks.
  const DMatrix dm = random_matrix(20000, 10, 0.2, 17);
  const GHistIndex gidx = bin_index(dm, 256);
  ASSERT_GT(gidx.cuts.total_bins(), 2048u);
  std::vector<GradientPair> gpair = random_gpair(dm.num_row(), 18);
  for (GradientPair& p : gpair) {
    p.grad = std::round(p.grad * 8.0f) / 8.0f;
    p.hess = std::round(p.hess * 8.0f) / 8.0f;
  }
  Partitioner partitioner(dm.num_row());
  HistCollection hists(gidx.cuts.total_bins(), 1, 8);
  HistBuilder builder;
  SplitTask task;
  task.left = 1;
  task.right = 2;
  task.fid = 2;
  task.split_bin = 9;
  task.default_left = true;
  pool(4).install([&] {
    const uint64_t root[] = {0};
    hists.allocate(0);
    builder.build(hists, root, 0, partitioner, gidx, gpair, false);
    partitioner.split_all(std::span(&task, 1), gidx);
    const uint64_t children[] = {1, 2};
    hists.allocate(1);
    hists.allocate(2);
    builder.build(hists, children, 0, partitioner, gidx, gpair, false);
  });
  Histogram derived(gidx.cuts.total_bins());
  const HistDifference d[] = {{derived, hists.hist(0), hists.hist(1)}};
  pool(4).install([&] { subtract_hists(d); });
  EXPECT_TRUE(std::ranges::equal(derived, hists.hist(2)));
}

TEST(HistCollection, PoolIsBoundedAndReused) {
  HistCollection hists(5, 2, 1);
  hists.allocate(0);
  hists.allocate(1);
  EXPECT_EQ(hists.hist(1, 1).size(), 5u);
  EXPECT_TRUE(hists.hist(2).empty());
  const GradStats* pooled = hists.hist(0, 0).data();
  hists.release(0);  // target 0's buffer is pooled, target 1's freed
  EXPECT_EQ(hists.pooled(), 1u);
  EXPECT_TRUE(hists.hist(0).empty());
  hists.release(1);
  EXPECT_EQ(hists.pooled(), 1u);
  hists.allocate(3);
  EXPECT_EQ(hists.pooled(), 0u);
  EXPECT_EQ(hists.hist(3, 0).data(), pooled);
  EXPECT_EQ(hists.hist(3, 1).size(), 5u);

  HistCollection reuse(5, 1, 1);
  reuse.allocate(0);
  reuse.hist(0)[3] = {7, 8};
  const GradStats* buffer = reuse.hist(0).data();
  reuse.release_all();
  EXPECT_TRUE(reuse.hist(0).empty());
  reuse.allocate(4);
  // The pooled buffer comes back with its old contents; builders overwrite it.
  EXPECT_EQ(reuse.hist(4).data(), buffer);
  EXPECT_EQ(reuse.hist(4)[3], (GradStats{7, 8}));
}

// Every buffer the collection takes goes back to the store it borrows: freed ones when the pool is
// full, pooled and slotted ones when the collection goes.
TEST(HistCollection, BuffersGoBackToABorrowedStore) {
  HistStore store;
  {
    HistCollection hists(5, 1, 1, &store);
    for (uint64_t nid = 0; nid < 3; ++nid) hists.allocate(nid);
    EXPECT_EQ(store.lent(), 3u);
    hists.release(0);  // pooled
    hists.release(1);  // freed: back to the store
    EXPECT_EQ(store.lent(), 2u);
    hists.allocate(4);  // the pooled one
    hists.allocate(5);  // the freed one, from the store
    EXPECT_EQ(store.lent(), 3u);
  }
  EXPECT_EQ(store.lent(), 0u);
  EXPECT_EQ(store.slabs(), 1u);
}

TEST(HistCollection, HandOverMovesTheBuffersAndReleasesTheTargets) {
  HistCollection hists(4, 2, 8);
  hists.allocate(1);
  hists.allocate(6);
  hists.hist(1, 1)[2] = {3, 4};
  const GradStats* from0 = hists.hist(1, 0).data();
  const GradStats* from1 = hists.hist(1, 1).data();
  hists.hand_over(1, 6);
  EXPECT_TRUE(hists.hist(1, 0).empty());
  EXPECT_TRUE(hists.hist(1, 1).empty());
  EXPECT_EQ(hists.hist(6, 0).data(), from0);
  EXPECT_EQ(hists.hist(6, 1).data(), from1);
  EXPECT_EQ(hists.hist(6, 1)[2], (GradStats{3, 4}));
  EXPECT_EQ(hists.pooled(), 2u);  // node 6's own buffers
  // A node beyond every slot can receive too.
  hists.hand_over(6, 9);
  EXPECT_EQ(hists.hist(9, 0).data(), from0);
}

TEST(HistStore, LendsDistinctBuffersAndReusesReturnedOnes) {
  HistStore store;
  // Two 32 MiB buffers fill a slab, so a third needs a second slab; the pages are never touched.
  const uint64_t big = uint64_t{1} << 21;
  const std::span<GradStats> a = store.take(big);
  const std::span<GradStats> b = store.take(big);
  const std::span<GradStats> c = store.take(big);
  EXPECT_EQ(store.slabs(), 2u);
  EXPECT_EQ(a.size(), big);
  EXPECT_TRUE(a.data() + big <= b.data() || b.data() + big <= a.data());
  EXPECT_NE(c.data(), a.data());
  EXPECT_NE(c.data(), b.data());
  store.give(b);
  EXPECT_EQ(store.take(big).data(), b.data());
  EXPECT_EQ(store.lent(), 3u);
  for (const auto buffer : {a, b, c}) store.give(buffer);
  // Another size once everything is back starts afresh.
  const std::span<GradStats> small = store.take(8);
  EXPECT_EQ(small.size(), 8u);
  EXPECT_EQ(store.slabs(), 1u);
  store.give(small);
  EXPECT_EQ(store.lent(), 0u);

  // Without slabs every new buffer is its own allocation.
  HistStore single(0);
  const std::span<GradStats> x = single.take(8);
  const std::span<GradStats> y = single.take(8);
  EXPECT_EQ(single.slabs(), 2u);
  single.give(x);
  EXPECT_EQ(single.take(8).data(), x.data());
  EXPECT_EQ(single.slabs(), 2u);
  single.give(x);
  single.give(y);
}

}  // namespace
}  // namespace kestrum
