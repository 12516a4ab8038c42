// Building the input matrix from dense values and setting its side information. Every setter
// checks its input completely before it changes anything.
#include "kestrum/data/dmatrix.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrum/algorithm.h"
#include "kestrum/data/fresh_array.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// Row ids (the column index, the column pages, the row partitioner) and column ids (`col_idx`,
// the column sampler's feature count) are stored as u32, so a larger count could never train.
constexpr uint64_t kMaxRows = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxCols = std::numeric_limits<uint32_t>::max();

// a × b, or the largest u64 when the product does not fit: no slice can be that long, so a
// length check against it fails as it should.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

Status check_length(uint64_t expected, size_t got) {
  if (got != expected) return fail(Error::data_shape(expected, got));
  return {};
}

// The one rule per field, shared by the setters and `MetaInfo::check`.
Status check_labels(uint64_t num_row, uint64_t num_target, size_t got) {
  return check_length(saturating_mul(std::max<uint64_t>(num_target, 1), num_row), got);
}

// A non-empty list of query-group boundaries.
Status check_group_bounds(std::span<const uint64_t> group_ptr, uint64_t num_row) {
  if (group_ptr.front() != 0) {
    return fail(Error::invalid(
        "group_ptr", fmt::format("group boundaries must start at 0, got {}", group_ptr.front())));
  }
  for (size_t k = 1; k < group_ptr.size(); ++k) {
    if (group_ptr[k] < group_ptr[k - 1]) {
      return fail(Error::invalid(
          "group_ptr",
          fmt::format("group boundaries must not decrease, got {} after {} at index {}",
                      group_ptr[k], group_ptr[k - 1], k)));
    }
  }
  if (group_ptr.back() != num_row) {
    return fail(Error::invalid(
        "group_ptr", fmt::format("group boundaries must end at the row count {}, got {}", num_row,
                                 group_ptr.back())));
  }
  return {};
}

// Weights and each label bound: one entry per row.
Status check_per_row(uint64_t num_row, size_t got) { return check_length(num_row, got); }

Status check_per_row(uint64_t num_row, const std::optional<std::vector<float>>& field) {
  return field ? check_per_row(num_row, field->size()) : Status{};
}

bool is_stored(float v, float missing) { return !std::isnan(v) && v != missing; }

// Rows per block of the parallel passes; blocks come from the matrix's shape alone.
constexpr uint64_t kFillBlock = 4096;
// Most per-block column counters the column count may hold at once.
constexpr uint64_t kMaxBlockCounters = uint64_t{1} << 20;

}  // namespace

Status MetaInfo::check(WeightCount accepted) const {
  KESTRUM_TRY(check_labels(num_row, num_target, labels.size()));
  if (accepted == WeightCount::PerRowOrGroup) {
    KESTRUM_TRY(check_ranking_weights(*this));
  } else {
    KESTRUM_TRY(check_per_row(num_row, weights));
  }
  // Fewer than two boundaries is the one group of every row.
  if (group_ptr.size() >= 2) KESTRUM_TRY(check_group_bounds(group_ptr, num_row));
  KESTRUM_TRY(check_per_row(num_row, label_lower_bound));
  return check_per_row(num_row, label_upper_bound);
}

Status check_ranking_weights(const MetaInfo& info) {
  const size_t num_groups = info.num_groups();
  if (info.weights && info.weights->size() != num_groups && info.weights->size() != info.num_row) {
    return fail(Error::invalid(
        "weight", fmt::format("a ranking fit takes one weight per query group ({}), got {}",
                              num_groups, info.weights->size())));
  }
  return {};
}

std::vector<std::pair<uint64_t, uint64_t>> MetaInfo::groups() const {
  if (group_ptr.size() < 2) return {{0, num_row}};
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(group_ptr.size() - 1);
  for (size_t k = 0; k + 1 < group_ptr.size(); ++k)
    out.emplace_back(group_ptr[k], group_ptr[k + 1]);
  return out;
}

Result<DMatrix> DMatrix::from_dense(std::span<const float> values, uint64_t rows, uint64_t cols,
                                    float missing) {
  KESTRUM_TRY(check_length(saturating_mul(rows, cols), values.size()));
  // An empty value list matches any shape with a zero side; check before row_ptr is sized.
  if (rows > kMaxRows) return fail(Error::data_shape(kMaxRows, rows));
  if (cols > kMaxCols) return fail(Error::data_shape(kMaxCols, cols));
  DMatrix dm;
  dm.info.num_row = rows;
  dm.info.num_col = cols;
  dm.row_ptr.resize(rows + 1);
  const auto row_cells = [&](uint64_t r) { return values.subspan(r * cols, cols); };
  // Each block first counts its stored cells, so every block knows where its entries start and
  // fills its own slice of the arrays.
  const size_t blocks = ceil_div(rows, kFillBlock);
  std::vector<uint64_t> block_start(blocks + 1, 0);
  parallel_for_chunks(rows, kFillBlock, [&](size_t block, size_t begin, size_t end) {
    uint64_t stored = 0;
    for (uint64_t r = begin; r < end; ++r) {
      for (const float v : row_cells(r)) stored += is_stored(v, missing) ? 1 : 0;
    }
    block_start[block + 1] = stored;
  });
  for (size_t b = 0; b < blocks; ++b) block_start[b + 1] += block_start[b];
  resize_fresh(dm.col_idx, block_start[blocks]);
  resize_fresh(dm.values, block_start[blocks]);
  parallel_for_chunks(rows, kFillBlock, [&](size_t block, size_t begin, size_t end) {
    uint64_t k = block_start[block];
    for (uint64_t r = begin; r < end; ++r) {
      const auto row = row_cells(r);
      for (uint64_t c = 0; c < cols; ++c) {
        if (!is_stored(row[c], missing)) continue;
        dm.col_idx[k] = static_cast<uint32_t>(c);
        dm.values[k++] = row[c];
      }
      dm.row_ptr[r + 1] = k;
    }
  });
  return dm;
}

DMatrix DMatrix::clone() const {
  DMatrix copy;
  assign_fresh(copy.row_ptr, row_ptr);
  assign_fresh(copy.col_idx, col_idx);
  assign_fresh(copy.values, values);
  copy.info = info;
  return copy;
}

Status DMatrix::set_labels(std::span<const float> labels) {
  KESTRUM_TRY(check_labels(info.num_row, 1, labels.size()));
  info.labels.assign(labels.begin(), labels.end());
  info.num_target = 1;
  return {};
}

Status DMatrix::set_labels_multi(std::span<const float> labels, uint64_t num_target) {
  if (num_target == 0) return fail(Error::invalid("num_target", "must be at least 1"));
  KESTRUM_TRY(check_labels(info.num_row, num_target, labels.size()));
  info.labels.assign(labels.begin(), labels.end());
  info.num_target = num_target;
  return {};
}

Status DMatrix::set_feature_types(std::span<const FeatureType> types) {
  KESTRUM_TRY(check_length(info.num_col, types.size()));
  info.feature_types.assign(types.begin(), types.end());
  return {};
}

Status DMatrix::set_weights(std::span<const float> weights) {
  KESTRUM_TRY(check_per_row(info.num_row, weights.size()));
  info.weights.emplace(weights.begin(), weights.end());
  return {};
}

Status DMatrix::set_group_weights(std::span<const float> weights) {
  KESTRUM_TRY(check_length(info.num_groups(), weights.size()));
  info.weights.emplace(weights.begin(), weights.end());
  return {};
}

Status DMatrix::set_base_margin(std::span<const float> margins) {
  // num_row × k margins for some k >= 1; with no rows only the empty list qualifies.
  const uint64_t rows = info.num_row;
  const size_t got = margins.size();
  const bool fits = rows == 0 ? got == 0 : got > 0 && got % rows == 0;
  if (!fits) return fail(Error::data_shape(rows, got));
  info.base_margin.emplace(margins.begin(), margins.end());
  return {};
}

Status DMatrix::set_group_ptr(std::span<const uint64_t> group_ptr) {
  if (group_ptr.empty()) {
    return fail(Error::invalid("group_ptr", "group boundaries must start at 0, got an empty list"));
  }
  KESTRUM_TRY(check_group_bounds(group_ptr, info.num_row));
  info.group_ptr.assign(group_ptr.begin(), group_ptr.end());
  return {};
}

Status DMatrix::set_label_bounds(std::span<const float> lower, std::span<const float> upper) {
  KESTRUM_TRY(check_per_row(info.num_row, lower.size()));
  KESTRUM_TRY(check_per_row(info.num_row, upper.size()));
  info.label_lower_bound.emplace(lower.begin(), lower.end());
  info.label_upper_bound.emplace(upper.begin(), upper.end());
  return {};
}

std::vector<uint64_t> DMatrix::column_sizes() const {
  const uint64_t rows = info.num_row;
  const uint64_t cols = info.num_col;
  // Each block counts into its own counters; wide matrices get fewer, longer blocks so that the
  // counters stay small.
  const uint64_t most_blocks =
      std::max<uint64_t>(kMaxBlockCounters / std::max<uint64_t>(cols, 1), 1);
  const uint64_t blocks = std::min(ceil_div(rows, kFillBlock), most_blocks);
  const uint64_t block_rows = blocks == 0 ? 1 : ceil_div(rows, blocks);
  std::vector<uint64_t> block_counts(blocks * cols, 0);
  parallel_for_chunks(rows, block_rows, [&](size_t block, size_t begin, size_t end) {
    uint64_t* counts = block_counts.data() + block * cols;
    for (uint64_t k = row_ptr[begin]; k < row_ptr[end]; ++k) {
      const uint32_t c = col_idx[k];
      if (c >= cols) fatal("a stored column index is at or above num_col");
      ++counts[c];
    }
  });
  std::vector<uint64_t> sizes(cols, 0);
  for (size_t b = 0; b < blocks; ++b) {
    for (uint64_t c = 0; c < cols; ++c) sizes[c] += block_counts[b * cols + c];
  }
  return sizes;
}

}  // namespace kestrum
