// One regression tree of the ensemble: parallel per-node arrays that growers append to, the
// routing step prediction and refresh walk rows with, and pruning by gain and depth.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"

namespace kestrum {

struct Node {
  int32_t parent = -1;  // -1 for the root
  int32_t left = -1;    // -1 exactly when the node is a leaf
  int32_t right = -1;
  uint32_t split_index = 0;  // kPrunedSplitIndex once removed by pruning
  // Threshold of a numerical split; kCategoricalSplitCond for a categorical one; the leaf value
  // (learning rate applied) of a single-target leaf.
  float split_cond = 0.0f;
  bool default_left = false;  // side of rows without the feature

  bool is_leaf() const { return left == -1; }
};

struct NodeStat {
  float loss_chg = 0.0f;
  float sum_hess = 0.0f;
  float base_weight = 0.0f;
};

// Where a categorical node's words lie in the tree's category words.
struct CatSegment {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// What a grower writes when it splits a leaf: the split itself, the node's statistics and its
// children's. Leaf values come with the learning rate applied, `base_weight` without.
struct NodeSplit {
  uint32_t split_index = 0;
  bool default_left = false;
  float split_cond = 0.0f;  // the threshold; not read by a categorical split
  float base_weight = 0.0f;
  float left_leaf = 0.0f;  // not read by a multi-target split, which takes vectors
  float right_leaf = 0.0f;
  float loss_chg = 0.0f;
  float sum_hess = 0.0f;
  float left_hess = 0.0f;
  float right_hess = 0.0f;
};

inline constexpr uint32_t kPrunedSplitIndex = 0x7FFFFFFFu;
// The smallest positive subnormal: a marker that routing never reads.
inline const float kCategoricalSplitCond = std::bit_cast<float>(uint32_t{1});
// Values at or above this never match a category bit.
inline constexpr float kMaxCategory = 16777216.0f;

// Node ids are dense and never reused; children are allocated left then right, after their
// parent. Out-of-range ids and mismatched leaf vectors stop the process.
class RegTree {
 public:
  // Only the root leaf; `n_targets` is stored as max(n_targets, 1).
  static RegTree new_multi(uint64_t num_feature, uint64_t n_targets);

  // Appends a fresh leaf under `parent` (negative: no parent) and returns its id.
  uint64_t alloc_node(int32_t parent);

  // Turns leaf `nid` into a numerical split.
  void expand_node(uint64_t nid, const NodeSplit& split);
  // The multi-target form: each vector must hold `n_targets` values (a single-target tree uses
  // the first as the leaf value); the children's weights are 0.
  void expand_node_multi(uint64_t nid, const NodeSplit& split, std::span<const float> left_vec,
                         std::span<const float> right_vec);
  // A categorical split: category c goes right when bit c % 32 of words[c / 32] is set.
  void expand_categorical(uint64_t nid, const NodeSplit& split, std::span<const uint32_t> words);

  // One routing step of `row` through split node `nid`; returns the child id. A leaf stops the
  // process.
  uint64_t next_node(uint64_t nid, const RowView& row) const;
  // The child a present value `v` of the split feature goes to.
  uint64_t next_node_by_value(uint64_t nid, float v) const;
  // The leaf `row` ends in, starting from the root.
  uint64_t find_leaf(const RowView& row) const;

  // Collapses splits whose children are leaves while `gamma` exceeds their loss change or the
  // children lie deeper than `max_depth` (0: no depth test; a negative depth collapses every such
  // split); returns the nodes removed.
  uint64_t prune(float gamma, int32_t max_depth, float eta);

  uint64_t num_nodes() const { return nodes_.size(); }
  uint64_t n_targets() const { return n_targets_; }
  uint64_t num_feature() const { return num_feature_; }
  bool is_multi() const { return n_targets_ > 1; }

  const Node& node(uint64_t nid) const { return nodes_[checked(nid)]; }
  const NodeStat& stat(uint64_t nid) const { return stats_[checked(nid)]; }
  // Refresh and the growers rewrite statistics in place.
  NodeStat& stat(uint64_t nid) { return stats_[checked(nid)]; }
  int32_t depth(uint64_t nid) const { return depth_[checked(nid)]; }
  bool is_deleted(uint64_t nid) const { return deleted_[checked(nid)] != 0; }
  bool is_categorical(uint64_t nid) const { return is_cat_[checked(nid)] != 0; }
  CatSegment cat_segment(uint64_t nid) const { return cat_segments_[checked(nid)]; }
  // The category words of node `nid`; empty for a numerical node.
  std::span<const uint32_t> node_categories(uint64_t nid) const;

  // A single-target leaf's value (its `split_cond`).
  float leaf_value(uint64_t nid) const { return node(nid).split_cond; }
  void set_leaf_value(uint64_t nid, float value);
  // The `n_targets` values of node `nid`; only for a multi-target tree.
  std::span<const float> leaf_vector(uint64_t nid) const;
  std::span<float> leaf_vector(uint64_t nid);

  std::span<const Node> nodes() const { return nodes_; }
  std::span<const NodeStat> stats() const { return stats_; }
  std::span<const int32_t> depths() const { return depth_; }
  std::span<const uint32_t> categories() const { return categories_; }
  std::span<const float> leaf_vectors() const { return leaf_vectors_; }

 private:
  RegTree(uint64_t num_feature, uint64_t n_targets);
  uint64_t checked(uint64_t nid) const {
    if (nid >= nodes_.size()) [[unlikely]]
      fatal("tree node id out of range");
    return nid;
  }
  void check_leaf(uint64_t nid) const;
  const Node& split_node(uint64_t nid) const;
  bool routes_right_categorical(uint64_t nid, float v) const;
  void collapse(uint64_t nid, float eta);

  std::vector<Node> nodes_;
  std::vector<NodeStat> stats_;
  std::vector<int32_t> depth_;
  std::vector<uint8_t> deleted_;  // bytes, not bits: read on every routing step
  std::vector<uint8_t> is_cat_;
  std::vector<CatSegment> cat_segments_;
  std::vector<uint32_t> categories_;
  std::vector<float> leaf_vectors_;
  uint64_t n_targets_ = 1;
  uint64_t num_feature_ = 0;
};

}  // namespace kestrum
