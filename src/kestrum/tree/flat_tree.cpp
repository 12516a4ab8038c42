// Packing a tree once per walk pays: a step then reads one record of its own node instead of the
// tree's parallel arrays, and a plain tree needs no test of the route at all.
#include "kestrum/tree/flat_tree.h"

#include <algorithm>

#include "kestrum/error.h"

namespace kestrum {

FlatTree::FlatTree(const RegTree& tree, uint64_t num_col) : tree_(&tree) {
  if (tree.num_nodes() == 0) fatal("a tree without nodes");
  const auto sink = static_cast<uint32_t>(tree.num_nodes());
  nodes_.assign(tree.num_nodes() + 2, FlatNode{0, 0.0f, sink, Route::Leaf, 0});
  // A plain step reads a column even at a leaf.
  plain_ = num_col > 0;
  for (uint64_t h = 0; h < tree.num_nodes(); ++h) {
    const Node& n = tree.node(h);
    if (n.is_leaf()) {
      nodes_[h].cond = n.split_cond;
      depth_ = std::max(depth_, tree.depth(h));
      continue;
    }
    const Route route = n.split_index >= num_col ? Route::Missing
                        : tree.is_categorical(h) ? Route::Categorical
                                                 : Route::Numerical;
    plain_ &= route == Route::Numerical;
    nodes_[h] = {n.split_index, n.split_cond, static_cast<uint32_t>(n.left), route,
                 static_cast<uint8_t>(!n.default_left)};
  }
}

}  // namespace kestrum
