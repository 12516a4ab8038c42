// The bin index: hand-worked small matrices, the dense/sparse and width boundaries, a plain
// binary-search reference on random data, and independence from the thread count.
#include "kestrum/data/gradient_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "fixtures/dense_matrix.h"
#include "fixtures/special_values.h"
#include "kestrum/rng.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// Reported as missing_bin when a column index has no missing marker, as happens when every cell is
// stored.
constexpr uint32_t kNoBin = std::numeric_limits<uint32_t>::max();

// Builds cuts from one list per feature. Cut values are concatenated, and each feature's end
// offset is appended to cut_ptrs, so a feature's global bin ids begin where the previous feature's
// cuts end. Every feature gets the same small negative min value.
HistogramCuts make_cuts(const std::vector<std::vector<float>>& features,
                        std::vector<bool> categorical = {}) {
  HistogramCuts cuts;
  for (const auto& feature : features) {
    cuts.cut_values.insert(cuts.cut_values.end(), feature.begin(), feature.end());
    cuts.cut_ptrs.push_back(static_cast<uint32_t>(cuts.cut_values.size()));
    cuts.min_vals.push_back(-1e-5f);
  }
  cuts.categorical = std::move(categorical);
  return cuts;
}

// Reads each entry through get(), so the comparisons below do not depend on the stored width.
std::vector<uint32_t> all_bins(const BinStorage& bins) {
  std::vector<uint32_t> out;
  for (uint64_t i = 0; i < bins.size(); ++i) out.push_back(bins.get(i));
  return out;
}

// Cuts 0, 1, ..., n - 1: the value n - 0.5 falls in the last bin, n - 1.
std::vector<float> counting_cuts(uint32_t n) {
  std::vector<float> cuts(n);
  for (uint32_t i = 0; i < n; ++i) cuts[i] = static_cast<float>(i);
  return cuts;
}

// A width fits when it can hold ids 0 to n - 1. 256 values need ids up to 255, U8's top, while 257
// need U16. Zero values still take the narrowest width.
TEST(BinWidth, SmallestWidthHoldingEveryValue) {
  struct Case {
    uint64_t n_values;
    BinWidth width;
  };
  const Case cases[] = {{0, BinWidth::U8},          {1, BinWidth::U8},      {256, BinWidth::U8},
                        {257, BinWidth::U16},       {65536, BinWidth::U16}, {65537, BinWidth::U32},
                        {1ull << 32, BinWidth::U32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n_values);
    EXPECT_EQ(bin_width_for(c.n_values), c.width);
  }
}

TEST(LocalBin, NumericalCountsCutsAtOrBelowCategoricalTruncates) {
  // Feature 0 numerical with cuts 1, 2, 4 (4 the sentinel); features 1 and 2 categorical with 5
  // and 10 codes.
  const HistogramCuts cuts =
      make_cuts({{1, 2, 4}, counting_cuts(5), counting_cuts(10)}, {false, true, true});
  struct Case {
    uint64_t f;
    float x;
    uint32_t bin;
  };
  // Numerical bins count the cuts at or below x and are capped at the last bin. 4.0 meets all
  // three cuts, so it counts 3 and is capped to 2, as are 100 and +inf; NaN and -inf land in bin
  // 0. Categorical values are truncated toward zero and capped at the last code. 7.9 becomes 7,
  // which is capped to 4 for 5 codes. Negatives, NaN, and 2^24 and above go to bin 0, while
  // 1.6777215e7, just below 2^24, is capped to 9.
  const Case cases[] = {
      {0, 0.5f, 0}, {0, 1.0f, 1},         {0, 1.5f, 1}, {0, 2.0f, 2},         {0, 3.9f, 2},
      {0, 4.0f, 2}, {0, 100.0f, 2},       {0, kNaN, 0}, {0, -kInf, 0},        {0, kInf, 2},
      {1, 7.9f, 4}, {1, 2.5f, 2},         {1, 0.0f, 0}, {1, -1.0f, 0},        {1, -0.5f, 0},
      {1, kNaN, 0}, {1, 1.6777216e7f, 0}, {2, 7.9f, 7}, {2, 1.6777215e7f, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("feature {} value {}", c.f, c.x));
    EXPECT_EQ(local_bin(cuts, c.f, c.x), c.bin);
  }
}

// Feature 0 has 2 bins (cuts 0.5, 10), feature 1 has 3 (cuts 1, 2, 10).
// Local bins of the cells: row 0 (0.1 -> 0, 0.5 -> 0), row 1 (0.7 -> 1, 1.5 -> 1),
// row 2 (0.5 -> 1, 2.0 -> 2).
const HistogramCuts kSmallCuts = make_cuts({{0.5f, 10.0f}, {1.0f, 2.0f, 10.0f}});

TEST(GradientIndex, DenseMatrixKeepsLocalBinsRowMajor) {
  // Every cell is stored, so the row index keeps local bins in row-major order. Offsets {0, 2}
  // give each feature's global start, and a fixed stride of 2 replaces row_ptr.
  const DMatrix dm = dense_matrix({0.1f, 0.5f, 0.7f, 1.5f, 0.5f, 2.0f}, 3, 2);
  const GHistIndex gi = build_gradient_index_with(dm, kSmallCuts, 0.2);
  EXPECT_TRUE(gi.dense);
  EXPECT_EQ(gi.index.width(), BinWidth::U8);
  EXPECT_EQ(all_bins(gi.index), (std::vector<uint32_t>{0, 0, 1, 1, 1, 2}));
  EXPECT_EQ(gi.offsets, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(gi.row_stride, 2u);
  EXPECT_EQ(gi.n_rows, 3u);
  EXPECT_TRUE(gi.row_ptr.empty());
  EXPECT_EQ(gi.cuts, kSmallCuts);

  // The column index holds the same bins column by column, {0, 1, 1} then {0, 1, 2}, with no
  // missing marker and no row ids. Six one-byte bins make the 6 bytes.
  const ColumnIndex& ci = gi.columns;
  EXPECT_EQ(ci.missing_bin, kNoBin);
  EXPECT_EQ(ci.bins.width(), BinWidth::U8);
  EXPECT_EQ(all_bins(ci.bins), (std::vector<uint32_t>{0, 1, 1, 0, 1, 2}));
  EXPECT_EQ(ci.col_ptr, (std::vector<uint64_t>{0, 3, 6}));
  EXPECT_EQ(ci.sparse_ptr, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(ci.is_sparse, (std::vector<bool>{false, false}));
  EXPECT_TRUE(ci.row_idx.empty());
  EXPECT_EQ(gi.sparse_columns(), 0u);
  EXPECT_EQ(gi.column_size_bytes(), 6u);
  EXPECT_EQ(ci.get(2, 1), 2u);
  EXPECT_EQ(ci.get(0, 1), 0u);
}

TEST(GradientIndex, MissingCellSwitchesToGlobalBinsPerEntry) {
  // Feature 1 of row 1 is NaN, so the row index stores only the 5 present cells, and row_ptr
  // delimits them.
  const DMatrix dm = dense_matrix({0.1f, 0.5f, 0.7f, kNaN, 0.5f, 2.0f}, 3, 2);
  const GHistIndex gi = build_gradient_index_with(dm, kSmallCuts, 0.2);
  EXPECT_FALSE(gi.dense);
  EXPECT_EQ(gi.index.width(), BinWidth::U8);
  // Feature 1's bins shifted by feature 0's 2 bins.
  EXPECT_EQ(all_bins(gi.index), (std::vector<uint32_t>{0, 2, 1, 1, 4}));
  EXPECT_TRUE(gi.offsets.empty());
  EXPECT_EQ(gi.row_stride, 0u);
  EXPECT_EQ(gi.row_ptr, (std::vector<uint64_t>{0, 2, 3, 5}));

  const ColumnIndex& ci = gi.columns;
  // The marker equals the largest feature's bin count, 3, so it lies past every local bin of both
  // features.
  EXPECT_EQ(ci.missing_bin, 3u);
  EXPECT_EQ(ci.bins.width(), BinWidth::U8);
  // 0.2 * 3 rows is not above 2 or 3 values: both columns dense, row 1 of feature 1 missing.
  EXPECT_EQ(ci.is_sparse, (std::vector<bool>{false, false}));
  // Column 1 stores its missing row as the marker 3, which get() reports as no value.
  EXPECT_EQ(all_bins(ci.bins), (std::vector<uint32_t>{0, 1, 1, 0, 3, 2}));
  EXPECT_EQ(ci.get(1, 1), std::nullopt);
  EXPECT_EQ(ci.get(2, 1), 2u);
  EXPECT_EQ(ci.get(1, 0), 1u);

  // A dense column is handed out as a span at the index's own width, here one byte per row, with
  // the marker kept in place.
  const auto column = ci.dense_column(1);
  ASSERT_TRUE(column.has_value());
  EXPECT_EQ(column->missing_bin, 3u);
  const auto* bins = std::get_if<std::span<const uint8_t>>(&column->bins);
  ASSERT_NE(bins, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(bins->begin(), bins->end()), (std::vector<uint8_t>{0, 3, 2}));
}

// Ten rows, values row + 0.5 under cuts 2, 5, 100: rows 0-1 in bin 0, 2-4 in bin 1, 5-9 in bin 2.
// Column c is stored in the rows kStoredRows[c] only.
const std::vector<std::vector<uint32_t>> kStoredRows = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 5, 6, 7, 8, 9}, {3, 7}, {9}, {}};

// Bin of a stored row under cuts 2, 5 and 100. Row r holds r + 0.5, so rows 0 and 1 sit below 2,
// rows 2 to 4 below 5, and the rest below 100.
uint32_t row_bin(uint32_t row) { return row < 2 ? 0 : row < 5 ? 1 : 2; }

// Starts from an all-NaN 10 by 5 matrix and fills only the listed rows of each column, so the
// columns hold 10, 9, 2, 1 and 0 values.
DMatrix rows_matrix() {
  const uint64_t cols = kStoredRows.size();
  std::vector<float> values(10 * cols, kNaN);
  for (uint64_t c = 0; c < cols; ++c) {
    for (const uint32_t r : kStoredRows[c]) values[r * cols + c] = static_cast<float>(r) + 0.5f;
  }
  return dense_matrix(values, 10, cols);
}

TEST(GradientIndex, ColumnIsSparseWhenThresholdTimesRowsExceedsItsValues) {
  const DMatrix dm = rows_matrix();
  const HistogramCuts cuts = make_cuts(std::vector<std::vector<float>>(5, {2.0f, 5.0f, 100.0f}));
  struct Case {
    double threshold;
    std::vector<bool> sparse;
  };
  // Values per column: 10, 9, 2, 1, 0.
  const Case cases[] = {
      {0.0, {false, false, false, false, false}},
      {0.1, {false, false, false, false, true}},
      {0.2, {false, false, false, true, true}},  // 2.0 is not above 2
      {0.21, {false, false, true, true, true}},
      {0.9, {false, false, true, true, true}},  // 9.0 is not above 9
      {1.0, {false, true, true, true, true}},   // 10.0 is not above 10
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    const GHistIndex gi = build_gradient_index_with(dm, cuts, c.threshold);
    const ColumnIndex& ci = gi.columns;
    EXPECT_EQ(ci.is_sparse, c.sparse);
    EXPECT_EQ(gi.sparse_columns(),
              static_cast<uint64_t>(std::count(c.sparse.begin(), c.sparse.end(), true)));
    EXPECT_EQ(ci.missing_bin, 3u);
    // A sparse column stores a bin for each present row plus that row's id. A dense one stores all
    // 10 rows, with the missing ones as the marker. The expected byte count adds one byte per bin
    // and four per row id.
    uint64_t bins = 0;
    std::vector<uint32_t> sparse_rows;
    for (uint64_t f = 0; f < kStoredRows.size(); ++f) {
      const auto& stored = kStoredRows[f];
      // Row ids of sparse columns follow one another in column order.
      if (c.sparse[f]) sparse_rows.insert(sparse_rows.end(), stored.begin(), stored.end());
      bins += c.sparse[f] ? stored.size() : 10;
      EXPECT_EQ(ci.dense_column(static_cast<uint32_t>(f)).has_value(), !c.sparse[f]);
      for (uint32_t r = 0; r < 10; ++r) {
        SCOPED_TRACE(fmt::format("row {} feature {}", r, f));
        const bool has = std::find(stored.begin(), stored.end(), r) != stored.end();
        EXPECT_EQ(ci.get(r, f), has ? std::optional<uint32_t>(row_bin(r)) : std::nullopt);
      }
    }
    EXPECT_EQ(ci.row_idx, sparse_rows);
    EXPECT_EQ(ci.col_ptr.back(), bins);
    EXPECT_EQ(ci.sparse_ptr.back(), sparse_rows.size());
    EXPECT_EQ(gi.column_size_bytes(), bins + 4 * sparse_rows.size());
  }
}

TEST(GradientIndex, WidthsFollowBinCountsAndMissingMarker) {
  struct Case {
    const char* name;
    std::vector<uint32_t> bins_per_feature;
    bool with_missing;  // the second row of the last feature has no value
    BinWidth index_width;
    BinWidth column_width;
  };
  // Every value is n - 0.5, which falls in the last bin, n - 1. With every cell stored, the row
  // index keeps local bins, so its width follows the largest feature. The column index needs room
  // for the marker one past the largest bin, so with a missing cell 256 bins take U16 and 65536
  // bins take U32.
  const Case cases[] = {
      {"256 bins dense", {256}, false, BinWidth::U8, BinWidth::U8},
      {"256 bins with a missing cell", {256}, true, BinWidth::U8, BinWidth::U16},
      {"257 bins dense", {257}, false, BinWidth::U16, BinWidth::U16},
      {"65536 bins dense", {65536}, false, BinWidth::U16, BinWidth::U16},
      {"65536 bins with a missing cell", {65536}, true, BinWidth::U16, BinWidth::U32},
      {"65537 bins dense", {65537}, false, BinWidth::U32, BinWidth::U32},
      // Row-wise global ids need all 257 bins, columns only 129 + 1.
      {"128 + 129 bins with a missing cell", {128, 129}, true, BinWidth::U16, BinWidth::U8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t cols = c.bins_per_feature.size();
    std::vector<std::vector<float>> features;
    std::vector<float> values;
    for (const uint32_t n : c.bins_per_feature) features.push_back(counting_cuts(n));
    for (int row = 0; row < 2; ++row) {
      for (const uint32_t n : c.bins_per_feature) values.push_back(static_cast<float>(n) - 0.5f);
    }
    if (c.with_missing) values.back() = kNaN;
    const HistogramCuts cuts = make_cuts(features);
    // Threshold 0 keeps every column dense, so the missing cell is stored as the marker.
    const GHistIndex gi = build_gradient_index_with(dense_matrix(values, 2, cols), cuts, 0.0);
    EXPECT_EQ(gi.index.width(), c.index_width);
    EXPECT_EQ(gi.columns.bins.width(), c.column_width);
    // The largest bin of each feature survives the narrowing.
    for (uint64_t f = 0; f < cols; ++f) {
      const uint32_t last = c.bins_per_feature[f] - 1;
      EXPECT_EQ(gi.columns.get(0, f), last);
      // Entry f is row 0's cell of feature f in both layouts, because row 0 has every value. The
      // dense layout stores local bins, so the feature's offset is added before comparing with the
      // global id.
      const uint32_t stored = gi.index.get(f);
      EXPECT_EQ(gi.dense ? stored + gi.offsets[f] : stored, cuts.cut_ptrs[f] + last);
    }
    EXPECT_EQ(
        gi.columns.get(1, cols - 1),
        c.with_missing ? std::nullopt : std::optional<uint32_t>(c.bins_per_feature.back() - 1));
  }
}

TEST(GradientIndex, EmptyShapesBuildEmptyIndexes) {
  struct Case {
    const char* name;
    uint64_t rows, cols;
    std::vector<uint64_t> col_ptr;
  };
  // Five or more columns put a second column-fill group past the first feature.
  const Case cases[] = {
      {"rows without columns", 4, 0, {0}},
      {"two columns without rows", 0, 2, {0, 0, 0}},
      {"five columns without rows", 0, 5, {0, 0, 0, 0, 0, 0}},
      {"nine columns without rows", 0, 9, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cuts per feature. With no rows or no columns nothing is binned, and col_ptr still has
    // one zero per column plus one.
    const HistogramCuts cuts = make_cuts(std::vector<std::vector<float>>(c.cols, {0.5f, 1.5f}));
    const GHistIndex gi = build_gradient_index_with(dense_matrix({}, c.rows, c.cols), cuts, 0.2);
    EXPECT_EQ(gi.index.size(), 0u);
    EXPECT_EQ(gi.columns.col_ptr, c.col_ptr);
    EXPECT_EQ(gi.columns.bins.size(), 0u);
    EXPECT_EQ(gi.column_size_bytes(), 0u);
    EXPECT_EQ(gi.n_rows, c.rows);
  }
}

// --- Random matrices against a plain reference ---

// The obviously right bin: count the cuts <= x with std::upper_bound.
uint32_t reference_bin(const HistogramCuts& cuts, uint64_t f, float x) {
  const auto first = cuts.cut_values.begin() + cuts.cut_ptrs[f];
  const auto last = cuts.cut_values.begin() + cuts.cut_ptrs[f + 1];
  const auto n = static_cast<uint32_t>(last - first);
  if (cuts.is_categorical(static_cast<uint32_t>(f))) {
    // NaN, negatives and codes of 2^24 or more map to bin 0. Other values are truncated and capped
    // at the last code.
    if (std::isnan(x) || x < 0.0f || x >= 16777216.0f) return 0;
    return std::min(static_cast<uint32_t>(std::trunc(x)), n - 1);
  }
  if (std::isnan(x)) return 0;
  // A value at or above the last cut would count all n cuts, and the cap keeps it in bin n - 1.
  return std::min(static_cast<uint32_t>(std::upper_bound(first, last, x) - first), n - 1);
}

float uniform(Mt19937& rng, float lo, float hi) {
  // Scales next_f64 from the seeded generator onto the range from lo to hi.
  return lo + static_cast<float>(rng.next_f64()) * (hi - lo);
}

// bins is the number of cuts and missing_rate the chance that a cell is NaN. categorical makes the
// cuts the codes 0 to bins - 1.
struct RandomFeature {
  uint32_t bins;
  double missing_rate;
  bool categorical;
};

// Cuts spread over [0, 10) and values that often sit exactly on a cut.
struct RandomData {
  DMatrix dm;
  HistogramCuts cuts;
};

RandomData random_data(uint64_t rows, const std::vector<RandomFeature>& features, uint32_t seed) {
  // A fixed seed, so every run draws the same cuts and values.
  Mt19937 rng(seed);
  std::vector<std::vector<float>> per_feature;
  std::vector<bool> categorical;
  for (const auto& feature : features) {
    std::vector<float> cuts(feature.bins);
    if (feature.categorical) {
      cuts = counting_cuts(feature.bins);
    } else {
      for (auto& cut : cuts) cut = uniform(rng, 0.0f, 10.0f);
      std::sort(cuts.begin(), cuts.end());
    }
    per_feature.push_back(cuts);
    categorical.push_back(feature.categorical);
  }
  const uint64_t cols = features.size();
  std::vector<float> values(rows * cols);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t f = 0; f < cols; ++f) {
      const auto& cuts = per_feature[f];
      // Numerical values reach a little past the cut range on both sides, so values below the
      // first cut and above the last both occur.
      float v = uniform(rng, -1.0f, 11.0f);
      // Categorical values are the integers from -2 to n + 2 plus 0.5. This exercises truncation,
      // negative codes and codes past the end.
      if (features[f].categorical) v = std::floor(uniform(rng, -2.0f, cuts.size() + 3.0f)) + 0.5f;
      // About one value in five becomes an exact cut, where the at-or-below rule decides the bin.
      // The NaN step comes last, so it overrides that.
      if (rng.next_f64() < 0.2) v = cuts[uniform_int_below(rng, cuts.size())];
      if (rng.next_f64() < features[f].missing_rate) v = kNaN;
      values[r * cols + f] = v;
    }
  }
  return {dense_matrix(values, rows, cols), make_cuts(per_feature, categorical)};
}

void expect_matches_reference(const DMatrix& dm, const HistogramCuts& cuts, const GHistIndex& gi) {
  const uint64_t cols = dm.num_col();
  // The row index must hold exactly one entry per stored cell in either layout.
  ASSERT_EQ(gi.index.size(), dm.num_entries());
  uint64_t mismatches = 0;
  // A single count of mismatches keeps a wrong build to one failure rather than one per cell.
  for (uint64_t r = 0; r < dm.num_row(); ++r) {
    std::vector<std::optional<uint32_t>> expected(cols);
    for (uint64_t k = dm.row_ptr[r]; k < dm.row_ptr[r + 1]; ++k) {
      const uint32_t f = dm.col_idx[k];
      const uint32_t bin = reference_bin(cuts, f, dm.values[k]);
      expected[f] = bin;
      // In the dense layout every cell is stored, so the position is row-major r * cols + f.
      // Otherwise entries follow the matrix's own order k.
      const uint32_t stored = gi.index.get(gi.dense ? r * cols + f : k);
      mismatches += (gi.dense ? stored + gi.offsets[f] : stored) != cuts.cut_ptrs[f] + bin;
    }
    for (uint64_t f = 0; f < cols; ++f) {
      // Cells that were never stored leave expected empty, so the column index must report no
      // value for them.
      mismatches += gi.columns.get(static_cast<uint32_t>(r), f) != expected[f];
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(GradientIndex, MatchesPlainBinarySearchOnRandomMatrices) {
  struct Case {
    const char* name;
    std::vector<RandomFeature> features;
  };
  // More than one 8192-row block; sparse, dense and empty columns; an index wider than 8 bits.
  const Case cases[] = {
      {"dense", {{1, 0, false}, {2, 0, false}, {7, 0, false}, {300, 0, false}, {6, 0, true}}},
      {"missing values",
       {{1, 0.0, false},
        {2, 0.05, false},
        {7, 0.5, false},
        {300, 0.9, false},
        {6, 0.3, true},
        {40, 1.0, false},
        {255, 0.1, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 20000 rows from seed 7. With threshold 0.3, a column is sparse only when fewer than 6000 of
    // its cells are stored.
    const auto [dm, cuts] = random_data(20000, c.features, 7);
    const GHistIndex gi = build_gradient_index_with(dm, cuts, 0.3);
    expect_matches_reference(dm, cuts, gi);
  }
}

TEST(GradientIndex, MatchesPlainBinarySearchOnAwkwardCuts) {
  constexpr float kMax = std::numeric_limits<float>::max();
  // The gap between 1 and the next float, so the crowded cuts are consecutive floats.
  const float tiny = std::nextafter(1.0f, 2.0f) - 1.0f;
  struct Case {
    const char* name;
    std::vector<float> cuts;
  };
  // Crowded and repeated cuts, cuts around zero, infinite and huge ends, one and two cuts.
  const Case cases[] = {
      {"one cut", {5.0f}},
      {"two cuts", {-1.0f, 5.0f}},
      {"equal cuts", {2.0f, 2.0f, 2.0f, 2.0f}},
      {"crowded",
       {0.0f, 1.0f, 1.0f + tiny, 1.0f + 2 * tiny, 1.0f + 3 * tiny, 1.0f + 4 * tiny, 1.0f + 5 * tiny,
        1.0f + 6 * tiny, 2.0f, 2.0f, 2.0f, 3.0f, 1e6f}},
      {"around zero", {-3.0f, -1e-30f, -0.0f, 1e-30f, 0.5f, 3.0f}},
      {"infinite ends", {-kInf, 0.0f, 1.0f, kInf}},
      {"huge ends", {-kMax, -1.0f, 1.0f, kMax, kInf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every cut, its neighbours on both sides, midpoints, both zeros, infinities and extremes.
    std::vector<float> values = {-kInf, kInf, -kMax, kMax, 0.0f, -0.0f, 1e-40f, -1e-40f};
    for (size_t i = 0; i < c.cuts.size(); ++i) {
      const float cut = c.cuts[i];
      values.insert(values.end(), {cut, std::nextafter(cut, -kInf), std::nextafter(cut, kInf)});
      // Halving each end before adding keeps the midpoints of huge cuts from overflowing.
      if (i + 1 < c.cuts.size()) values.push_back(cut / 2 + c.cuts[i + 1] / 2);
    }
    // Any NaN the arithmetic gives is dropped, so every cell is stored.
    std::erase_if(values, [](float v) { return std::isnan(v); });
    // One column, with one row per probe value.
    const DMatrix dm = dense_matrix(values, values.size(), 1);
    const HistogramCuts cuts = make_cuts({c.cuts});
    expect_matches_reference(dm, cuts, build_gradient_index_with(dm, cuts, 0.0));
  }
}

// Runs `f` with the calling thread pinned to one CPU, then restores its affinity.
template <class F>
auto on_one_cpu(F f) {
  cpu_set_t original;
  CPU_ZERO(&original);
  // pid 0 reads the calling thread's CPU mask. The first CPU set in it becomes the only one
  // allowed while f runs.
  EXPECT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t single;
  CPU_ZERO(&single);
  CPU_SET(first, &single);
  EXPECT_EQ(sched_setaffinity(0, sizeof(single), &single), 0);
  // num_threads() must see the narrowed mask and report one thread, or the comparison that follows
  // would not be against a single thread.
  EXPECT_EQ(num_threads(), 1u);
  auto result = f();
  // The original mask is put back, so later tests run on all of its CPUs again.
  EXPECT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  return result;
}

TEST(GradientIndex, IdenticalForOneAndManyThreads) {
  // 40 features: one thread fills columns in groups of 20, eight threads in groups of 4.
  for (const double missing_rate : {0.0, 0.3}) {
    SCOPED_TRACE(missing_rate);
    std::vector<RandomFeature> features;
    for (uint32_t f = 0; f < 40; ++f) {
      // Every fifth column is mostly empty, and sparse when any cell is missing.
      const double rate = missing_rate > 0 && f % 5 == 0 ? 0.9 : missing_rate;
      // Even features get 256 cuts and odd ones 17. Features 3, 10, 17, 24, 31 and 38 are
      // categorical.
      features.push_back({f % 2 == 0 ? 256u : 17u, rate, f % 7 == 3});
    }
    const auto [dm, cuts] = random_data(17000, features, 11);
    // The same data and threshold are built once pinned to one CPU and once with the full pool,
    // and the whole index must compare equal.
    const GHistIndex one = on_one_cpu([&] { return build_gradient_index_with(dm, cuts, 0.5); });
    const GHistIndex many = build_gradient_index_with(dm, cuts, 0.5);
    EXPECT_TRUE(one == many);
  }
}

}  // namespace
}  // namespace kestrum
