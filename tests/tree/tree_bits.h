// A tree's bits, which the tests of both growers compare: equal bits are the same tree.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "kestrum/tree/model.h"

namespace kestrum::fixtures {

// Every field of every node, bit for bit.
inline std::vector<uint32_t> tree_bits(const RegTree& tree) {
  std::vector<uint32_t> out;
  for (uint64_t nid = 0; nid < tree.num_nodes(); ++nid) {
    const Node& n = tree.node(nid);
    const NodeStat& s = tree.stat(nid);
    out.insert(out.end(),
               {static_cast<uint32_t>(n.left), static_cast<uint32_t>(n.right), n.split_index,
                std::bit_cast<uint32_t>(n.split_cond), uint32_t{n.default_left},
                std::bit_cast<uint32_t>(s.loss_chg), std::bit_cast<uint32_t>(s.sum_hess),
                std::bit_cast<uint32_t>(s.base_weight)});
  }
  for (const uint32_t w : tree.categories()) out.push_back(w);
  for (const float v : tree.leaf_vectors()) out.push_back(std::bit_cast<uint32_t>(v));
  return out;
}

}  // namespace kestrum::fixtures

namespace kestrum {
using fixtures::tree_bits;
}  // namespace kestrum
