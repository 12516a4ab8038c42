// The input matrix: which dense cells are stored, and how each setter checks its input and leaves
// the matrix untouched on an error.
#include "kestrum/data/dmatrix.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/special_values.h"

namespace kestrum {
namespace {

// Builds a matrix the case expects to be accepted. Missing defaults to NaN, so only NaN cells are
// left out unless a caller passes another value. A refused build is recorded as a test failure
// here.
DMatrix dense(std::vector<float> values, uint64_t rows, uint64_t cols, float missing = kNaN) {
  auto dm = DMatrix::from_dense(values, rows, cols, missing);
  EXPECT_TRUE(dm.has_value());
  return std::move(*dm);
}

// Passes only if the error is the DataShape kind, and then compares its expected and got fields.
// The ASSERT returns from this helper alone, so the calling test runs on, and the debug form shows
// which error came instead.
void expect_data_shape(const Error& error, uint64_t expected, uint64_t got) {
  const auto* shape = error.get_if<errors::DataShape>();
  ASSERT_NE(shape, nullptr) << error.debug();
  EXPECT_EQ(shape->expected, expected);
  EXPECT_EQ(shape->got, got);
}

// Overload for any result that offers has_value() and error(), so from_dense results and setter
// statuses share the check above. A success fails here before any error is read.
template <class R>
void expect_data_shape(const R& result, uint64_t expected, uint64_t got) {
  ASSERT_FALSE(result.has_value());
  expect_data_shape(result.error(), expected, got);
}

// Name and reason are compared as exact strings, so the wording of each message below is part of
// what is tested.
void expect_invalid(const Status& status, std::string_view name, std::string_view reason) {
  ASSERT_FALSE(status.has_value());
  const auto* invalid = status.error().get_if<errors::InvalidParameter>();
  ASSERT_NE(invalid, nullptr) << status.error().debug();
  EXPECT_EQ(invalid->name, name);
  EXPECT_EQ(invalid->reason, reason);
}

TEST(FromDense, StoresCellsThatAreNeitherNaNNorMissing) {
  struct Case {
    const char* name;
    std::vector<float> values;
    uint64_t rows, cols;
    float missing;
    std::vector<uint64_t> row_ptr;
    std::vector<uint32_t> col_idx;
    std::vector<float> stored;
    bool dense;
  };
  // row_ptr holds rows + 1 offsets into col_idx and values. In the NaN-missing case the rows are
  // {0, NaN}, {NaN, NaN} and {-0.0, 5}: row 0 keeps column 0, row 1 keeps nothing and row 2 keeps
  // both, giving {0, 1, 1, 3}. With missing 0.0, -0.0 compares equal to it and is dropped too, and
  // the NaN in row 2 goes as well. A matrix counts as dense when no cell was dropped, which holds
  // for both empty shapes.
  const Case cases[] = {
      {"no rows", {}, 0, 3, kNaN, {0}, {}, {}, true},
      {"no columns", {}, 3, 0, kNaN, {0, 0, 0, 0}, {}, {}, true},
      {"all stored", {1, 2, 3, 4}, 2, 2, kNaN, {0, 2, 4}, {0, 1, 0, 1}, {1, 2, 3, 4}, true},
      {"NaN missing keeps zeros, a NaN row is empty",
       {0, kNaN, kNaN, kNaN, -0.0f, 5},
       3,
       2,
       kNaN,
       {0, 1, 1, 3},
       {0, 0, 1},
       {0, -0.0f, 5},
       false},
      {"zero missing drops both zeros",
       {0, 1, -0.0f, 2, kNaN, 3},
       3,
       2,
       0.0f,
       {0, 1, 2, 3},
       {1, 1, 1},
       {1, 2, 3},
       false},
      {"any other missing value", {7, 1, 7, 7}, 2, 2, 7.0f, {0, 1, 1}, {1}, {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix dm = dense(c.values, c.rows, c.cols, c.missing);
    EXPECT_EQ(dm.row_ptr, c.row_ptr);
    EXPECT_EQ(dm.col_idx, c.col_idx);
    ASSERT_EQ(dm.values.size(), c.stored.size());
    for (size_t i = 0; i < c.stored.size(); ++i) {
      // Compared bit for bit because EXPECT_EQ on floats treats 0.0 and -0.0 as equal, and the
      // stored cell must keep its sign.
      EXPECT_EQ(std::bit_cast<uint32_t>(dm.values[i]), std::bit_cast<uint32_t>(c.stored[i]));
    }
    EXPECT_EQ(dm.is_dense(), c.dense);
    EXPECT_EQ(dm.num_row(), c.rows);
    EXPECT_EQ(dm.num_col(), c.cols);
    // A fresh matrix carries no meta info: no target count, labels, weights or base margin.
    EXPECT_EQ(dm.info.num_target, 0u);
    EXPECT_TRUE(dm.info.labels.empty());
    EXPECT_FALSE(dm.info.weights.has_value());
    EXPECT_FALSE(dm.info.base_margin.has_value());
  }
}

TEST(FromDense, RefusesAWrongLength) {
  const std::vector<float> values(5, 1.0f);
  // 2 rows by 3 columns want 6 values, and the 5 given are reported as got.
  const auto dm = DMatrix::from_dense(values, 2, 3, kNaN);
  expect_data_shape(dm, 6, 5);
  // A product beyond u64 can never match a slice, even one whose length it wraps to.
  const auto huge = DMatrix::from_dense({}, uint64_t{1} << 63, 2, kNaN);
  // 2^63 times 2 is 2^64, which would wrap to 0 and equal the empty slice. The product is reported
  // saturated at the u64 maximum instead.
  expect_data_shape(huge, std::numeric_limits<uint64_t>::max(), 0);
}

TEST(FromDense, RefusesCountsBeyondU32Ids) {
  // The largest u32 value. Row and column counts may not exceed it, so every id fits in 32 bits.
  constexpr uint64_t kLimit = 4294967295;
  struct Case {
    const char* name;
    uint64_t rows, cols;
    uint64_t limit;
    uint64_t got;
  };
  // Every case has zero rows or zero columns, so the empty slice matches the product and only the
  // count limit can fail. The limit is reported as expected and the count as got.
  const Case cases[] = {
      {"2^33 columns", 0, uint64_t{1} << 33, kLimit, uint64_t{1} << 33},
      {"2^32 + 1 columns", 0, (uint64_t{1} << 32) + 1, kLimit, (uint64_t{1} << 32) + 1},
      {"2^32 columns", 0, uint64_t{1} << 32, kLimit, uint64_t{1} << 32},
      {"2^32 rows", uint64_t{1} << 32, 0, kLimit, uint64_t{1} << 32},
      {"2^64 - 1 rows", std::numeric_limits<uint64_t>::max(), 0, kLimit,
       std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_data_shape(DMatrix::from_dense({}, c.rows, c.cols, kNaN), c.limit, c.got);
  }
  // Exactly 2^32 - 1 columns is accepted. With no rows, row_ptr is just its leading 0.
  const DMatrix widest = dense({}, 0, kLimit);
  EXPECT_EQ(widest.num_col(), kLimit);
  EXPECT_EQ(widest.row_ptr, (std::vector<uint64_t>{0}));
}

TEST(Labels, SingleAndMultiTarget) {
  DMatrix dm = dense({1, 2, 3}, 3, 1);
  // Nine values for 3 rows and 3 targets. Labels are row-major, so label(1) reads index 1 * 3, the
  // first target of row 1, which is 4.
  ASSERT_TRUE(dm.set_labels_multi(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}, 3).has_value());
  EXPECT_EQ(dm.info.num_target, 3u);
  EXPECT_EQ(dm.info.label(1), 4.0f);

  // The single-target setter also resets num_target from 3 to 1, so label(2) reads index 2.
  ASSERT_TRUE(dm.set_labels(std::vector<float>{10, 20, 30}).has_value());
  EXPECT_EQ(dm.info.num_target, 1u);
  EXPECT_EQ(dm.info.labels, (std::vector<float>{10, 20, 30}));
  EXPECT_EQ(dm.info.label(2), 30.0f);
}

TEST(Labels, ErrorsLeaveTheMatrixUnchanged) {
  DMatrix dm = dense({1, 2}, 2, 1);
  ASSERT_TRUE(dm.set_labels(std::vector<float>{5, 6}).has_value());
  // One label for 2 rows gives expected 2, got 1. The multi-target call wants 2 rows * 2 targets =
  // 4 but gets 3.
  expect_data_shape(dm.set_labels(std::vector<float>{1}), 2, 1);
  expect_data_shape(dm.set_labels_multi(std::vector<float>{1, 2, 3}, 2), 4, 3);
  // A zero target count is refused as InvalidParameter even for an empty list, which a length of 0
  // * 2 would otherwise match.
  expect_invalid(dm.set_labels_multi({}, 0), "num_target", "must be at least 1");
  expect_invalid(dm.set_labels_multi(std::vector<float>{1, 2}, 0), "num_target",
                 "must be at least 1");
  // Every refused call left the labels and target count from the first, accepted call in place.
  EXPECT_EQ(dm.info.labels, (std::vector<float>{5, 6}));
  EXPECT_EQ(dm.info.num_target, 1u);
}

TEST(MetaInfoReads, LabelStrideBoundsAndWeights) {
  // A bare MetaInfo with 2 rows and 4 labels, no bounds and no weights.
  MetaInfo info;
  info.num_row = 2;
  info.labels = {1, 2, 3, 4};
  EXPECT_EQ(info.label(1), 2.0f);  // num_target 0 reads like 1
  info.num_target = 2;
  // With 2 targets, label(1) reads index 1 * 2 = 2, the value 3.
  EXPECT_EQ(info.label(1), 3.0f);
  // With no bounds stored, both bound reads fall back to the label at index 1, which is 2.
  EXPECT_EQ(info.lower_bound(1), 2.0f);  // no target stride
  EXPECT_EQ(info.upper_bound(1), 2.0f);
  // With no weights stored, every row weighs 1.
  EXPECT_EQ(info.weight(1), 1.0f);
}

TEST(Groups, BoundariesOrOneGroupOfEveryRow) {
  struct Case {
    std::vector<uint64_t> group_ptr;
    std::vector<std::pair<uint64_t, uint64_t>> groups;
  };
  // groups() turns boundaries into half-open row ranges. Fewer than two entries, empty or just
  // {0}, read as one group of all 9 rows. Equal neighbours give an empty group, which is kept.
  const Case cases[] = {
      {{0, 5, 9}, {{0, 5}, {5, 9}}},
      {{0}, {{0, 9}}},
      {{}, {{0, 9}}},
      {{0, 0, 9}, {{0, 0}, {0, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group_ptr.size());
    MetaInfo info;
    info.num_row = 9;
    info.group_ptr = c.group_ptr;
    EXPECT_EQ(info.groups(), c.groups);
  }
}

TEST(SetGroupPtr, ChecksStartOrderAndEnd) {
  struct Case {
    std::vector<uint64_t> group_ptr;
    const char* reason;  // null: accepted
  };
  // The matrix has 4 rows, so boundaries must start at 0, never decrease and end at 4. Equal
  // neighbours pass and make an empty group. The index in the decrease message is the position of
  // the smaller value.
  const Case cases[] = {
      {{0, 2, 4}, nullptr},
      {{0, 4}, nullptr},
      {{0, 2, 2, 4}, nullptr},
      {{}, "group boundaries must start at 0, got an empty list"},
      {{1, 4}, "group boundaries must start at 0, got 1"},
      {{0, 3, 2, 4}, "group boundaries must not decrease, got 2 after 3 at index 2"},
      {{0, 2}, "group boundaries must end at the row count 4, got 2"},
      {{0}, "group boundaries must end at the row count 4, got 0"},
      {{0, 5}, "group boundaries must end at the row count 4, got 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason ? c.reason : "accepted");
    DMatrix dm = dense({1, 2, 3, 4}, 4, 1);
    // A prior group list, so a refused call can be seen to leave it in place.
    dm.info.group_ptr = {0, 1, 4};
    const Status status = dm.set_group_ptr(c.group_ptr);
    if (c.reason == nullptr) {
      ASSERT_TRUE(status.has_value()) << status.error().debug();
      EXPECT_EQ(dm.info.group_ptr, c.group_ptr);
    } else {
      expect_invalid(status, "group_ptr", c.reason);
      EXPECT_EQ(dm.info.group_ptr, (std::vector<uint64_t>{0, 1, 4}));
    }
  }
}

TEST(SetBaseMargin, OneOrMoreMarginsPerRow) {
  struct Case {
    uint64_t rows;
    size_t length;
    bool accepted;
  };
  // The margin count must be a positive multiple of the row count: 3 rows take 3 or 6, and 1 row
  // takes 5. With 0 rows only 0 margins pass. A refusal reports rows as expected and the length as
  // got.
  const Case cases[] = {
      {3, 3, true}, {3, 6, true},  {3, 0, false}, {3, 4, false},
      {0, 0, true}, {0, 2, false}, {1, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("rows {} length {}", c.rows, c.length));
    DMatrix dm = dense(std::vector<float>(c.rows, 1.0f), c.rows, 1);
    const std::vector<float> margins(c.length, 0.5f);
    const Status status = dm.set_base_margin(margins);
    if (c.accepted) {
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(dm.info.base_margin, margins);
    } else {
      expect_data_shape(status, c.rows, c.length);
      EXPECT_FALSE(dm.info.base_margin.has_value());
    }
  }
}

TEST(RowSetters, OneValuePerRowOrDataShape) {
  DMatrix dm = dense({1, 2, 3, 4, 5, 6}, 3, 2);
  // Weights go one per row, so 2 weights for 3 rows are refused and nothing is stored.
  expect_data_shape(dm.set_weights(std::vector<float>{1, 2}), 3, 2);
  EXPECT_FALSE(dm.info.weights.has_value());
  ASSERT_TRUE(dm.set_weights(std::vector<float>{0.5f, 2, 3}).has_value());
  EXPECT_EQ(dm.info.weight(0), 0.5f);

  // Feature types go one per column, not per row: 1 type for 2 columns reports expected 2, got 1.
  expect_data_shape(dm.set_feature_types(std::vector<FeatureType>{FeatureType::Categorical}), 2, 1);
  EXPECT_TRUE(dm.info.feature_types.empty());
  ASSERT_TRUE(dm.set_feature_types(
                    std::vector<FeatureType>{FeatureType::Numerical, FeatureType::Categorical})
                  .has_value());
  EXPECT_FALSE(dm.info.is_categorical(0));
  EXPECT_TRUE(dm.info.is_categorical(1));
  // A column past the stored types reads as not categorical.
  EXPECT_FALSE(dm.info.is_categorical(2));
}

TEST(SetLabelBounds, ReplacesBothOrNeither) {
  DMatrix dm = dense({1, 2}, 2, 1);
  ASSERT_TRUE(dm.set_labels(std::vector<float>{7, 8}).has_value());
  // Whichever list has the wrong length is the one reported, and neither list is stored.
  expect_data_shape(dm.set_label_bounds(std::vector<float>{1}, std::vector<float>{2, 3}), 2, 1);
  expect_data_shape(dm.set_label_bounds(std::vector<float>{1, 2}, std::vector<float>{3}), 2, 1);
  EXPECT_FALSE(dm.info.label_lower_bound.has_value());
  EXPECT_FALSE(dm.info.label_upper_bound.has_value());
  // With no bounds stored, lower_bound falls back to the label of row 1, which is 8.
  EXPECT_EQ(dm.info.lower_bound(1), 8.0f);

  ASSERT_TRUE(dm.set_label_bounds(std::vector<float>{1, 2}, std::vector<float>{3, 4}).has_value());
  EXPECT_EQ(dm.info.lower_bound(1), 2.0f);
  EXPECT_EQ(dm.info.upper_bound(1), 4.0f);
}

TEST(MetaInfoCheck, EachFieldAgainstTheRowCount) {
  struct Case {
    const char* name;
    void (*assign)(MetaInfo&);
    const char* expected;  // debug form of the error; null: accepted
  };
  // Each case edits a MetaInfo of 4 rows, 1 target and 4 labels. check() tests the labels, then
  // the weights, groups, lower bound and upper bound, and reports only the first failure, as the
  // last four cases show. A base margin passes even at 7 values for 4 rows.
  const Case cases[] = {
      {"labels only", [](MetaInfo&) {}, nullptr},
      {"a label short", [](MetaInfo& i) { i.labels.pop_back(); },
       "DataShape { expected: 4, got: 3 }"},
      {"no target count reads as one", [](MetaInfo& i) { i.num_target = 0; }, nullptr},
      {"two targets",
       [](MetaInfo& i) {
         i.num_target = 2;
         i.labels.resize(8);
       },
       nullptr},
      {"two targets, one label per row", [](MetaInfo& i) { i.num_target = 2; },
       "DataShape { expected: 8, got: 4 }"},
      {"a target count whose label count wraps to 0",
       [](MetaInfo& i) {
         // 2^62 targets times 4 rows is 2^64, which wraps to 0 and would match the emptied labels.
         // Expected is reported saturated instead.
         i.num_target = uint64_t{1} << 62;
         i.labels.clear();
       },
       "DataShape { expected: 18446744073709551615, got: 0 }"},
      {"a weight per row", [](MetaInfo& i) { i.weights = std::vector<float>(4, 1.0f); }, nullptr},
      {"a weight short", [](MetaInfo& i) { i.weights = std::vector<float>(3, 1.0f); },
       "DataShape { expected: 4, got: 3 }"},
      {"no group boundaries", [](MetaInfo& i) { i.group_ptr.clear(); }, nullptr},
      {"one boundary, whatever it says", [](MetaInfo& i) { i.group_ptr = {7}; }, nullptr},
      {"two groups",
       [](MetaInfo& i) {
         i.group_ptr = {0, 1, 4};
       },
       nullptr},
      {"groups past the rows",
       [](MetaInfo& i) {
         i.group_ptr = {0, 2, 5};
       },
       R"(InvalidParameter { name: "group_ptr", reason: "group boundaries must end at the row count 4, got 5" })"},
      {"groups not from 0",
       [](MetaInfo& i) {
         i.group_ptr = {1, 4};
       },
       R"(InvalidParameter { name: "group_ptr", reason: "group boundaries must start at 0, got 1" })"},
      {"decreasing groups",
       [](MetaInfo& i) {
         i.group_ptr = {0, 3, 2, 4};
       },
       R"(InvalidParameter { name: "group_ptr", reason: "group boundaries must not decrease, got 2 after 3 at index 2" })"},
      {"a lower bound short", [](MetaInfo& i) { i.label_lower_bound = std::vector<float>(3); },
       "DataShape { expected: 4, got: 3 }"},
      {"an upper bound long", [](MetaInfo& i) { i.label_upper_bound = std::vector<float>(5); },
       "DataShape { expected: 4, got: 5 }"},
      {"both bounds",
       [](MetaInfo& i) {
         i.label_lower_bound = std::vector<float>(4);
         i.label_upper_bound = std::vector<float>(4);
       },
       nullptr},
      {"a base margin of any length", [](MetaInfo& i) { i.base_margin = std::vector<float>(7); },
       nullptr},
      {"the labels come first",
       [](MetaInfo& i) {
         // Labels, weights and groups are all wrong here, yet only the short labels are reported.
         i.labels.pop_back();
         i.weights = std::vector<float>(3, 1.0f);
         i.group_ptr = {1, 4};
       },
       "DataShape { expected: 4, got: 3 }"},
      {"then the weights",
       [](MetaInfo& i) {
         i.weights = std::vector<float>(5, 1.0f);
         i.group_ptr = {1, 4};
         i.label_lower_bound = std::vector<float>(3);
       },
       "DataShape { expected: 4, got: 5 }"},
      {"then the groups",
       [](MetaInfo& i) {
         i.group_ptr = {1, 4};
         i.label_lower_bound = std::vector<float>(3);
       },
       R"(InvalidParameter { name: "group_ptr", reason: "group boundaries must start at 0, got 1" })"},
      {"then the lower bound",
       [](MetaInfo& i) {
         i.label_lower_bound = std::vector<float>(3);
         i.label_upper_bound = std::vector<float>(5);
       },
       "DataShape { expected: 4, got: 3 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetaInfo info;
    info.num_row = 4;
    info.num_target = 1;
    info.labels = {1, 2, 3, 4};
    c.assign(info);
    const Status status = info.check();
    if (c.expected == nullptr) {
      EXPECT_TRUE(status.has_value()) << status.error().debug();
    } else {
      ASSERT_FALSE(status.has_value());
      // The whole debug form is compared, so both the error kind and its fields must match.
      EXPECT_EQ(status.error().debug(), c.expected);
    }
  }
}

TEST(ColumnSizes, CountsStoredEntriesPerColumn) {
  // The rows are {1, NaN, 2}, {NaN, NaN, 3} and {4, NaN, 5}. Column 0 stores 1 and 4, column 1
  // stores nothing, and column 2 stores 2, 3 and 5.
  const DMatrix dm = dense({1, kNaN, 2, kNaN, kNaN, 3, 4, kNaN, 5}, 3, 3);
  EXPECT_EQ(dm.column_sizes(), (std::vector<uint64_t>{2, 0, 3}));
}

TEST(ColumnSizesDeathTest, StopsOnAColumnBeyondNumCol) {
  // The count runs on the worker pool, whose threads a forked child would lack.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DMatrix dm = dense({1, 2}, 1, 2);
  // Points the row's second stored entry at column 2 of a 2-column matrix, which column_sizes must
  // stop on rather than count.
  dm.col_idx[1] = 2;
  EXPECT_DEATH(dm.column_sizes(), "a stored column index is at or above num_col");
}

TEST(Clone, IsIndependentOfItsSource) {
  DMatrix source = dense({1, 2}, 2, 1);
  DMatrix copy = source.clone();
  // Labels set on the copy and a value changed in it must not show up in the source.
  ASSERT_TRUE(copy.set_labels(std::vector<float>{1, 2}).has_value());
  copy.values[0] = 9.0f;
  EXPECT_TRUE(source.info.labels.empty());
  EXPECT_EQ(source.values[0], 1.0f);
  // The copy starts with no weights, as its source had none.
  EXPECT_FALSE(copy.info.weights.has_value());
}

}  // namespace
}  // namespace kestrum
