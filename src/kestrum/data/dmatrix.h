// The library's input matrix: compressed sparse rows of f32 values (absent values are not
// stored) with the side information `MetaInfo`. Read-only during training.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrum/error.h"

namespace kestrum {

enum class FeatureType : uint8_t { Numerical = 0, Categorical = 1 };

// The weight counts a matrix's check accepts: one per row, or, for a ranking fit, also one per
// query group.
enum class WeightCount : uint8_t { PerRow, PerRowOrGroup };

struct MetaInfo {
  std::vector<float> labels;               // row-major, max(num_target, 1) per row
  std::vector<uint64_t> group_ptr;         // query-group row offsets; fewer than 2 = one group
  std::vector<FeatureType> feature_types;  // empty = all numerical
  // One per row; absent = 1.0. A ranking fit also takes one per query group.
  std::optional<std::vector<float>> weights;
  std::optional<std::vector<float>> base_margin;        // one per row, or per row and output group
  std::optional<std::vector<float>> label_lower_bound;  // absent = the row's label
  std::optional<std::vector<float>> label_upper_bound;  // absent = the row's label
  uint64_t num_row = 0;
  uint64_t num_col = 0;
  uint64_t num_target = 0;  // 0 until labels are set; readers treat it as 1

  // The weight of row i when the weights hold one per row (readers that may meet one weight per
  // query group use RowWeights).
  float weight(uint64_t i) const { return weights ? (*weights)[i] : 1.0f; }
  // The first label of row i.
  float label(uint64_t i) const { return labels[i * (num_target == 0 ? 1 : num_target)]; }
  // Index i of the bound, or of the labels without the target stride when no bound is set.
  float lower_bound(uint64_t i) const {
    return label_lower_bound ? (*label_lower_bound)[i] : labels[i];
  }
  float upper_bound(uint64_t i) const {
    return label_upper_bound ? (*label_upper_bound)[i] : labels[i];
  }
  // The (begin, end) row ranges of the query groups; one group of every row without boundaries.
  std::vector<std::pair<uint64_t, uint64_t>> groups() const;
  // The number of query groups, 1 without boundaries.
  size_t num_groups() const { return group_ptr.size() < 2 ? 1 : group_ptr.size() - 1; }
  // The weights hold one per query group, not one per row (a count that is both is per row).
  bool has_group_weights() const {
    return weights && weights->size() != num_row && weights->size() == num_groups();
  }
  bool is_categorical(uint64_t f) const {
    return f < feature_types.size() && feature_types[f] == FeatureType::Categorical;
  }
  // The fields the training call reads, in this order, against num_row: the labels
  // (max(num_target, 1) per row), the weights, the group boundaries when there are two or more,
  // the lower and the upper label bound. The fields are public, so a caller may have assigned
  // them directly; each gets the error its setter gives, except weights under PerRowOrGroup,
  // which get check_ranking_weights's. Base margins of another length are ignored by their
  // reader and not checked.
  Status check(WeightCount weights = WeightCount::PerRow) const;
};

// InvalidParameter "weight" unless the weights, when present, hold one per row or one per query
// group.
Status check_ranking_weights(const MetaInfo& info);

// One row's stored entries: ascending column indices and their values.
struct RowView {
  std::span<const uint32_t> col_idx;
  std::span<const float> values;
  size_t size() const { return col_idx.size(); }
};

class DMatrix {
 public:
  // Stores every cell that is neither NaN nor equal to `missing`; DataShape when the length of
  // `values` is not rows × cols.
  static Result<DMatrix> from_dense(std::span<const float> values, uint64_t rows, uint64_t cols,
                                    float missing);

  // Setters check before they change anything: on an error the matrix is unchanged.
  // One label per row; sets num_target to 1.
  Status set_labels(std::span<const float> labels);
  // num_target labels per row, row-major.
  Status set_labels_multi(std::span<const float> labels, uint64_t num_target);
  Status set_feature_types(std::span<const FeatureType> types);
  // One weight per row.
  Status set_weights(std::span<const float> weights);
  // One weight per query group of the boundaries already set, which ranking fits take.
  Status set_group_weights(std::span<const float> weights);
  // One margin per row, or one per row and output group.
  Status set_base_margin(std::span<const float> margins);
  // Query-group row offsets: starting at 0, non-decreasing, ending at num_row.
  Status set_group_ptr(std::span<const uint64_t> group_ptr);
  // Lower and upper ends of each row's censoring interval, one each per row.
  Status set_label_bounds(std::span<const float> lower, std::span<const float> upper);

  // Stored entries per column (num_col counters).
  std::vector<uint64_t> column_sizes() const;
  // A deep copy of the arrays and of the whole MetaInfo.
  DMatrix clone() const;

  RowView row(uint64_t i) const {
    const size_t begin = row_ptr[i];
    const size_t len = row_ptr[i + 1] - begin;
    return {{col_idx.data() + begin, len}, {values.data() + begin, len}};
  }
  uint64_t num_row() const { return info.num_row; }
  uint64_t num_col() const { return info.num_col; }
  uint64_t num_entries() const { return values.size(); }
  // Every cell is stored.
  bool is_dense() const { return num_entries() == info.num_row * info.num_col; }

  std::vector<uint64_t> row_ptr{0};
  std::vector<uint32_t> col_idx;
  std::vector<float> values;
  MetaInfo info;
};

}  // namespace kestrum
