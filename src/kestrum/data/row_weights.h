// The weight of every row as the readers that weigh rows see it (the cut sketch, the approx
// path's hessian weights, the linear booster's total weight, the metrics that are not scored per
// query group): a row's own weight, or, when a ranking fit's weights hold one per query group,
// the weight of the row's group.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/data/dmatrix.h"

namespace kestrum {

class RowWeights {
 public:
  // Borrows one weight per row from `info`, or spreads one per group over the group's rows.
  explicit RowWeights(const MetaInfo& info);
  // The view may point into the object itself.
  RowWeights(const RowWeights&) = delete;
  RowWeights& operator=(const RowWeights&) = delete;

  // One weight per row; nothing when every row weighs 1.
  std::optional<std::span<const float>> rows() const { return rows_; }
  float operator[](uint64_t r) const { return rows_ ? (*rows_)[r] : 1.0f; }

 private:
  std::vector<float> spread_;
  std::optional<std::span<const float>> rows_;
};

}  // namespace kestrum
