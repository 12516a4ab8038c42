// The synthetic data builders against values worked out by hand from the generator's definition:
// the draws, the label arithmetic, which cells go missing and the category codes.
#include "bin/synthetic_data.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <utility>
#include <vector>

#include "fixtures/expect.h"
#include "kestrum/threading.h"

namespace kestrum::bench {
namespace {

// The stored value of cell (r, j), or nothing when the cell is absent.
std::optional<float> cell(const DMatrix& dm, uint64_t r, uint32_t j) {
  // Scans the stored entries of row r for column j. Sparse rows store only present cells, so no
  // match means the cell is absent.
  const RowView row = dm.row(r);
  for (size_t k = 0; k < row.size(); ++k) {
    if (row.col_idx[k] == j) return row.values[k];
  }
  return std::nullopt;
}

// Lists every absent (row, column) pair in row-major order.
std::vector<std::pair<uint64_t, uint32_t>> absent_cells(const DMatrix& dm) {
  std::vector<std::pair<uint64_t, uint32_t>> absent;
  for (uint64_t r = 0; r < dm.num_row(); ++r) {
    for (uint32_t j = 0; j < dm.num_col(); ++j) {
      if (!cell(dm, r, j)) absent.emplace_back(r, j);
    }
  }
  return absent;
}

// Bit patterns, so that a value off by one ulp fails.
void expect_bits(std::span<const float> got, std::span<const float> want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
        << "entry " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Records a test failure when the builder returns an error.
DMatrix built(Result<DMatrix> result) {
  EXPECT_TRUE(fixtures::Succeeds(result));
  return std::move(*result);
}

// Options with only the shape changed; all other fields keep their defaults.
BenchOptions shape(uint64_t rows, uint64_t features) {
  BenchOptions options;
  options.rows = rows;
  options.features = features;
  return options;
}

TEST(XorShift64Star, DrawsAdvanceBeforeTheFirstOutput) {
  XorShift64Star features(FEATURE_SEED);
  const std::vector<float> draws{features.next_unit(), features.next_unit(), features.next_unit()};
  // The first three draws are pinned exactly; row 0 of `make_data` must reproduce them.
  expect_bits(draws, std::vector<float>{0x1.6ff604p-1f, 0x1.0bfbdcp-2f, 0x1.06bad6p-1f});
  XorShift64Star missing(MISSING_SEED);
  EXPECT_EQ(missing.next_unit(), 0x1.b0766p-5f);  // about 0.0527908
  // A zero state stays zero: the only seed whose draws are all 0.
  EXPECT_EQ(XorShift64Star(0).next_unit(), 0.0f);
}

TEST(XorShift64Star, UnitHashIsOneDrawOfAnIndexSeededGenerator) {
  EXPECT_EQ(unit_hash(0), 0x1.5abb6cp-1f);  // about 0.6772112
  EXPECT_EQ(unit_hash(1), 0x1.6009ap-1f);   // about 0.6875734
  EXPECT_EQ(unit_hash(0x2545F4914F6CDD1DULL), 0.0f);
}

TEST(MakeData, FirstRowsAndLabels) {
  // The first three cells of row 0 equal the three feature draws above, so values are filled row
  // by row from that generator.
  const DMatrix dm = built(make_data(3, 40));
  ASSERT_EQ(dm.num_row(), 3u);
  ASSERT_EQ(dm.num_col(), 40u);
  EXPECT_TRUE(dm.is_dense());
  EXPECT_EQ(cell(dm, 0, 0), 0x1.6ff604p-1f);
  EXPECT_EQ(cell(dm, 0, 1), 0x1.0bfbdcp-2f);
  EXPECT_EQ(cell(dm, 0, 2), 0x1.06bad6p-1f);
  // Row 0 has x2 > 0.5 and gets the + 1; row 2 does not.
  expect_bits(dm.info.labels, std::vector<float>{0x1.5247b2p+1f, 0x1.ad7594p+0f, 0x1.796ba8p+1f});
}

// With one column, every feature index the label formula uses falls on column 0.
TEST(MakeData, OneFeatureReadsColumnZeroThreeTimes) {
  const DMatrix dm = built(make_data(4, 1));
  expect_bits(dm.info.labels,
              std::vector<float>{0x1.fe503ep+1f, 0x1.752e9cp-1f, 0x1.687a88p+1f, 0x1.97534p-3f});
}

// The 5-row values and labels are the exact prefix of the 9-row ones, so the row count does not
// change the draws of earlier rows.
TEST(MakeData, MoreRowsExtendTheSameBlock) {
  const DMatrix small = built(make_data(5, 7));
  const DMatrix large = built(make_data(9, 7));
  const std::span<const float> prefix(large.values.data(), small.values.size());
  expect_bits(prefix, small.values);
  expect_bits(std::span(large.info.labels).first(5), small.info.labels);
}

TEST(SparseData, RemovesAQuarterAfterTheLabels) {
  const DMatrix wide = built(sparse_data(shape(2, 40)));
  EXPECT_EQ(cell(wide, 0, 0), std::nullopt);  // first missing draw 0.0528 < 0.25
  EXPECT_EQ(cell(wide, 0, 1), 0x1.0bfbdcp-2f);
  // The label is taken from the full block, without the + 1 term.
  EXPECT_EQ(wide.info.labels[0], 0x1.a48f64p+0f);

  // In a 3 × 4 set only cells (0, 0) and (2, 2) fall below the removal draw.
  const DMatrix narrow = built(sparse_data(shape(3, 4)));
  const std::vector<std::pair<uint64_t, uint32_t>> want{{0, 0}, {2, 2}};
  EXPECT_EQ(absent_cells(narrow), want);
}

TEST(LabelVariants, ReplaceTheLabelsOfTheSharedValues) {
  // All three label variants keep `make_data`'s values bit for bit. Unit labels read 1, 0, 0, 1,
  // 0, 0, and class labels cycle r mod 4.
  const DMatrix shared = built(make_data(6, 3));
  const DMatrix unit = built(unit_label_data(6, 3));
  const DMatrix classes = built(class_label_data(shape(6, 3), 4));
  const DMatrix targets = built(multi_target_data(shape(6, 3), 2));
  for (const DMatrix* dm : {&unit, &classes, &targets}) expect_bits(dm->values, shared.values);
  EXPECT_EQ(unit.info.labels, (std::vector<float>{1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(classes.info.labels, (std::vector<float>{0, 1, 2, 3, 0, 1}));
}

TEST(MultiTargetData, LabelsComeFromHashedIndices) {
  // The first label equals `unit_hash(0)`, pinned above.
  const DMatrix dm = built(multi_target_data(shape(1, 40), 4));
  EXPECT_EQ(dm.info.num_target, 4u);
  expect_bits(dm.info.labels,
              std::vector<float>{0x1.5abb6cp-1f, 0x1.b2bdd4p-1f, 0x1.05601ep+0f, 0x1.316152p+0f});
  // Row 1 of a three-column set reads h[3] and h[4].
  const DMatrix narrow = built(multi_target_data(shape(2, 3), 2));
  // Labels are stored row-major, so row 1's two targets start at index 2.
  expect_bits(std::span(narrow.info.labels).subspan(2),
              std::vector<float>{0x1.6aa60cp-1f, 0x1.c42e44p-1f});
}

TEST(CategoricalData, CodesLabelsAndTypes) {
  struct Case {
    const char* name;
    uint64_t features;
    uint32_t n;
    // The second column is 1 mod F, so with one column both codes come from column 0, giving pairs
    // such as {7, 7}.
    std::vector<std::pair<float, float>> codes;  // columns 0 and 1 (mod F) of rows 0..2
    std::vector<float> labels;
  };
  const Case cases[] = {
      {"eight categories",
       40,
       8,
       {{0, 0}, {7, 5}, {6, 2}},
       {0x1.835d6cp+0f, 0x1.594474p-1f, 0x1.53af04p+0f}},
      {"sixty-four categories",
       40,
       64,
       {{0, 0}, {7, 13}, {14, 26}},
       {0x1.835d6cp+0f, 0x1.594474p-1f, 0x1.53af04p+0f}},
      // With two columns the label adds the column-0 code itself.
      {"two columns", 2, 8, {{0, 0}, {7, 5}, {6, 2}}, {1, 7, 7}},
      {"one column", 1, 8, {{0, 0}, {7, 7}, {6, 6}}, {1, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix dm = built(categorical_data(3, c.features, c.n));
    for (uint64_t r = 0; r < 3; ++r) {
      EXPECT_EQ(cell(dm, r, 0), c.codes[r].first);
      EXPECT_EQ(cell(dm, r, static_cast<uint32_t>(1 % c.features)), c.codes[r].second);
    }
    expect_bits(dm.info.labels, c.labels);
    // Exactly one feature type per column; only columns 0 and 1 are categorical, and a one-column
    // set has only column 0.
    ASSERT_EQ(dm.info.feature_types.size(), c.features);
    for (uint64_t j = 0; j < c.features; ++j) {
      EXPECT_EQ(dm.info.is_categorical(j), j < 2) << "column " << j;
    }
  }
}

TEST(GradedSparsityData, ColumnsKeptWithRisingProbability) {
  // In the 3 × 4 set, row 0 and the last column are complete, while rows 1 and 2 lose their
  // leading columns.
  const DMatrix narrow = built(graded_sparsity_data(shape(3, 4)));
  const std::vector<std::pair<uint64_t, uint32_t>> want{{1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}};
  EXPECT_EQ(absent_cells(narrow), want);

  const DMatrix wide = built(graded_sparsity_data(shape(200, 40)));
  EXPECT_EQ(cell(wide, 0, 0), std::nullopt);  // 0.0528 > 1/40
  EXPECT_EQ(wide.info.labels[0], 0x1.06564p-5f);
  // The last column keeps all 200 rows.
  EXPECT_EQ(wide.column_sizes().back(), 200u);
}

TEST(SyntheticData, EqualShapesGiveEqualMatricesAtAnyThreadCount) {
  const DMatrix a = built(graded_sparsity_data(shape(5000, 6)));
  // `pool(3).install` builds the same shape inside a three-thread pool. Identical row pointers,
  // column indices and value bits show that the output does not depend on how the work is split.
  const DMatrix b = pool(3).install([] { return built(graded_sparsity_data(shape(5000, 6))); });
  EXPECT_EQ(a.row_ptr, b.row_ptr);
  EXPECT_EQ(a.col_idx, b.col_idx);
  expect_bits(a.values, b.values);
  expect_bits(a.info.labels, b.info.labels);
}

}  // namespace
}  // namespace kestrum::bench
