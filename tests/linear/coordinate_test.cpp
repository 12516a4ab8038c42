// The elastic-net step and the column sums it reads, on values worked out by hand or summed
// plainly in the test.
#include "kestrum/linear/coordinate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "kestrum/rng.h"
#include "linear_fixture.h"

namespace kestrum {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CoordinateDelta, ElasticNetSteps) {
  const double threshold = static_cast<double>(1e-5f);
  struct Case {
    const char* name;
    double grad, hess, w, alpha_n, lambda_n, expected;
  };
  const Case kCases[] = {
      {"newton step", -4, 2, 0, 0, 0, 2},
      {"l2 shrinks towards zero", -4, 2, 1, 0, 2, 0.5},     // -(-4 + 2) / 4
      {"l1 shrinks a positive step", -4, 2, 0, 1, 0, 1.5},  // -(-4 + 1) / 2
      {"l1 shrinks a negative step", 4, 2, 0, 1, 0, -1.5},  // -(4 - 1) / 2
      {"l1 and l2 together", -4, 2, 0, 1, 2, 0.75},         // -(-4 + 1) / 4
      {"l1 stops a positive weight at zero", 1, 1, 1, 3, 0, -1},
      {"l1 stops a negative weight at zero", -1, 1, -1, 3, 0, 1},
      {"hessian below the f32 threshold", -4, std::nextafter(threshold, 0.0), 0, 0, 0, 0},
      {"hessian at the threshold steps", -threshold, threshold, 0, 0, 0, 1},
      {"nan hessian falls back to the clamp", 1, kNaN, 0.5, 0, 0, -0.5},
      {"nan gradient falls back to the clamp", kNaN, 1, 2, 0, 0, -2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(coordinate_delta(c.grad, c.hess, c.w, c.alpha_n, c.lambda_n), c.expected);
  }
}

TEST(ColumnGradient, SumsOneGroupAndSkipsNegativeHessians) {
  // Column 1 holds rows 0, 2, 3 with values 2, -1, 3; two groups, group 1 read.
  const DMatrix m = fixtures::dense_matrix({1, 2,                          //
                                            1, fixtures::kMissing, 1, -1,  //
                                            1, 3},
                                           2);
  const CscPage page = CscPage::build(m, 0, 4);
  const std::vector<GradientPair> gpair = {
      {9, 9}, {0.5f, 2},    // row 0
      {9, 9}, {9, 9},       // row 1: no entry in column 1
      {9, 9}, {4, -1},      // row 2: negative hessian, left out
      {9, 9}, {-1, 0.25f},  // row 3
  };
  const GradientSum sum = column_gradient(page, 1, 1, 2, gpair);
  EXPECT_DOUBLE_EQ(sum.grad, 0.5 * 2 + -1.0 * 3);
  EXPECT_DOUBLE_EQ(sum.hess, 2.0 * 2 * 2 + 0.25 * 3 * 3);

  std::vector<GradientPair> nan_hessian = gpair;
  nan_hessian[3] = {1, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_TRUE(std::isnan(column_gradient(page, 0, 1, 2, nan_hessian).hess));
  EXPECT_EQ(column_gradient(page, 2, 1, 2, gpair), GradientSum{}) << "no such column";
}

TEST(ColumnGradient, LongColumnsAddFixedBlocksInOrder) {
  // 2^53 then zeros fill the first block of 4096; two ones follow. Added per block the ones sum
  // to 2 before meeting 2^53 and survive; added one by one each would round away.
  constexpr size_t n = kSumBlock + 2;
  std::vector<float> cells(n, 1.0f);
  const DMatrix m = fixtures::dense_matrix(cells, 1);
  const CscPage page = CscPage::build(m, 0, n);
  std::vector<GradientPair> gpair(n, {0.0f, 0.0f});
  gpair[0] = {9007199254740992.0f, 1};
  gpair[n - 2] = {1, 0};
  gpair[n - 1] = {1, 0};
  for (const size_t threads : {1, 8}) {
    const GradientSum sum =
        pool(threads).install([&] { return column_gradient(page, 0, 0, 1, gpair); });
    EXPECT_EQ(sum.grad, 9007199254740994.0) << threads << " threads";
    EXPECT_EQ(sum.hess, 1.0);
  }
}

// Blocked sums written out plainly from a page's arrays: entries of a column in blocks of 4096
// from 0, blocks added in order from 0 (one pass when the column fits a block), pages in order.
GradientSum plain_column_sum(std::span<const CscPage> pages, uint64_t f, size_t g, size_t groups,
                             std::span<const GradientPair> gpair) {
  GradientSum total;
  for (const CscPage& page : pages) {
    const size_t begin = page.col_ptr[f];
    const size_t end = page.col_ptr[f + 1];
    std::vector<GradientSum> blocks;
    for (size_t b = begin; b < end || blocks.empty(); b += kSumBlock) {
      GradientSum s;
      for (size_t k = b; k < std::min(b + kSumBlock, end); ++k) {
        const GradientPair& p = gpair[page.row_idx[k] * groups + g];
        if (p.hess < 0.0f) continue;
        const double x = page.values[k];
        s.grad += static_cast<double>(p.grad) * x;
        s.hess += static_cast<double>(p.hess) * x * x;
      }
      blocks.push_back(s);
    }
    GradientSum page_sum = blocks.size() == 1 ? blocks[0] : GradientSum{};
    for (size_t i = 0; blocks.size() > 1 && i < blocks.size(); ++i) {
      page_sum.grad += blocks[i].grad;
      page_sum.hess += blocks[i].hess;
    }
    total.grad += page_sum.grad;
    total.hess += page_sum.hess;
  }
  return total;
}

// Random pairs in which two of every forty have a negative hessian, which the sums skip.
std::vector<GradientPair> pairs_with_negative_hessians(Mt19937& rng, size_t n) {
  std::vector<GradientPair> gpair(n);
  for (size_t i = 0; i < n; ++i) {
    const float hess = i % 40 < 2 ? -1.0f : static_cast<float>(rng.next_f64());
    gpair[i] = {static_cast<float>(rng.next_f64() * 2 - 1), hess};
  }
  return gpair;
}

TEST(ColumnGradient, EveryColumnAtOnceMatchesPlainBlockedSums) {
  // Pages of 9000, 9000 and 2000 rows, so columns span 1 to 3 blocks per page. Column 0 is
  // dense, column 1 has one gap, column 2 is a third full, column 3 lives in the first page
  // only, column 4 is empty; every twentieth row has a negative hessian.
  constexpr uint64_t kRows = 20000;
  constexpr uint64_t kCols = 5;
  constexpr size_t kGroups = 2;
  Mt19937 rng(3);
  std::vector<float> cells(kRows * kCols, fixtures::kMissing);
  for (uint64_t r = 0; r < kRows; ++r) {
    float* row = cells.data() + r * kCols;
    row[0] = static_cast<float>(rng.next_f64() * 4 - 2);
    if (r != 5000) row[1] = static_cast<float>(rng.next_f64());
    if (r % 3 == 0) row[2] = static_cast<float>(rng.next_f64() * 10);
    if (r < 7000) row[3] = static_cast<float>(rng.next_f64() - 0.5);
  }
  const DMatrix m = fixtures::dense_matrix(cells, kCols);
  const CscPages pages = CscPages::build(m, 9000, false);
  ASSERT_EQ(pages.pages.size(), 3u);
  const std::vector<GradientPair> gpair = pairs_with_negative_hessians(rng, kRows * kGroups);
  for (const size_t threads : {1, 8}) {
    for (size_t g = 0; g < kGroups; ++g) {
      const std::vector<GradientSum> all = pool(threads).install(
          [&] { return all_column_gradients(pages.pages, kCols, g, kGroups, gpair); });
      ASSERT_EQ(all.size(), kCols);
      for (uint64_t f = 0; f < kCols; ++f) {
        SCOPED_TRACE(testing::Message() << threads << " threads, group " << g << ", column " << f);
        const GradientSum expected = plain_column_sum(pages.pages, f, g, kGroups, gpair);
        EXPECT_EQ(all[f], expected);
        EXPECT_EQ(pool(threads).install(
                      [&] { return column_gradient(pages.pages, f, g, kGroups, gpair); }),
                  expected);
      }
    }
  }
}

TEST(ColumnGradient, PagesOfFullColumnsMatchPlainBlockedSums) {
  // Nine columns (eight read per row, then one alone) over pages of 9000, 9000 and 2000 rows. In
  // the "shifted" layout every column of a page holds as many entries, but even columns lack the
  // page's first row and odd ones its last, so their blocks cover other rows.
  constexpr uint64_t kRows = 20000;
  constexpr uint64_t kCols = 9;
  constexpr size_t kGroups = 2;
  struct Case {
    const char* name;
    bool shifted;
  } const kCases[] = {{"every cell stored", false}, {"columns shifted by a row", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Mt19937 rng(5);
    std::vector<float> cells(kRows * kCols);
    for (float& v : cells) v = static_cast<float>(rng.next_f64() * 4 - 2);
    if (c.shifted) {
      for (const uint64_t first : {0, 9000, 18000}) {
        const uint64_t last = std::min(first + 9000, kRows) - 1;
        for (uint64_t f = 0; f < kCols; ++f) {
          cells[(f % 2 == 0 ? first : last) * kCols + f] = fixtures::kMissing;
        }
      }
    }
    const DMatrix m = fixtures::dense_matrix(cells, kCols);
    const CscPages pages = CscPages::build(m, 9000, false);
    ASSERT_EQ(pages.pages.size(), 3u);
    const std::vector<GradientPair> gpair = pairs_with_negative_hessians(rng, kRows * kGroups);
    for (const size_t threads : {1, 8}) {
      for (size_t g = 0; g < kGroups; ++g) {
        const auto sums = [&](ColumnSums which) {
          return pool(threads).install(
              [&] { return all_column_gradients(pages.pages, kCols, g, kGroups, gpair, which); });
        };
        const std::vector<GradientSum> both = sums(ColumnSums::Both);
        const std::vector<GradientSum> grads = sums(ColumnSums::Gradients);
        for (uint64_t f = 0; f < kCols; ++f) {
          SCOPED_TRACE(testing::Message()
                       << threads << " threads, group " << g << ", column " << f);
          const GradientSum expected = plain_column_sum(pages.pages, f, g, kGroups, gpair);
          EXPECT_EQ(both[f], expected);
          EXPECT_EQ(grads[f], (GradientSum{expected.grad, 0.0}));
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
