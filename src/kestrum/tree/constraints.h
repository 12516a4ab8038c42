// Interaction constraints: which features may still be split on at a node, given the groups
// configured and the features already used on the path from the root.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/error.h"

namespace kestrum {

// Feature f is bit f % 64 of word f / 64; all masks of one owner have the same word count.
class FeatureMask {
 public:
  FeatureMask() = default;
  explicit FeatureMask(uint64_t words) : words_(words, 0) {}

  // Features whose word lies beyond the mask are ignored (set) or absent (test).
  void set(uint64_t f) {
    if (f / 64 < words_.size()) words_[f / 64] |= uint64_t{1} << (f % 64);
  }
  bool test(uint64_t f) const {
    return f / 64 < words_.size() && ((words_[f / 64] >> (f % 64)) & 1u) != 0;
  }
  // No bit of this mask outside `other`, over the words both have.
  bool is_subset_of(const FeatureMask& other) const;
  // Sets the bits of `other`, over the words both have.
  void merge(const FeatureMask& other);

  std::span<const uint64_t> words() const { return words_; }
  friend bool operator==(const FeatureMask&, const FeatureMask&) = default;

 private:
  std::vector<uint64_t> words_;
};

using InteractionGroups = std::vector<std::vector<uint32_t>>;

// One per grower: reset before each tree, queried by the split search, updated after splits.
class InteractionConstraints {
 public:
  // Disabled when `groups` is absent or empty; then every feature is allowed everywhere.
  InteractionConstraints(const std::optional<InteractionGroups>& groups, uint64_t num_feature);

  // Back to the root alone, which may use any feature.
  void reset();

  // Whether `feature` may split node `nid`; a node without a mask stops the process.
  bool is_allowed(uint64_t nid, uint64_t feature) const {
    if (!enabled_) return true;
    if (nid >= allowed_.size()) [[unlikely]]
      fatal("interaction mask node id out of range");
    return allowed_[nid].test(feature);
  }

  // Gives both children of `nid` the features used on the path (plus `feature`) and every group
  // that contains all of them.
  void split(uint64_t nid, uint64_t feature, uint64_t left, uint64_t right);

  bool enabled() const { return enabled_; }
  uint64_t num_feature() const { return num_feature_; }
  std::span<const FeatureMask> sets() const { return sets_; }
  std::span<const FeatureMask> allowed() const { return allowed_; }
  std::span<const FeatureMask> used() const { return used_; }

 private:
  uint64_t words() const { return ceil_div(num_feature_, 64); }

  std::vector<FeatureMask> sets_;
  std::vector<FeatureMask> allowed_;
  std::vector<FeatureMask> used_;
  uint64_t num_feature_ = 0;
  bool enabled_ = false;
};

}  // namespace kestrum
