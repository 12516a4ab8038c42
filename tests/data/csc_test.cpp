// Column pages: entries per column in row order, value order with ties in row order, page
// splitting, and a comparison of the sorted build with a plain stable sort on random data.
#include "kestrum/data/csc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "fixtures/dense_matrix.h"
#include "fixtures/float_bits.h"
#include "fixtures/special_values.h"
#include "kestrum/rng.h"

namespace kestrum {
namespace {

// Copies the row ids of column f out of the page so whole columns compare with EXPECT_EQ.
std::vector<uint32_t> rows_of(const CscPage& page, uint64_t f) {
  const auto column = page.column(f);
  return {column.row_idx.begin(), column.row_idx.end()};
}

// Bit patterns, so that -0 and 0 are told apart.
std::vector<uint32_t> value_bits_of(const CscPage& page, uint64_t f) {
  return float_bits(page.column(f).values);
}

TEST(CscPage, ColumnsHoldTheirEntriesInRowOrder) {
  // 4 x 3 with holes; column 2 is empty.
  const DMatrix dm = dense_matrix({1, kNaN, kNaN,  //
                                   kNaN, 2, kNaN,  //
                                   3, 4, kNaN,     //
                                   5, kNaN, kNaN},
                                  4, 3);
  const CscPage page = CscPage::build(dm, 0, 4);
  EXPECT_EQ(page.n_cols, 3u);
  // Column 0 holds rows 0, 2 and 3, and column 1 rows 1 and 2. The empty column 2 repeats the end
  // offset 5.
  EXPECT_EQ(page.col_ptr, (std::vector<uint64_t>{0, 3, 5, 5}));
  EXPECT_EQ(page.row_idx, (std::vector<uint32_t>{0, 2, 3, 1, 2}));
  EXPECT_EQ(page.values, (std::vector<float>{1, 3, 5, 2, 4}));
  EXPECT_TRUE(page.column(2).row_idx.empty());
  EXPECT_TRUE(page.column(2).values.empty());
}

TEST(CscPage, RowIdsCountFromTheMatrixsFirstRow) {
  const DMatrix dm = dense_matrix({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5, 2);
  for (const bool sorted : {false, true}) {
    SCOPED_TRACE(sorted);
    // Rows 2 and 3 of the 5 x 2 matrix keep their absolute ids rather than counting from the page
    // start. Column 0 holds 5 and 7, column 1 holds 6 and 8.
    const CscPage page = sorted ? CscPage::build_sorted(dm, 2, 4) : CscPage::build(dm, 2, 4);
    EXPECT_EQ(page.col_ptr, (std::vector<uint64_t>{0, 2, 4}));
    EXPECT_EQ(rows_of(page, 0), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(page.values, (std::vector<float>{5, 7, 6, 8}));
  }
  // A begin past the end yields a page with every column empty.
  EXPECT_EQ(CscPage::build(dm, 4, 2).col_ptr, (std::vector<uint64_t>{0, 0, 0}));
}

TEST(CscPage, SortedColumnsAscendWithTiesInRowOrder) {
  struct Case {
    const char* name;
    std::vector<float> column;  // one value per row, in row order
    std::vector<uint32_t> rows;
    std::vector<float> values;
  };
  // In the negative-zero case, -1 comes first, then rows 0, 1 and 3 follow in row order because -0
  // and 0 compare equal. The bit check confirms row 1 keeps its -0.
  const Case cases[] = {
      {"repeated value", {3, 1, 3}, {1, 0, 2}, {1, 3, 3}},
      {"negative zero equals zero", {0.0f, -0.0f, -1, 0.0f}, {2, 0, 1, 3}, {-1, 0.0f, -0.0f, 0.0f}},
      {"signs and infinities",
       {-2, 5, -3, kInf, -kInf, 2e-40f, -2e-40f},
       {4, 2, 0, 6, 5, 1, 3},
       {-kInf, -3, -2, -2e-40f, 2e-40f, 5, kInf}},
      {"already sorted", {1, 2, 3}, {0, 1, 2}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix dm = dense_matrix(c.column, c.column.size(), 1);
    std::vector<uint32_t> row_order(c.column.size());
    for (uint32_t r = 0; r < row_order.size(); ++r) row_order[r] = r;
    // The unsorted build keeps every column in row order, whatever the values.
    EXPECT_EQ(rows_of(CscPage::build(dm, 0, dm.num_row()), 0), row_order);
    const CscPage sorted = CscPage::build_sorted(dm, 0, dm.num_row());
    EXPECT_EQ(rows_of(sorted, 0), c.rows);
    EXPECT_EQ(value_bits_of(sorted, 0), float_bits(c.values));
  }
}

TEST(CscPage, StoredNaNValuesSortLast) {
  // Dense input never stores NaN, but a matrix filled by hand may.
  DMatrix dm;
  dm.info.num_row = 4;
  dm.info.num_col = 1;
  dm.row_ptr = {0, 1, 2, 3, 4};
  dm.col_idx = {0, 0, 0, 0};
  // Two NaNs with their own bits, which the sort must carry along unchanged.
  const float nan_a = std::bit_cast<float>(0xFFC00001u);
  const float nan_b = std::bit_cast<float>(0x7FA00000u);
  dm.values = {nan_a, 2, nan_b, 1};
  const CscPage page = CscPage::build_sorted(dm, 0, 4);
  // Rows 3 and 1 hold 1 and 2. The NaN rows 0 and 2 follow in row order with their sign and
  // payload bits intact.
  EXPECT_EQ(rows_of(page, 0), (std::vector<uint32_t>{3, 1, 0, 2}));
  EXPECT_EQ(value_bits_of(page, 0),
            (std::vector<uint32_t>{std::bit_cast<uint32_t>(1.0f), std::bit_cast<uint32_t>(2.0f),
                                   0xFFC00001u, 0x7FA00000u}));
}

TEST(CscPage, DensityIsEntriesOverRows) {
  const DMatrix dm = dense_matrix({1, kNaN, 2, 3, kNaN, kNaN, 5, kNaN}, 4, 2);
  const CscPage page = CscPage::build(dm, 0, 4);
  struct Case {
    uint64_t f, n_rows;
    float density;
  };
  // Column 0 stores 1, 2 and 5 of the four rows and column 1 only 3, giving 0.75 and 0.25. Zero
  // rows give 1.0. The row count passed in is what divides, so one entry over 3 rows is 1/3.
  const Case cases[] = {{0, 4, 0.75f}, {1, 4, 0.25f}, {0, 0, 1.0f}, {1, 3, 1.0f / 3.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("column {} of {} rows", c.f, c.n_rows));
    EXPECT_EQ(page.density(c.f, c.n_rows), c.density);
  }
}

TEST(CscPages, SplitRowsIntoConsecutivePages) {
  struct Case {
    const char* name;
    uint64_t rows;
    std::optional<uint64_t> page_rows;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  // A page size of 0 behaves as 1, a missing size gives one page, and a matrix without rows still
  // gets one empty page.
  const Case cases[] = {
      {"pages of 4", 10, 4, {{0, 4}, {4, 8}, {8, 10}}},
      {"pages of 0 count as 1",
       10,
       0,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}}},
      {"page larger than the matrix", 10, 20, {{0, 10}}},
      {"exactly one page", 10, 10, {{0, 10}}},
      {"no page size", 10, std::nullopt, {{0, 10}}},
      {"no rows", 0, 4, {{0, 0}}},
  };
  for (const bool sorted : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, sorted {}", c.name, sorted));
      // Column 0 holds every row, decreasing so that sorting reverses it; column 1 is empty.
      std::vector<float> values;
      for (uint64_t r = 0; r < c.rows; ++r) values.insert(values.end(), {-float(r), kNaN});
      const DMatrix dm = dense_matrix(values, c.rows, 2);
      const CscPages pages = CscPages::build(dm, c.page_rows, sorted);
      ASSERT_EQ(pages.pages.size(), c.ranges.size());
      for (size_t p = 0; p < c.ranges.size(); ++p) {
        const CscPage& page = pages.pages[p];
        const auto [begin, end] = c.ranges[p];
        std::vector<uint32_t> rows;
        for (uint32_t r = begin; r < end; ++r) rows.push_back(r);
        // Column 0 decreases down the rows, so the sorted build lists each page's rows in reverse.
        if (sorted) std::reverse(rows.begin(), rows.end());
        EXPECT_EQ(page.n_cols, 2u);
        // Both column ends equal the page's row count because column 1 never stores an entry.
        EXPECT_EQ(page.col_ptr, (std::vector<uint64_t>{0, end - begin, end - begin}));
        EXPECT_EQ(rows_of(page, 0), rows);
      }
    }
  }
}

// Enough rows for the transposition to cut them into several blocks, with a page that starts
// and ends inside a block: each column must still read as one pass over the rows would give.
TEST(CscPage, ManyRowsKeepEveryColumnInRowOrder) {
  Mt19937 rng(9);
  const uint64_t rows = 30000;
  const uint64_t cols = 3;
  std::vector<float> values(rows * cols);
  for (float& v : values) {
    // About 40% of cells are absent and the rest are integers below 50, so columns have both gaps
    // and repeated values.
    v = rng.next_f64() < 0.4 ? kNaN : static_cast<float>(uniform_int_below(rng, 50));
  }
  const DMatrix dm = dense_matrix(values, rows, cols);
  const uint64_t begin = 1234;
  const uint64_t end = 27001;
  const CscPage page = CscPage::build(dm, begin, end);
  for (uint64_t f = 0; f < cols; ++f) {
    SCOPED_TRACE(f);
    std::vector<uint32_t> expected_rows;
    std::vector<float> expected_values;
    // The reference is a single pass over the page's rows that skips absent cells.
    for (uint64_t r = begin; r < end; ++r) {
      const float v = values[r * cols + f];
      if (std::isnan(v)) continue;
      expected_rows.push_back(static_cast<uint32_t>(r));
      expected_values.push_back(v);
    }
    EXPECT_EQ(rows_of(page, f), expected_rows);
    EXPECT_EQ(value_bits_of(page, f), float_bits(expected_values));
  }
}

TEST(CscPage, SortedBuildMatchesStableSortOnRandomMatrix) {
  // Few distinct magnitudes give long runs of ties; the rest spread over every key byte.
  Mt19937 rng(5);
  const uint64_t rows = 3000;
  const uint64_t cols = 4;
  std::vector<float> values(rows * cols);
  for (uint64_t k = 0; k < values.size(); ++k) {
    const uint64_t f = k % cols;
    const double u = rng.next_f64();
    // Column 0 takes the five integers from -2 to 2 and column 1 spreads over roughly plus or
    // minus 5e5. Column 2 mixes 0 and -0, and column 3 scales by powers of two from 2^-100 to
    // 2^99.
    float v = f == 0   ? static_cast<float>(uniform_int_below(rng, 5)) - 2.0f
              : f == 1 ? static_cast<float>((u - 0.5) * 1e6)
              : f == 2 ? (uniform_int_below(rng, 2) == 0 ? 0.0f : -0.0f)
                       : static_cast<float>(
                             std::ldexp(u, static_cast<int>(uniform_int_below(rng, 200)) - 100));
    // NaN overwrites the value only after it is drawn, and every cell draws one extra number here,
    // absent or not.
    if (rng.next_f64() < 0.25) v = kNaN;
    values[k] = v;
  }
  const DMatrix dm = dense_matrix(values, rows, cols);
  // The page starts at row 100, so the expected lists start there too.
  const CscPage page = CscPage::build_sorted(dm, 100, rows);
  for (uint64_t f = 0; f < cols; ++f) {
    SCOPED_TRACE(f);
    std::vector<std::pair<float, uint32_t>> expected;
    for (uint32_t r = 100; r < rows; ++r) {
      const float v = values[r * cols + f];
      if (!std::isnan(v)) expected.emplace_back(v, r);
    }
    // A stable sort by value keeps equal values, including 0 and -0, in row order; the sorted
    // build must reproduce that order.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> expected_rows;
    std::vector<float> expected_values;
    for (const auto& [v, r] : expected) {
      expected_rows.push_back(r);
      expected_values.push_back(v);
    }
    EXPECT_EQ(rows_of(page, f), expected_rows);
    EXPECT_EQ(value_bits_of(page, f), float_bits(expected_values));
  }
}

}  // namespace
}  // namespace kestrum
