// The tree ensemble: the trees in the order grown, with the output group and the weight of each,
// and the counts every new tree and every prediction needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kestrum/tree/model.h"

namespace kestrum {

struct GBTreeModel {
  // Output groups of prediction vectors: never 0.
  uint64_t groups() const { return std::max<uint64_t>(num_output_group, 1); }
  // Boosting iterations the trees make up.
  uint64_t iterations() const {
    return trees.size() / (groups() * std::max<uint64_t>(num_parallel_tree, 1));
  }
  // Group and weight of tree t; lists shorter than the trees give 0 and 1.
  uint32_t group_of(size_t t) const { return t < tree_group.size() ? tree_group[t] : 0; }
  float weight_of(size_t t) const { return t < tree_weights.size() ? tree_weights[t] : 1.0f; }

  void append(RegTree tree, uint32_t group, float weight) {
    trees.push_back(std::move(tree));
    tree_group.push_back(group);
    tree_weights.push_back(weight);
  }

  std::vector<RegTree> trees;
  std::vector<uint32_t> tree_group;  // 0 for a multi-target tree
  std::vector<float> tree_weights;   // 1 unless dropout rescaled the tree
  uint64_t num_feature = 0;
  uint64_t num_output_group = 1;
  uint32_t num_parallel_tree = 1;
};

}  // namespace kestrum
