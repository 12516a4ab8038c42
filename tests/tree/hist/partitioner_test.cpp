// The row partitioner: children's rows are the parent's rows in parent order, split by the rule
// applied to bins taken from the raw values, in the sequential and the blocked form, for dense,
// sparse and categorical columns, for batches whose nodes are out of row order or sit on the edges
// of the chunk size, and for nodes split ahead of their batch, at several thread counts and at
// every kernel level.
#include "kestrum/tree/hist/partitioner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/simd_levels.h"
#include "hist_fixture.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// The side of a row computed from its raw value.
bool expected_left(const DMatrix& dm, const HistogramCuts& cuts, uint32_t row,
                   const SplitTask& task) {
  const RowView r = dm.row(row);
  for (size_t k = 0; k < r.size(); ++k) {
    if (r.col_idx[k] != task.fid) continue;
    const uint32_t bin = local_bin(cuts, task.fid, r.values[k]);
    if (task.cat_bits.empty()) return static_cast<int64_t>(bin) <= task.split_bin;
    if (bin / 32 >= task.cat_bits.size()) return true;
    return ((task.cat_bits[bin / 32] >> (bin % 32)) & 1u) == 0;
  }
  return task.default_left;
}

void expect_split(const Partitioner& p, const std::vector<uint32_t>& parent, const SplitTask& task,
                  const DMatrix& dm, const HistogramCuts& cuts) {
  std::vector<uint32_t> left;
  std::vector<uint32_t> right;
  for (const uint32_t row : parent) {
    (expected_left(dm, cuts, row, task) ? left : right).push_back(row);
  }
  const std::span<const uint32_t> got_left = p.node_rows(task.left);
  const std::span<const uint32_t> got_right = p.node_rows(task.right);
  EXPECT_EQ(std::vector<uint32_t>(got_left.begin(), got_left.end()), left);
  EXPECT_EQ(std::vector<uint32_t>(got_right.begin(), got_right.end()), right);
  EXPECT_FALSE(p.range(task.nid).has_value());
}

SplitTask numeric_task(uint64_t nid, uint64_t left, uint32_t fid, int64_t split_bin,
                       bool default_left) {
  SplitTask t;
  t.nid = nid;
  t.left = left;
  t.right = left + 1;
  t.fid = fid;
  t.split_bin = split_bin;
  t.default_left = default_left;
  return t;
}

class PartitionerKernel : public fixtures::AtSimdLevel {};

TEST_P(PartitionerKernel, ChildrenKeepParentOrder) {
  struct Case {
    std::string name;
    uint64_t rows;
    double missing;
    int64_t split_bin;
    bool default_left;
    std::vector<uint32_t> cat_bits;
    uint32_t max_bin = 16;
    uint32_t levels = 40;  // distinct values per column; 0 for continuous ones
  };
  const Case cases[] = {
      {"sequential dense", 32767, 0.0, 7, false, {}},
      {"blocked dense", 32768, 0.0, 7, false, {}},
      {"blocked missing, default left", 40000, 0.3, 3, true, {}},
      {"sequential sparse column", 20000, 0.9, 5, true, {}},
      {"blocked sparse column", 40000, 0.9, 5, false, {}},
      {"all present rows right", 33000, 0.3, -1, true, {}},
      {"all rows left", 33000, 0.0, 1000, false, {}},
      {"categorical bits", 40000, 0.3, -1, false, {0b1010'0110, 0b1}},
      {"categorical beyond the words", 40000, 0.0, -1, true, {0b1}},
      {"categorical, missing, default left", 40000, 0.3, -1, true, {0b0110'1001, 0b10}},
      {"categorical, sparse column", 40000, 0.9, -1, true, {0b1010'0110, 0b1}},
      {"sixteen-bit bins, missing, default left", 40000, 0.3, 400, true, {}, 1024, 0},
      {"sixteen-bit bins, every cell stored", 20000, 0.0, 700, false, {}, 1024, 0},
      // A missing cell's marker is the largest bin count, inside the range of split bins: only
      // the marker test keeps such a cell from going left by its bin.
      {"sequential missing, default right", 30001, 0.3, 6, false, {}},
      {"missing, default right, split above every bin", 40000, 0.3, 1000, false, {}},
      {"sixteen-bit bins, missing, default right", 30001, 0.3, 300, false, {}, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DMatrix dm = random_matrix(c.rows, 3, c.missing, 5, c.levels);
    if (!c.cat_bits.empty()) {
      for (float& v : dm.values) v = std::floor(v * 40.0f);
      const FeatureType types[] = {FeatureType::Categorical, FeatureType::Numerical,
                                   FeatureType::Numerical};
      ASSERT_TRUE(dm.set_feature_types(types).has_value());
    }
    const GHistIndex gidx = bin_index(dm, c.max_bin, 0.2);
    ASSERT_EQ(gidx.columns.bins.width_bytes(), c.max_bin > 256 ? 2u : 1u);
    // Columns with fewer than a fifth of their cells stored are kept sparse.
    ASSERT_EQ(gidx.columns.dense_column(0).has_value(), c.missing < 0.8);
    SplitTask task = numeric_task(0, 1, 0, c.split_bin, c.default_left);
    task.cat_bits = c.cat_bits;
    Partitioner p(c.rows);
    std::vector<uint32_t> parent(p.rows().begin(), p.rows().end());
    for (const size_t threads : {1, 4}) {
      p.reset();
      pool(threads).install([&] { p.split_all(std::span(&task, 1), gidx); });
      expect_split(p, parent, task, dm, gidx.cuts);
      EXPECT_EQ(p.range(1)->begin, 0u);
      EXPECT_EQ(p.range(2)->end, c.rows);
    }
  }
}

// A second batch splits node 2 (the upper rows) before node 1: each keeps its own boundaries and
// the rows inside are rearranged as before.
TEST_P(PartitionerKernel, BatchOutOfRowOrder) {
  const DMatrix dm = random_matrix(50000, 3, 0.2, 9);
  const GHistIndex gidx = bin_index(dm, 16);
  Partitioner p(dm.num_row());
  const SplitTask root = numeric_task(0, 1, 0, 9, false);
  pool(4).install([&] { p.split_all(std::span(&root, 1), gidx); });
  const RowRange r1 = *p.range(1);
  const RowRange r2 = *p.range(2);
  const std::vector<uint32_t> rows1(p.node_rows(1).begin(), p.node_rows(1).end());
  const std::vector<uint32_t> rows2(p.node_rows(2).begin(), p.node_rows(2).end());
  const SplitTask batch[] = {numeric_task(2, 3, 1, 4, true), numeric_task(1, 5, 2, 12, false)};
  pool(4).install([&] { p.split_all(batch, gidx); });
  EXPECT_EQ(*p.range(3), (RowRange{r2.begin, p.range(3)->end}));
  EXPECT_EQ(p.range(4)->end, r2.end);
  EXPECT_EQ(p.range(5)->begin, r1.begin);
  EXPECT_EQ(p.range(6)->end, r1.end);
  expect_split(p, rows2, batch[0], dm, gidx.cuts);
  expect_split(p, rows1, batch[1], dm, gidx.cuts);
}

// A leaf split ahead, in the loop of a batch and alone, of a few rows and of a blocked size: while
// it waits it keeps its range, the batch that splits it gives its children the rows a direct split
// gives, and a leaf that stays one gets its rows back in their ascending order.
TEST_P(PartitionerKernel, SplitAheadMatchesADirectSplit) {
  const DMatrix dm = random_matrix(50000, 3, 0.2, 23);
  const GHistIndex gidx = bin_index(dm, 16);
  const SplitTask root = numeric_task(0, 1, 0, 3, false);
  for (const size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Partitioner direct(dm.num_row());
    Partitioner ahead(dm.num_row());
    pool(threads).install([&] {
      direct.split_all(std::span(&root, 1), gidx);
      ahead.split_all(std::span(&root, 1), gidx);
    });
    // Node 1 holds about a quarter of the rows, node 2 the rest: both above the blocked form's
    // threshold of a batch of one node.
    const std::vector<uint32_t> rows1(direct.node_rows(1).begin(), direct.node_rows(1).end());
    const RowRange range1 = *direct.range(1);
    const SplitTask split1 = numeric_task(1, 3, 1, 7, true);
    const SplitTask split2 = numeric_task(2, 5, 2, 9, false);
    pool(threads).install([&] {
      direct.split_all(std::span(&split2, 1), gidx);
      direct.split_all(std::span(&split1, 1), gidx);
      ahead.split_all(std::span(&split2, 1), gidx, &split1);
    });
    EXPECT_TRUE(ahead.split_ahead(1));
    EXPECT_EQ(ahead.range(1), range1);
    const SplitTask split3 = numeric_task(3, 7, 2, 4, true);
    pool(threads).install([&] { ahead.split_all(std::span(&split1, 1), gidx); });
    EXPECT_FALSE(ahead.split_ahead(1));
    expect_split(ahead, rows1, split1, dm, gidx.cuts);
    pool(threads).install([&] { ahead.split_all({}, gidx, &split3); });
    EXPECT_TRUE(ahead.split_ahead(3));
    for (const uint64_t nid : {3, 4, 5, 6}) {
      EXPECT_EQ(ahead.range(nid), direct.range(nid)) << nid;
    }
    ahead.undo_ahead();
    EXPECT_FALSE(ahead.split_ahead(3));
    EXPECT_TRUE(std::ranges::equal(ahead.rows(), direct.rows()));
  }
}

// Ten nodes whose sizes sit on both sides of the chunk size and of the blocked form's threshold,
// split in one batch given in reverse row order, at several thread counts, against a stable
// partition of each node's rows. The nodes come from a chain of splits on feature 0, which holds
// each row's node number; features 1 (dense with missing cells) and 2 (stored sparse) decide the
// batch.
TEST_P(PartitionerKernel, BatchOfNodesAroundChunkEdges) {
  const std::vector<uint64_t> sizes = {1,    3,     4095,  4096,  4097,
                                       8192, 32767, 32768, 32769, 10 * 4096 + 1};
  std::vector<float> groups;
  for (uint64_t g = 0; g < sizes.size(); ++g)
    groups.insert(groups.end(), sizes[g], static_cast<float>(g));
  Mt19937 rng(17);
  for (uint64_t i = groups.size(); i > 1; --i) std::swap(groups[i - 1], groups[rng.next_u32() % i]);
  const uint64_t n = groups.size();
  const DMatrix noise = random_matrix(n, 2, 0.0, 23);
  std::vector<float> values(n * 3);
  for (uint64_t r = 0; r < n; ++r) {
    values[3 * r] = groups[r];
    const float a = noise.values[2 * r];
    const float b = noise.values[2 * r + 1];
    values[3 * r + 1] = b < 0.2f ? std::numeric_limits<float>::quiet_NaN() : a;
    values[3 * r + 2] = b < 0.9f ? std::numeric_limits<float>::quiet_NaN() : a;
  }
  const DMatrix dm = *DMatrix::from_dense(values, n, 3, std::numeric_limits<float>::quiet_NaN());
  const GHistIndex gidx = bin_index(dm, 16, 0.2);
  ASSERT_FALSE(gidx.columns.dense_column(1) == std::nullopt);
  ASSERT_TRUE(gidx.columns.dense_column(2) == std::nullopt);

  // Node 2g + 1 holds group g, node 2g + 2 the groups after it; the last group is node 2G - 2.
  const uint64_t last = sizes.size() - 1;
  std::vector<SplitTask> chain;
  for (uint64_t g = 0; g < last; ++g) {
    chain.push_back(numeric_task(g == 0 ? 0 : 2 * g, 2 * g + 1, 0,
                                 local_bin(gidx.cuts, 0, static_cast<float>(g)), false));
  }
  std::vector<uint64_t> group_nodes;
  for (uint64_t g = 0; g < last; ++g) group_nodes.push_back(2 * g + 1);
  group_nodes.push_back(2 * last);
  std::vector<SplitTask> batch;
  for (uint64_t g = sizes.size(); g-- > 0;) {
    const uint32_t fid = g % 3 == 2 ? 2 : 1;
    const int64_t split_bin = g == 4 ? -1 : g == 5 ? 100 : static_cast<int64_t>(3 + g % 7);
    batch.push_back(numeric_task(group_nodes[g], 100 + 2 * g, fid, split_bin, g % 2 == 0));
  }

  Partitioner p(n);
  for (const size_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    p.reset();
    pool(threads).install([&] {
      for (const SplitTask& task : chain) p.split_all(std::span(&task, 1), gidx);
    });
    std::vector<std::vector<uint32_t>> parents;
    std::vector<RowRange> parent_ranges;
    for (const SplitTask& task : batch) {
      const std::span<const uint32_t> rows = p.node_rows(task.nid);
      parents.emplace_back(rows.begin(), rows.end());
      parent_ranges.push_back(*p.range(task.nid));
    }
    for (uint64_t i = 0; i < batch.size(); ++i) {
      ASSERT_EQ(parents[i].size(), sizes[sizes.size() - 1 - i]);
    }
    pool(threads).install([&] { p.split_all(batch, gidx); });
    for (uint64_t i = 0; i < batch.size(); ++i) {
      const SplitTask& task = batch[i];
      std::vector<uint32_t> want = parents[i];
      const auto split = std::stable_partition(want.begin(), want.end(), [&](uint32_t row) {
        return expected_left(dm, gidx.cuts, row, task);
      });
      const std::span<const uint32_t> left = p.node_rows(task.left);
      const std::span<const uint32_t> right = p.node_rows(task.right);
      EXPECT_EQ(std::vector<uint32_t>(left.begin(), left.end()),
                std::vector<uint32_t>(want.begin(), split));
      EXPECT_EQ(std::vector<uint32_t>(right.begin(), right.end()),
                std::vector<uint32_t>(split, want.end()));
      EXPECT_EQ(p.range(task.left)->begin, parent_ranges[i].begin);
      EXPECT_EQ(p.range(task.right)->end, parent_ranges[i].end);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Simd, PartitionerKernel, testing::ValuesIn(fixtures::simd_levels()),
                         fixtures::simd_level_name);

TEST(Partitioner, SplitBinOfThreshold) {
  HistogramCuts cuts;
  cuts.cut_values = {0.5f, 1.5f, 2.5f, 1.0f, 1.0f, 3.0f};
  cuts.cut_ptrs = {0, 3, 6};
  cuts.min_vals = {0.0f, 0.0f};
  EXPECT_EQ(split_bin_of(cuts, 0, 1.5f), 1);
  EXPECT_EQ(split_bin_of(cuts, 0, 0.4f), -1);
  EXPECT_EQ(split_bin_of(cuts, 1, 1.0f), 1);  // the last equal cut
  EXPECT_EQ(split_bin_of(cuts, 1, 0.5f), -1);
}

}  // namespace
}  // namespace kestrum
