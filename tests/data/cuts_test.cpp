// Histogram cuts: per-column cuts and minimum values on hand-worked columns, the weight and
// category-code checks, and independence from the thread count.
#include "kestrum/data/cuts.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fixtures/float_bits.h"
#include "fixtures/special_values.h"
#include "kestrum/rng.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// Short aliases for the two column types used throughout.
constexpr FeatureType kNum = FeatureType::Numerical;
constexpr FeatureType kCat = FeatureType::Categorical;

// The sentinel above a feature's largest value.
float sentinel(float last) { return last + (std::fabs(last) + 1e-5f); }

// A matrix from row-major values (NaN = absent) with the given column types.
DMatrix matrix(const std::vector<float>& values, const std::vector<FeatureType>& types) {
  const uint64_t cols = types.size();
  // The row count is the value count divided by the column count; NaN cells become absent entries.
  auto dm = DMatrix::from_dense(values, values.size() / cols, cols, kNaN);
  // ASSERT macros can only be used in functions returning void, so failures here are recorded with
  // EXPECT.
  EXPECT_TRUE(dm.has_value());
  EXPECT_TRUE(dm->set_feature_types(types).has_value());
  return std::move(*dm);
}

TEST(BuildCuts, OneColumn) {
  struct Case {
    const char* name;
    std::vector<float> column;
    FeatureType type;
    std::vector<float> cuts;
    float min_val;
  };
  // Numerical columns drop their smallest value as a cut and end with the sentinel. Their min_val
  // is -1e-5 when the smallest value is non-negative, and twice that value minus 1e-5 when
  // negative, as -2 gives -4.00001. A column without values takes min 1e-5 and the single cut
  // 3e-5. Categorical columns get one cut per code from 0 up to the largest whole code, with min
  // 0.
  const Case cases[] = {
      {"values 1, 2, 3", {1, 2, 3}, kNum, {2, 3, sentinel(3)}, -1e-5f},
      {"only 5", {kNaN, 5, kNaN}, kNum, {sentinel(5)}, -1e-5f},
      {"only -2", {-2, kNaN}, kNum, {sentinel(-2)}, (-2.0f - 2.0f) + -1e-5f},
      {"no values", {kNaN, kNaN}, kNum, {1e-5f + (1e-5f + 1e-5f)}, 1e-5f},
      {"no rows", {}, kNum, {1e-5f + (1e-5f + 1e-5f)}, 1e-5f},
      {"repeated value", {4, 4, 1, 4}, kNum, {4, sentinel(4)}, -1e-5f},
      {"negative smallest", {0.5f, -3}, kNum, {0.5f, sentinel(0.5f)}, (-3.0f - 3.0f) + -1e-5f},
      {"categorical 0 and 3", {3, 0, kNaN, 3}, kCat, {0, 1, 2, 3}, 0},
      {"categorical without values", {kNaN, kNaN}, kCat, {0}, 0},
      {"categorical whole part of 2.5", {2.5f, 1}, kCat, {0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cuts = build_cuts(matrix(c.column, {c.type}), 256);
    ASSERT_TRUE(cuts.has_value()) << cuts.error().debug();
    EXPECT_EQ(float_bits(cuts->cut_values), float_bits(c.cuts));
    // With one column, cut_ptrs is just 0 and the number of cuts.
    EXPECT_EQ(cuts->cut_ptrs, (std::vector<uint32_t>{0, static_cast<uint32_t>(c.cuts.size())}));
    EXPECT_EQ(float_bits(cuts->min_vals), float_bits({c.min_val}));
    // categorical holds one true entry for a categorical column and stays empty for a numerical
    // one.
    EXPECT_EQ(cuts->categorical, std::vector<bool>(c.type == kCat ? 1 : 0, true));
  }
  // The worked figures behind the formulas above.
  EXPECT_FLOAT_EQ(sentinel(3), 6.00001f);
  EXPECT_FLOAT_EQ(sentinel(5), 10.00001f);
  // sentinel(-2) is -2 + (2 + 1e-5), which leaves only a tiny positive value.
  EXPECT_NEAR(sentinel(-2), 1.0014e-5f, 1e-8f);
  EXPECT_FLOAT_EQ((-2.0f - 2.0f) + -1e-5f, -4.00001f);
  EXPECT_FLOAT_EQ(1e-5f + (1e-5f + 1e-5f), 3e-5f);
}

TEST(BuildCuts, FeaturesFollowEachOther) {
  // Columns: numerical 1..3, categorical codes up to 3, numerical without values.
  const std::vector<float> values = {1, 0, kNaN, 2, 3, kNaN, 3, 1, kNaN};
  const auto mixed = build_cuts(matrix(values, {kNum, kCat, kNum}), 256);
  ASSERT_TRUE(mixed.has_value());
  // Column 0 holds 1, 2, 3 and gets three cuts. Column 1 holds codes 0, 3, 1 and gets four cuts, 0
  // to 3. Column 2 has no values and gets one cut.
  EXPECT_EQ(mixed->cut_ptrs, (std::vector<uint32_t>{0, 3, 7, 8}));
  EXPECT_EQ(mixed->categorical, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(float_bits(mixed->min_vals), float_bits({-1e-5f, 0, 1e-5f}));

  const auto numerical = build_cuts(matrix(values, {kNum, kNum, kNum}), 256);
  ASSERT_TRUE(numerical.has_value());
  EXPECT_TRUE(numerical->categorical.empty());
  // Read as numerical, column 1 gives cuts 1, 3 and the sentinel, three instead of four.
  EXPECT_EQ(numerical->cut_ptrs, (std::vector<uint32_t>{0, 3, 6, 7}));
}

TEST(BuildCuts, MaxBinTwoKeepsOneQuantileAndTheSentinel) {
  std::vector<float> column;
  // 389 and 1000 share no factor, so the column holds each integer from 0 to 999 exactly once, in
  // scrambled order.
  for (int i = 0; i < 1000; ++i) column.push_back(static_cast<float>((i * 389) % 1000));
  const auto cuts = build_cuts(matrix(column, {kNum}), 2);
  ASSERT_TRUE(cuts.has_value());
  ASSERT_EQ(cuts->cut_values.size(), 2u);
  // One quantile near the median (rank error 1/16 of the weight), then the sentinel.
  EXPECT_GE(cuts->cut_values[0], 430.0f);
  EXPECT_LE(cuts->cut_values[0], 570.0f);
  EXPECT_EQ(cuts->cut_values[1], sentinel(999));
}

TEST(BuildCutsWeighted, WeightsMoveTheQuantiles) {
  // Values 1..5 with max_bin 2 keep the middle-ranked value: 3 at unit weights, 4 when it
  // weighs 10.
  const std::vector<float> column = {1, 2, 3, 4, 5};
  const std::vector<float> heavy_four = {1, 1, 1, 10, 1};
  DMatrix dm = matrix(column, {kNum});
  const auto uniform = build_cuts(dm, 2);
  const auto sliced = build_cuts_weighted(dm, 2, heavy_four);
  // The weights are attached only after the uniform and sliced builds, so the matrix carried no
  // weights of its own during them.
  ASSERT_TRUE(dm.set_weights(heavy_four).has_value());
  const auto from_meta = build_cuts(dm, 2);
  ASSERT_TRUE(uniform && sliced && from_meta);
  EXPECT_EQ(uniform->cut_values, (std::vector<float>{3, sentinel(5)}));
  EXPECT_EQ(sliced->cut_values, (std::vector<float>{4, sentinel(5)}));
  EXPECT_EQ(from_meta->cut_values, (std::vector<float>{4, sentinel(5)}));
  // An explicit slice replaces the matrix's own weights.
  const auto explicit_uniform = build_cuts_weighted(dm, 2, std::vector<float>(5, 1.0f));
  ASSERT_TRUE(explicit_uniform);
  EXPECT_EQ(explicit_uniform->cut_values, uniform->cut_values);
}

TEST(BuildCutsWeighted, ZeroWeightRowsOnlyWidenCategoricalRanges) {
  // Four rows of two columns: numerical 1, 2, 3, 100 and categorical 0, 1, 2, 7.
  const std::vector<float> values = {1, 0, 2, 1, 3, 2, 100, 7};
  const DMatrix dm = matrix(values, {kNum, kCat});
  const auto cuts = build_cuts_weighted(dm, 256, std::vector<float>{1, 1, 1, 0});
  ASSERT_TRUE(cuts.has_value());
  // Row 3 weighs 0, so 100 leaves no mark on the numerical cuts, but its code 7 still extends the
  // categorical cuts to 0..7.
  EXPECT_EQ(float_bits(cuts->cut_values), float_bits({2, 3, sentinel(3), 0, 1, 2, 3, 4, 5, 6, 7}));

  // Every row weighing 0: the numerical column is treated like one without values.
  const auto none = build_cuts_weighted(dm, 256, std::vector<float>(4, 0.0f));
  ASSERT_TRUE(none.has_value());
  // The categorical min stays 0, and its cuts below still reach code 7.
  EXPECT_EQ(float_bits(none->min_vals), float_bits({1e-5f, 0}));
  EXPECT_EQ(float_bits(none->cut_values),
            float_bits({1e-5f + (1e-5f + 1e-5f), 0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(BuildCutsWeighted, WeightsOfTheWrongLength) {
  // The weight check comes before the code check.
  const DMatrix dm = matrix({1, -1, 2, 0, 3, 0}, {kNum, kCat});
  const auto cuts = build_cuts_weighted(dm, 256, std::vector<float>{1, 1});
  ASSERT_FALSE(cuts.has_value());
  const auto* shape = cuts.error().get_if<errors::DataShape>();
  ASSERT_NE(shape, nullptr) << cuts.error().debug();
  EXPECT_EQ(shape->expected, 3u);
  EXPECT_EQ(shape->got, 2u);
}

TEST(BuildCuts, CategoryCodesMustLieInRange) {
  struct Case {
    const char* name;
    std::vector<float> values;  // rows of three categorical columns
    int failing_column;         // -1: accepted
  };
  // The accepted range is [0, 16777216), below 2^24. 16777216 itself, -1, -0.5 and infinity fail,
  // while 16777215 passes. In the two-row case column 1 fails with -1 and column 2 with 3e7, and
  // the error names column 1.
  const Case cases[] = {
      {"16777216", {16777216.0f, 0, 0}, 0},
      {"-1", {0, -1, 0}, 1},
      {"-0.5", {0, 0, -0.5f}, 2},
      {"infinity", {kInf, 0, 0}, 0},
      {"lowest failing column reported", {1, -1, 1, 1, 1, 3e7f}, 1},
      {"codes 16777215 and 0 pass", {16777215.0f, 0, 0, 0, 0, 0}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cuts = build_cuts(matrix(c.values, {kCat, kCat, kCat}), 256);
    if (c.failing_column < 0) {
      ASSERT_TRUE(cuts.has_value());
      // Codes 0 to 16777215 each get a bin, so the column has 16777216 cuts and the one at index
      // 16777215 is that code.
      EXPECT_EQ(cuts->feature_bins(0), 16777216u);
      EXPECT_EQ(cuts->cut_values[16777215], 16777215.0f);
      continue;
    }
    ASSERT_FALSE(cuts.has_value());
    const auto* invalid = cuts.error().get_if<errors::InvalidParameter>();
    ASSERT_NE(invalid, nullptr) << cuts.error().debug();
    EXPECT_EQ(invalid->name, "feature_types");
    // The failing column's index is spliced into an otherwise fixed message.
    EXPECT_EQ(invalid->reason, "column " + std::to_string(c.failing_column) +
                                   " is marked categorical but holds values outside [0, "
                                   "16777216); category codes must be non-negative whole numbers");
  }
}

TEST(BuildCuts, ZeroWeightRowsStillHaveTheirCodesChecked) {
  DMatrix dm = matrix({1, 5, -1}, {kCat});
  // Row 2 weighs 0 but still holds the invalid code -1, and the build still fails.
  ASSERT_TRUE(dm.set_weights(std::vector<float>{1, 1, 0}).has_value());
  const auto cuts = build_cuts(dm, 256);
  ASSERT_FALSE(cuts.has_value());
  EXPECT_NE(cuts.error().get_if<errors::InvalidParameter>(), nullptr);
}

// Restricts the calling thread to the first `count` CPUs it may use, restoring on destruction;
// num_threads() follows the calling thread's affinity.
class CpuLimit {
 public:
  // Takes the first count CPUs of the original set, scanning up from CPU 0; fewer are kept if the
  // thread may use fewer.
  explicit CpuLimit(size_t count) {
    EXPECT_EQ(sched_getaffinity(0, sizeof(original_), &original_), 0);
    cpu_set_t limited;
    CPU_ZERO(&limited);
    size_t kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
      if (!CPU_ISSET(cpu, &original_)) continue;
      CPU_SET(cpu, &limited);
      ++kept;
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof(limited), &limited), 0);
  }
  // Restores the affinity saved by the constructor.
  ~CpuLimit() { sched_setaffinity(0, sizeof(original_), &original_); }
  // Not copyable, so the saved set is restored only by the one object that took it.
  CpuLimit(const CpuLimit&) = delete;
  CpuLimit& operator=(const CpuLimit&) = delete;

 private:
  cpu_set_t original_;
};

// Mixed numerical and categorical columns with uneven weights, large enough that every sketch
// flushes its queue many times; `missing_share` of the cells absent.
DMatrix random_matrix(double missing_share) {
  // The fixed seed 42 makes every call return the same matrix, which later tests rely on by
  // building it more than once.
  constexpr uint64_t kRows = 20000;
  const std::vector<FeatureType> types = {kNum, kCat, kNum, kNum, kNum, kCat,
                                          kNum, kNum, kNum, kNum, kNum, kNum};
  Mt19937 rng(42);
  std::vector<float> values;
  std::vector<float> weights;
  for (uint64_t r = 0; r < kRows; ++r) {
    for (size_t f = 0; f < types.size(); ++f) {
      const double u = rng.next_f64();
      if (u < missing_share) {
        values.push_back(kNaN);
      } else if (types[f] == kCat) {
        // Categorical cells draw codes 0 to 29.
        values.push_back(static_cast<float>(uniform_int_below(rng, 30)));
      } else {
        // Numerical cells are scaled by the column index plus one, so columns differ in range.
        values.push_back(static_cast<float>((rng.next_f64() - 0.3) * (f + 1) * 100));
      }
    }
    // Every 17th row weighs 0; the rest weigh below 2.
    weights.push_back(r % 17 == 0 ? 0.0f : static_cast<float>(rng.next_f64() * 2));
  }
  DMatrix dm = matrix(values, types);
  EXPECT_TRUE(dm.set_weights(weights).has_value());
  return dm;
}

TEST(BuildCuts, IdenticalForAnyThreadCount) {
  const size_t available = num_threads();
  for (const double missing_share : {0.0, 0.25}) {
    SCOPED_TRACE(missing_share);
    const DMatrix dm = random_matrix(missing_share);
    // With no missing share every cell is stored, and the matrix reports itself dense.
    EXPECT_EQ(dm.is_dense(), missing_share == 0.0);
    const auto build_on = [&](size_t cpus) {
      // The limit lasts only for this build; the destructor restores the affinity when the lambda
      // returns.
      CpuLimit limit(cpus);
      EXPECT_EQ(num_threads(), cpus);
      auto cuts = build_cuts(dm, 16);
      EXPECT_TRUE(cuts.has_value());
      return std::move(*cuts);
    };
    const HistogramCuts one = build_on(1);
    // More than 96 bins over 12 columns means the comparison covers real quantile output, not just
    // sentinels.
    EXPECT_GT(one.total_bins(), 12u * 8u);
    for (const size_t cpus : {size_t{2}, std::min<size_t>(8, available)}) {
      // Counts above the available CPUs are skipped. With one CPU no comparison runs, and with two
      // the second entry repeats 2.
      if (cpus > available) continue;
      SCOPED_TRACE(cpus);
      const HistogramCuts many = build_on(cpus);
      EXPECT_EQ(many.cut_ptrs, one.cut_ptrs);
      EXPECT_EQ(float_bits(many.cut_values), float_bits(one.cut_values));
      EXPECT_EQ(float_bits(many.min_vals), float_bits(one.min_vals));
      EXPECT_EQ(many.categorical, one.categorical);
    }
  }
}

// Wide matrices are read in more, shorter row blocks than narrow ones; a column's cuts must not
// change with the columns beside it, whether entries sit at fixed places or are located per row.
TEST(BuildCuts, AColumnsCutsIgnoreTheColumnsBesideIt) {
  constexpr uint64_t kRows = 20000;
  constexpr size_t kExtra = 60;
  for (const double missing_share : {0.0, 0.3}) {
    SCOPED_TRACE(missing_share);
    Mt19937 rng(7);
    std::vector<float> narrow;
    std::vector<float> wide;
    std::vector<float> weights;
    for (uint64_t r = 0; r < kRows; ++r) {
      for (size_t f = 0; f < 2; ++f) {
        const float v =
            rng.next_f64() < missing_share ? kNaN : static_cast<float>(rng.next_f64() * 100 - 20);
        narrow.push_back(v);
        wide.push_back(v);
      }
      // Sixty constant columns follow the two random ones in each wide row, so columns 0 and 1 are
      // the same in both matrices.
      for (size_t f = 0; f < kExtra; ++f) wide.push_back(1.0f);
      weights.push_back(r % 13 == 0 ? 0.0f : static_cast<float>(rng.next_f64()));
    }
    const DMatrix two = matrix(narrow, {kNum, kNum});
    const DMatrix many = matrix(wide, std::vector<FeatureType>(2 + kExtra, kNum));
    const auto alone = build_cuts_weighted(two, 64, weights);
    const auto beside = build_cuts_weighted(many, 64, weights);
    ASSERT_TRUE(alone.has_value() && beside.has_value());
    // cut_ptrs[2] is where the second column's cuts end, so it counts the cuts of both compared
    // columns.
    const uint32_t shared = alone->cut_ptrs[2];
    EXPECT_GT(shared, 100u);
    // The first three offsets, the first shared cut values and the first two minimums must match
    // bit for bit.
    EXPECT_EQ(std::vector(beside->cut_ptrs.begin(), beside->cut_ptrs.begin() + 3), alone->cut_ptrs);
    EXPECT_EQ(float_bits({beside->cut_values.begin(), beside->cut_values.begin() + shared}),
              float_bits(alone->cut_values));
    EXPECT_EQ(float_bits({beside->min_vals.begin(), beside->min_vals.begin() + 2}),
              float_bits(alone->min_vals));
  }
}

// The scan regroups rows piece by piece and block by block; each column's sketch must still see
// exactly its own stored values in row order. Reference: the column's stored values alone, with
// their rows' weights, as a one-column matrix. Wide matrices take a block per 512-row piece.
TEST(BuildCutsWeighted, AColumnSeesItsOwnValuesInRowOrder) {
  struct Case {
    const char* name;
    uint64_t rows;
    size_t cols;
    double missing_share;
  };
  const Case cases[] = {
      {"narrow, dense, many pieces", 5000, 3, 0.0},
      {"narrow, sparse, many pieces", 5000, 3, 0.3},
      {"wide, dense, many blocks", 1300, 1100, 0.0},
      {"wide, sparse, many blocks", 1300, 1100, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mt19937 rng(11);
    std::vector<float> values;
    std::vector<float> weights;
    for (uint64_t r = 0; r < c.rows; ++r) {
      for (size_t f = 0; f < c.cols; ++f) {
        const bool absent = rng.next_f64() < c.missing_share;
        // Columns on different scales, so that values landing in the wrong column show.
        const auto v = static_cast<float>(rng.next_f64() * static_cast<double>(f + 1));
        values.push_back(absent ? kNaN : v);
      }
      // Every 11th row weighs 0 and the rest between 0.1 and 1.1.
      weights.push_back(r % 11 == 0 ? 0.0f : static_cast<float>(0.1 + rng.next_f64()));
    }
    const DMatrix dm = matrix(values, std::vector<FeatureType>(c.cols, kNum));
    const auto cuts = build_cuts_weighted(dm, 32, weights);
    ASSERT_TRUE(cuts.has_value());
    // The first three columns and the last one; in the wide cases the last sits far from the
    // others.
    for (const size_t f : {size_t{0}, size_t{1}, size_t{2}, c.cols - 1}) {
      SCOPED_TRACE(f);
      std::vector<float> column;
      std::vector<float> column_weights;
      for (uint64_t r = 0; r < c.rows; ++r) {
        const float v = values[r * c.cols + f];
        if (std::isnan(v)) continue;
        column.push_back(v);
        column_weights.push_back(weights[r]);
      }
      const auto alone = build_cuts_weighted(matrix(column, {kNum}), 32, column_weights);
      ASSERT_TRUE(alone.has_value());
      // More than 20 cuts, so a wrong value order or a stray value from another column would
      // change the comparison.
      EXPECT_GT(alone->cut_values.size(), 20u);
      EXPECT_EQ(float_bits({cuts->cut_values.begin() + cuts->cut_ptrs[f],
                            cuts->cut_values.begin() + cuts->cut_ptrs[f + 1]}),
                float_bits(alone->cut_values));
      EXPECT_EQ(std::bit_cast<uint32_t>(cuts->min_vals[f]),
                std::bit_cast<uint32_t>(alone->min_vals[0]));
    }
  }
}

// A workspace only lends buffers: builds of different shapes, weights, bin counts and column types
// through one workspace give exactly the cuts of fresh builds, whatever ran before.
TEST(BuildCutsWeighted, AWorkspaceCarriesNothingFromBuildToBuild) {
  DMatrix numerical = random_matrix(0.0);
  // Same cells as the dense matrix but every column numerical, so the workspace also serves a
  // build with no categorical columns.
  ASSERT_TRUE(numerical.set_feature_types(std::vector<FeatureType>(12, kNum)).has_value());
  const DMatrix dense = random_matrix(0.0);
  const DMatrix sparse = random_matrix(0.25);
  const DMatrix small = matrix({3, 1, kNaN, 2, 7, kNaN, 1, 4}, {kNum, kCat});
  std::vector<float> hessians(dense.num_row());
  for (uint64_t r = 0; r < hessians.size(); ++r)
    hessians[r] = 0.25f / static_cast<float>(1 + r % 7);
  struct Build {
    const char* name;
    const DMatrix* dm;
    uint32_t max_bin;
    bool weighted;
  };
  // The dense matrix comes back last, now weighted, after builds of other shapes, bin counts and
  // column types have used the workspace.
  const Build builds[] = {
      {"dense", &dense, 64, false},      {"sparse", &sparse, 16, true},
      {"small", &small, 256, false},     {"all numerical", &numerical, 256, true},
      {"dense again", &dense, 64, true},
  };
  CutsWorkspace workspace;
  for (const Build& b : builds) {
    SCOPED_TRACE(b.name);
    std::optional<std::span<const float>> weights;
    // Only matrices with as many rows as hessians get them; otherwise weights stays empty.
    if (b.weighted && b.dm->num_row() == hessians.size()) weights = hessians;
    // The same build runs once through the shared workspace and once without one, and the two must
    // agree bit for bit.
    const auto reused = build_cuts_weighted(*b.dm, b.max_bin, weights, workspace);
    const auto fresh = build_cuts_weighted(*b.dm, b.max_bin, weights);
    ASSERT_TRUE(reused.has_value() && fresh.has_value());
    EXPECT_EQ(reused->cut_ptrs, fresh->cut_ptrs);
    EXPECT_EQ(float_bits(reused->cut_values), float_bits(fresh->cut_values));
    EXPECT_EQ(float_bits(reused->min_vals), float_bits(fresh->min_vals));
    EXPECT_EQ(reused->categorical, fresh->categorical);
  }
}

}  // namespace
}  // namespace kestrum
