// Small inputs of the exact grower's tests: a dense matrix with its value-sorted page and pairs,
// random problems with many ties, the defaults of a fit, a tree grown from them and its bits.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "fixtures/special_values.h"
#include "kestrum/data/csc.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/parameters/tree.h"
#include "kestrum/rng.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/tree/exact/grower.h"
#include "kestrum/tree/model.h"
#include "kestrum/tree/param.h"
#include "tree/tree_bits.h"

namespace kestrum::fixtures {

struct Problem {
  DMatrix dm;
  CscPage page;
  std::vector<GradientPair> gpair;
};

inline Problem make_problem(const std::vector<float>& values, uint64_t rows, uint64_t cols,
                            std::vector<GradientPair> gpair) {
  auto dm = DMatrix::from_dense(values, rows, cols, kNaN);
  EXPECT_TRUE(dm.has_value());
  CscPage page = CscPage::build_sorted(*dm, 0, rows);
  return Problem{std::move(*dm), std::move(page), std::move(gpair)};
}

// One feature column with unit hessians.
inline Problem column_problem(const std::vector<float>& values, const std::vector<float>& grads) {
  std::vector<GradientPair> gpair;
  for (const float g : grads) gpair.push_back({g, 1.0f});
  return make_problem(values, values.size(), 1, std::move(gpair));
}

// Feature 0 is continuous unless `all_coarse`; the others take few distinct values, so equal
// values are common.
inline Problem random_problem(uint32_t seed, uint64_t rows, uint64_t cols, double missing_rate,
                              bool all_coarse = false) {
  Mt19937 rng(seed);
  std::vector<float> values(rows * cols);
  for (size_t i = 0; i < values.size(); ++i) {
    const double u = rng.next_f64();
    const bool continuous = i % cols == 0 && !all_coarse;
    values[i] = continuous ? static_cast<float>(u) : static_cast<float>(std::floor(u * 6));
    if (rng.next_f64() < missing_rate) values[i] = kNaN;
  }
  std::vector<GradientPair> gpair(rows);
  for (auto& p : gpair) {
    p.grad = static_cast<float>(rng.next_f64() * 2 - 1);
    p.hess = static_cast<float>(0.25 + rng.next_f64());
  }
  return make_problem(values, rows, cols, std::move(gpair));
}

// The defaults a fit starts from, with the exact grower's pipeline.
inline TrainParam base_param() {
  TreeBoosterParameters booster;
  booster.tree_method = TreeMethod::Exact;
  TrainParam param = *train_param(booster, Device{});
  param.eta = 0.3f;
  param.lambda = 1.0f;
  param.alpha = 0.0f;
  param.min_child_weight = 1.0f;
  param.max_depth = 6;
  return param;
}

struct Grown {
  RegTree tree;
  std::vector<int32_t> positions;
};

inline Grown grow(const Problem& pb, const TrainParam& param, uint32_t nthread = 1,
                  uint32_t seed = 7) {
  ColMaker maker(param, pb.page, pb.dm);
  RegTree tree = RegTree::new_multi(pb.dm.num_col(), 1);
  Mt19937 rng(seed);
  maker.grow(nthread, rng, pb.gpair, tree);
  const auto pos = maker.positions();
  return Grown{std::move(tree), {pos.begin(), pos.end()}};
}

inline int32_t leaf_of(const RegTree& tree, const RowView& row) {
  int32_t nid = 0;
  while (tree.node(nid).left != -1) nid = static_cast<int32_t>(tree.next_node(nid, row));
  return nid;
}

inline bool same_bits(const RegTree& a, const RegTree& b) { return tree_bits(a) == tree_bits(b); }

}  // namespace kestrum::fixtures

// The tests of tree/exact/ use these by their short names.
namespace kestrum {
using fixtures::base_param;
using fixtures::column_problem;
using fixtures::grow;
using fixtures::Grown;
using fixtures::kInf;
using fixtures::kNaN;
using fixtures::leaf_of;
using fixtures::make_problem;
using fixtures::Problem;
using fixtures::random_problem;
using fixtures::same_bits;
}  // namespace kestrum
