// Growth, routing and pruning of a regression tree.
#include "kestrum/tree/model.h"

#include <algorithm>
#include <limits>

#include "kestrum/tree/growth_limits.h"

namespace kestrum {

// A target count of 0 is stored as 1, which makes the tree single-target.
RegTree::RegTree(uint64_t num_feature, uint64_t n_targets)
    : n_targets_(std::max<uint64_t>(n_targets, 1)), num_feature_(num_feature) {}

// The root gets id 0, parent -1 and depth 0.
RegTree RegTree::new_multi(uint64_t num_feature, uint64_t n_targets) {
  RegTree tree(num_feature, n_targets);
  tree.alloc_node(-1);
  return tree;
}

// Every per-node array gains one entry, so all of them stay as long as nodes_. A multi-target tree
// also gains n_targets zeroed leaf values.
uint64_t RegTree::alloc_node(int32_t parent) {
  const uint64_t id = nodes_.size();
  // Child links are i32, so ids must stay representable.
  if (id >= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    fatal("tree node count exceeds the i32 range");
  }
  // A non-negative parent is range-checked before its depth is read. The new node lies one level
  // below it.
  const int32_t depth = parent < 0 ? 0 : depth_[checked(static_cast<uint64_t>(parent))] + 1;
  nodes_.push_back(Node{.parent = parent});
  stats_.push_back(NodeStat{});
  depth_.push_back(depth);
  deleted_.push_back(0);
  is_cat_.push_back(0);
  cat_segments_.push_back(CatSegment{});
  if (is_multi()) leaf_vectors_.resize(leaf_vectors_.size() + n_targets_, 0.0f);
  return id;
}

void RegTree::check_leaf(uint64_t nid) const {
  if (!node(nid).is_leaf()) fatal("only a leaf can be expanded");
}

void RegTree::expand_node(uint64_t nid, const NodeSplit& split) {
  check_leaf(nid);
  const auto parent = static_cast<int32_t>(nid);
  // Both children are allocated before the reference to nodes_[nid] is taken, since alloc_node's
  // push_back may reallocate nodes_. Left always gets the smaller id.
  const uint64_t left = alloc_node(parent);
  const uint64_t right = alloc_node(parent);
  Node& n = nodes_[nid];
  n.left = static_cast<int32_t>(left);
  n.right = static_cast<int32_t>(right);
  n.split_index = split.split_index;
  n.default_left = split.default_left;
  n.split_cond = split.split_cond;
  nodes_[left].split_cond = split.left_leaf;
  nodes_[right].split_cond = split.right_leaf;
  // The parent keeps its loss change, hessian and base weight. Each child starts with loss change
  // 0 and its leaf value as its base weight.
  stats_[nid] = NodeStat{split.loss_chg, split.sum_hess, split.base_weight};
  stats_[left] = NodeStat{0.0f, split.left_hess, split.left_leaf};
  stats_[right] = NodeStat{0.0f, split.right_hess, split.right_leaf};
}

void RegTree::expand_node_multi(uint64_t nid, const NodeSplit& split,
                                std::span<const float> left_vec, std::span<const float> right_vec) {
  // A multi-target tree needs exactly n_targets values per side. A single-target tree needs at
  // least one value and uses only the first.
  if (is_multi() ? (left_vec.size() != n_targets_ || right_vec.size() != n_targets_)
                 : (left_vec.empty() || right_vec.empty())) {
    fatal("leaf vector length does not match the tree's target count");
  }
  NodeSplit scalar = split;
  scalar.left_leaf = 0.0f;
  scalar.right_leaf = 0.0f;
  // Zero leaves make the children's base weights 0 before the real values are written.
  expand_node(nid, scalar);
  const auto left = static_cast<uint64_t>(nodes_[nid].left);
  const auto right = static_cast<uint64_t>(nodes_[nid].right);
  if (!is_multi()) {
    nodes_[left].split_cond = left_vec[0];
    nodes_[right].split_cond = right_vec[0];
    return;
  }
  std::ranges::copy(left_vec, leaf_vector(left).begin());
  std::ranges::copy(right_vec, leaf_vector(right).begin());
}

void RegTree::expand_categorical(uint64_t nid, const NodeSplit& split,
                                 std::span<const uint32_t> words) {
  NodeSplit marked = split;
  marked.split_cond = kCategoricalSplitCond;
  expand_node(nid, marked);
  // New words are appended to the shared array. If it already holds 5 words and 2 arrive, the
  // segment is offset 5, length 2.
  const auto offset = static_cast<uint32_t>(categories_.size());
  categories_.insert(categories_.end(), words.begin(), words.end());
  is_cat_[nid] = 1;
  cat_segments_[nid] = CatSegment{offset, static_cast<uint32_t>(words.size())};
}

std::span<const uint32_t> RegTree::node_categories(uint64_t nid) const {
  const CatSegment seg = cat_segment(nid);
  // A numerical node keeps the default segment {0, 0}, which gives an empty span.
  return std::span(categories_).subspan(seg.offset, seg.length);
}

void RegTree::set_leaf_value(uint64_t nid, float value) { nodes_[checked(nid)].split_cond = value; }

std::span<const float> RegTree::leaf_vector(uint64_t nid) const {
  if (!is_multi()) fatal("leaf vectors exist only in multi-target trees");
  return std::span(leaf_vectors_).subspan(checked(nid) * n_targets_, n_targets_);
}

std::span<float> RegTree::leaf_vector(uint64_t nid) {
  if (!is_multi()) fatal("leaf vectors exist only in multi-target trees");
  return std::span(leaf_vectors_).subspan(checked(nid) * n_targets_, n_targets_);
}

bool RegTree::routes_right_categorical(uint64_t nid, float v) const {
  // The range test also rejects NaN.
  if (!(v >= 0.0f && v < kMaxCategory)) return false;
  const auto c = static_cast<uint32_t>(v);
  const CatSegment seg = cat_segments_[nid];
  // A category past the node's stored words goes left. For v = 40 with one stored word, word 1
  // does not exist, so the row goes left.
  if (c / 32 >= seg.length) return false;
  return ((categories_[seg.offset + c / 32] >> (c % 32)) & 1u) != 0;
}

const Node& RegTree::split_node(uint64_t nid) const {
  const Node& n = node(nid);
  if (n.is_leaf()) [[unlikely]]
    fatal("routing through a leaf");
  return n;
}

uint64_t RegTree::next_node_by_value(uint64_t nid, float v) const {
  const Node& n = split_node(nid);
  // A numerical value equal to the threshold goes right. A NaN value also goes right, because it
  // fails the < test.
  const bool right = is_cat_[nid] ? routes_right_categorical(nid, v) : !(v < n.split_cond);
  return static_cast<uint64_t>(right ? n.right : n.left);
}

uint64_t RegTree::next_node(uint64_t nid, const RowView& row) const {
  const Node& n = split_node(nid);
  // lower_bound requires the row's column indices to be sorted ascending. When the split feature
  // is absent, the row takes the node's default side.
  const auto it = std::ranges::lower_bound(row.col_idx, n.split_index);
  if (it == row.col_idx.end() || *it != n.split_index) {
    return static_cast<uint64_t>(n.default_left ? n.left : n.right);
  }
  return next_node_by_value(nid, row.values[static_cast<size_t>(it - row.col_idx.begin())]);
}

uint64_t RegTree::find_leaf(const RowView& row) const {
  uint64_t nid = 0;
  while (!node(nid).is_leaf()) nid = next_node(nid, row);
  return nid;
}

// The children stay in the arrays, marked deleted with the pruned index, because ids are never
// reused. The node becomes a leaf worth its base weight times eta.
void RegTree::collapse(uint64_t nid, float eta) {
  Node& n = nodes_[nid];
  for (const int32_t child : {n.left, n.right}) {
    const auto c = static_cast<uint64_t>(child);
    deleted_[c] = 1;
    nodes_[c].split_index = kPrunedSplitIndex;
    nodes_[c].default_left = true;
  }
  n.left = -1;
  n.right = -1;
  n.split_cond = stats_[nid].base_weight * eta;
}

uint64_t RegTree::prune(float gamma, int32_t max_depth, float eta) {
  const GrowthLimits limits = GrowthLimits::for_prune(max_depth);
  uint64_t removed = 0;
  for (uint64_t i = 0; i < nodes_.size(); ++i) {
    // Only live leaves start a walk. Parents have smaller ids than their children, so a node
    // collapsed here is not revisited; the upward walk handles chains instead.
    if (!nodes_[i].is_leaf() || deleted_[i]) continue;
    int32_t g = nodes_[i].parent;
    // Invariant: `child_depth` is the depth of g's children.
    int32_t child_depth = depth_[i];
    while (g >= 0) {
      const auto gid = static_cast<uint64_t>(g);
      const Node& parent = nodes_[gid];
      const bool both_leaves = parent.left >= 0 && parent.right >= 0 &&
                               nodes_[static_cast<uint64_t>(parent.left)].is_leaf() &&
                               nodes_[static_cast<uint64_t>(parent.right)].is_leaf();
      const bool weak = gamma > stats_[gid].loss_chg;  // NaN loss never counts as weak
      // The parent under test sits one level above its children, at child_depth - 1.
      const bool too_deep = !limits.children_allowed(child_depth - 1);
      // The walk stops at the first ancestor that keeps its split. Each collapse removes two
      // nodes, and the collapsed node may make its own parent prunable.
      if (!both_leaves || !(weak || too_deep)) break;
      collapse(gid, eta);
      removed += 2;
      --child_depth;
      g = nodes_[gid].parent;
    }
  }
  return removed;
}

}  // namespace kestrum
