// Construction of the split evaluator and the narrowing of monotone bounds below a split.
#include "kestrum/tree/split_evaluator.h"

#include <algorithm>

namespace kestrum {

SplitEvaluator::SplitEvaluator(std::span<const MonotoneConstraint> codes, uint64_t num_feature)
    : monotone_(num_feature, 0) {
  const size_t n = std::min<size_t>(codes.size(), num_feature);
  for (size_t f = 0; f < n; ++f) monotone_[f] = static_cast<int32_t>(codes[f]) - 1;
  has_monotone_ = std::ranges::any_of(monotone_, [](int32_t d) { return d != 0; });
  if (has_monotone_) {
    lower_.assign(kInitialBounds, kUnboundedLower);
    upper_.assign(kInitialBounds, kUnboundedUpper);
  }
}

void SplitEvaluator::add_split(uint64_t nid, uint64_t left, uint64_t right, uint32_t feature,
                               float wl, float wr) {
  if (!has_monotone_) return;
  // Room for twice the largest child id, so a depth of growth fits before the next resize.
  const uint64_t end = 2 * std::max(left, right);
  if (end >= lower_.size()) {
    lower_.resize(end + 1, kUnboundedLower);
    upper_.resize(end + 1, kUnboundedUpper);
  }
  if (nid >= lower_.size()) fatal("monotone bound node id out of range");
  lower_[left] = lower_[right] = lower_[nid];
  upper_[left] = upper_[right] = upper_[nid];
  const float mid = (wl + wr) * 0.5f;
  const int32_t dir = direction(feature);
  if (dir > 0) {
    upper_[left] = mid;
    lower_[right] = mid;
  } else if (dir < 0) {
    lower_[left] = mid;
    upper_[right] = mid;
  }
}

void SplitEvaluator::reset_bounds() {
  std::ranges::fill(lower_, kUnboundedLower);
  std::ranges::fill(upper_, kUnboundedUpper);
}

}  // namespace kestrum
