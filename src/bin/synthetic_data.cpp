// The builders share one feature block so that a case's data differs from the shared set only
// where its group needs it. Label arithmetic is f32 in a fixed order for bit-identical labels.
#include "bin/synthetic_data.h"

#include <limits>
#include <span>
#include <vector>

#include "kestrum/data/fresh_array.h"
#include "kestrum/data/uninitialized_vector.h"

namespace kestrum::bench {
namespace {

// Both the missing marker given to from_dense and the value that remove_cells writes into a
// dropped cell.
constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();

void require_shape(uint64_t rows, uint64_t features) {
  // Zero features would make the `1 % features` index in row_values a division by zero, and zero
  // rows would leave no row to read.
  if (rows == 0 || features == 0) fatal("synthetic data needs at least one row and one feature");
}

// Row-major rows x features values, one draw per cell in position order. Every cell is drawn,
// so the block is not zeroed first; the table builds forty of these, and fresh pages are costly.
UninitializedVector<float> feature_block(uint64_t rows, uint64_t features) {
  require_shape(rows, features);
  UninitializedVector<float> block;
  resize_fresh(block, rows * features);
  // Every call restarts from the same seed, so blocks of equal shape are identical and data sets
  // differ only where a builder changes them.
  XorShift64Star gen(FEATURE_SEED);
  for (float& v : block) v = gen.next_unit();
  return block;
}

struct RowValues {
  float x0, x1, x2;
};

RowValues row_values(std::span<const float> block, uint64_t features, uint64_t r) {
  const float* row = block.data() + r * features;
  // With fewer than three columns the indices wrap back onto earlier columns: with one feature x1
  // and x2 are both column 0, and with two features x2 is column 0.
  return {row[0], row[1 % features], row[2 % features]};
}

// Example: x0 = 0.5 and x1 = 0.5 give 0.25 * 3 + 1.0 = 1.75; the brackets fix the f32 evaluation
// order.
float quadratic_label(const RowValues& x) { return (x.x1 * x.x1) * 3.0f + (x.x0 + x.x0); }

Result<DMatrix> matrix_with_labels(std::span<const float> block, uint64_t rows, uint64_t features,
                                   std::span<const float> labels) {
  auto dm = DMatrix::from_dense(block, rows, features, kMissing);
  // Labels are attached only when the matrix was built; otherwise the build error is returned as
  // it is.
  if (dm) KESTRUM_TRY(dm->set_labels(labels));
  return dm;
}

// Removes cell p when `remove(p, draw)` holds, one MISSING_SEED draw per cell in position order.
template <class Remove>
void remove_cells(std::span<float> block, Remove&& remove) {
  // A separate seed from the feature draws, restarted on each call, so which cells are removed
  // depends only on their positions and the cell count.
  XorShift64Star gen(MISSING_SEED);
  for (size_t p = 0; p < block.size(); ++p) {
    if (remove(p, gen.next_unit())) block[p] = kMissing;
  }
}

Result<DMatrix> make_data_with(uint64_t rows, uint64_t features, std::span<const float> labels) {
  const auto block = feature_block(rows, features);
  return matrix_with_labels(block, rows, features, labels);
}

}  // namespace

Result<DMatrix> make_data(uint64_t rows, uint64_t features) {
  const auto block = feature_block(rows, features);
  std::vector<float> labels(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    const RowValues x = row_values(block, features, r);
    // Example: the row above with x2 = 0.7 gets 1.75 + 1 = 2.75.
    labels[r] = quadratic_label(x) + (x.x2 > 0.5f ? 1.0f : 0.0f);
  }
  return matrix_with_labels(block, rows, features, labels);
}

Result<DMatrix> sparse_data(const BenchOptions& options) {
  const uint64_t rows = options.rows;
  const uint64_t features = options.features;
  auto block = feature_block(rows, features);
  std::vector<float> labels(rows);
  // The labels are taken before removal, so they read the complete values.
  for (uint64_t r = 0; r < rows; ++r) labels[r] = quadratic_label(row_values(block, features, r));
  // The draws lie in [0, 1), so each cell is dropped with a chance of about one in four.
  remove_cells(block, [](size_t, float u) { return u < 0.25f; });
  return matrix_with_labels(block, rows, features, labels);
}

Result<DMatrix> unit_label_data(uint64_t rows, uint64_t features) {
  std::vector<float> labels(rows);
  // Rows 0, 3, 6 and so on get 1; all others get 0.
  for (uint64_t r = 0; r < rows; ++r) labels[r] = r % 3 == 0 ? 1.0f : 0.0f;
  return make_data_with(rows, features, labels);
}

Result<DMatrix> class_label_data(const BenchOptions& options, uint32_t k) {
  if (k == 0) fatal("class labels need at least one class");
  std::vector<float> labels(options.rows);
  // Example: k = 3 gives the labels 0, 1, 2, 0, 1, 2, and so on.
  for (uint64_t r = 0; r < options.rows; ++r) labels[r] = static_cast<float>(r % k);
  return make_data_with(options.rows, options.features, labels);
}

Result<DMatrix> categorical_data(uint64_t rows, uint64_t features, uint32_t n) {
  if (n == 0) fatal("categorical data needs at least one category");
  auto block = feature_block(rows, features);
  std::vector<float> labels(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    float* row = block.data() + r * features;
    // Codes wrap in 32 bits on purpose: they must not depend on the width of the row index.
    const uint32_t r32 = static_cast<uint32_t>(r);
    // Example: n = 5 and r = 3 give code 21 mod 5 = 1 in column 0 and 39 mod 5 = 4 in column 1.
    const uint32_t code0 = (7u * r32) % n;
    row[0] = static_cast<float>(code0);
    if (features >= 2) row[1] = static_cast<float>((13u * r32) % n);
    // Even codes add 1. The second term is column 2's value, or a code column when there are fewer
    // than three features.
    labels[r] = (code0 % 2 == 0 ? 1.0f : 0.0f) + row[2 % features];
  }
  std::vector<FeatureType> types(features, FeatureType::Numerical);
  types[0] = FeatureType::Categorical;
  if (features >= 2) types[1] = FeatureType::Categorical;
  auto dm = matrix_with_labels(block, rows, features, labels);
  // The types are set only once the matrix and its labels were built.
  if (dm) KESTRUM_TRY(dm->set_feature_types(types));
  return dm;
}

Result<DMatrix> graded_sparsity_data(const BenchOptions& options) {
  const uint64_t rows = options.rows;
  const uint64_t features = options.features;
  auto block = feature_block(rows, features);
  std::vector<float> labels(rows);
  // The label is twice the last column's value, read before any cell is removed.
  for (uint64_t r = 0; r < rows; ++r) labels[r] = block[r * features + features - 1] * 2.0f;
  const float width = static_cast<float>(features);
  remove_cells(block, [&](size_t p, float u) {
    // For column j (from 0) cells survive when the draw is at most (j + 1) / F. With F = 4, column
    // 0 keeps about a quarter of its cells; the last column has keep = 1 and, since draws are
    // below 1, loses none.
    const float keep = static_cast<float>(p % features + 1) / width;
    return u > keep;
  });
  return matrix_with_labels(block, rows, features, labels);
}

Result<DMatrix> multi_target_data(const BenchOptions& options, uint64_t targets) {
  const uint64_t rows = options.rows;
  const uint64_t features = options.features;
  auto dm = make_data(rows, features);
  // A failed base build is returned before any multi-target labels are made.
  if (!dm) return dm;
  std::vector<float> labels(rows * targets);
  for (uint64_t r = 0; r < rows; ++r) {
    const float base = unit_hash(r * features);
    // The modulo binds tighter than the plus, so the index is r * features + 1 when there are two
    // or more features, and r * features, equal to base, when there is one.
    const float slope = unit_hash(r * features + 1 % features);
    for (uint64_t t = 0; t < targets; ++t) {
      // Target t is base + 0.25 * t * slope, so target 0 is base itself.
      labels[r * targets + t] = (static_cast<float>(t) * 0.25f) * slope + base;
    }
  }
  // The labels are row-major, with `targets` consecutive values for each row.
  KESTRUM_TRY(dm->set_labels_multi(labels, targets));
  return dm;
}

}  // namespace kestrum::bench
