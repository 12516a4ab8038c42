// Spreading query-group weights over their rows.
#include "kestrum/data/row_weights.h"

#include <algorithm>

namespace kestrum {

RowWeights::RowWeights(const MetaInfo& info) {
  if (!info.weights) return;
  if (!info.has_group_weights()) {
    rows_ = std::span<const float>(*info.weights);
    return;
  }
  // A group weight is the weight of each of its rows; rows past the last boundary, which only
  // unchecked boundaries leave, weigh 1.
  spread_.assign(info.num_row, 1.0f);
  const auto groups = info.groups();
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto [begin, end] = groups[g];
    const uint64_t last = std::min<uint64_t>(end, info.num_row);
    if (begin < last)
      std::fill(spread_.begin() + begin, spread_.begin() + last, (*info.weights)[g]);
  }
  rows_ = std::span<const float>(spread_);
}

}  // namespace kestrum
