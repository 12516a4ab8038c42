// Per-node interaction masks and their propagation below a split.
#include "kestrum/tree/constraints.h"

#include <algorithm>

namespace kestrum {

// Builds one feature mask per configured group, then tracks two masks per tree node: the features
// used on its root path and the features it may split on. The root may use any feature, and each
// split gives both children the extended path plus every group containing all of it.
bool FeatureMask::is_subset_of(const FeatureMask& other) const {
  const size_t n = std::min(words_.size(), other.words_.size());
  for (size_t w = 0; w < n; ++w) {
    if ((words_[w] & ~other.words_[w]) != 0) return false;
  }
  return true;
}

void FeatureMask::merge(const FeatureMask& other) {
  const size_t n = std::min(words_.size(), other.words_.size());
  for (size_t w = 0; w < n; ++w) words_[w] |= other.words_[w];
}

InteractionConstraints::InteractionConstraints(const std::optional<InteractionGroups>& groups,
                                               uint64_t num_feature)
    : num_feature_(num_feature), enabled_(groups && !groups->empty()) {
  if (enabled_) {
    sets_.reserve(groups->size());
    for (const auto& group : *groups) {
      FeatureMask mask(words());
      for (const uint32_t f : group) mask.set(f);
      sets_.push_back(std::move(mask));
    }
  }
  // Seeds the root's masks at construction, so queries work before any explicit reset.
  reset();
}

void InteractionConstraints::reset() {
  if (!enabled_) return;
  FeatureMask all(words());
  for (uint64_t f = 0; f < num_feature_; ++f) all.set(f);
  allowed_.assign(1, std::move(all));
  used_.assign(1, FeatureMask(words()));
}

void InteractionConstraints::split(uint64_t nid, uint64_t feature, uint64_t left, uint64_t right) {
  if (!enabled_) return;
  if (nid >= used_.size()) fatal("interaction mask node id out of range");
  FeatureMask path = used_[nid];
  path.set(feature);
  // Children 1 and 2 give needed 3; any skipped ids get empty masks.
  const uint64_t needed = std::max(left, right) + 1;
  if (used_.size() < needed) {
    used_.resize(needed, FeatureMask(words()));
    allowed_.resize(needed, FeatureMask(words()));
  }
  FeatureMask allowed = path;
  // With groups {0,1} and {1,2}, splitting on 1 allows {0,1,2}; a further split on 0 gives path
  // {0,1}, which only the first group contains.
  for (const FeatureMask& set : sets_) {
    if (path.is_subset_of(set)) allowed.merge(set);
  }
  used_[left] = path;
  used_[right] = std::move(path);
  allowed_[left] = allowed;
  allowed_[right] = std::move(allowed);
}

}  // namespace kestrum
