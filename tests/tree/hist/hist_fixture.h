// Small inputs of the histogram engine tests: random matrices with optional missing cells, their
// bin index, gradient pairs and tree parameters with the library's defaults.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "kestrum/data/cuts.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/data/gradient_index.h"
#include "kestrum/rng.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/tree/model.h"
#include "kestrum/tree/param.h"
#include "tree/tree_bits.h"

namespace kestrum::fixtures {

// Uniform values in [0, 1), a cell missing with probability missing_rate; `levels` > 0 rounds
// values to that many distinct levels, which keeps bins few.
inline DMatrix random_matrix(uint64_t rows, uint64_t cols, double missing_rate, uint32_t seed,
                             uint32_t levels = 0) {
  Mt19937 rng(seed);
  std::vector<float> values(rows * cols);
  for (float& v : values) {
    v = static_cast<float>(rng.next_f64());
    if (levels > 0) v = static_cast<float>(static_cast<uint32_t>(v * levels)) / levels;
    if (rng.next_f64() < missing_rate) v = std::numeric_limits<float>::quiet_NaN();
  }
  return *DMatrix::from_dense(values, rows, cols, std::numeric_limits<float>::quiet_NaN());
}

inline GHistIndex bin_index(const DMatrix& dm, uint32_t max_bin, double sparse_threshold = 0.2) {
  return build_gradient_index_with(dm, *build_cuts(dm, max_bin), sparse_threshold);
}

// Pairs with random gradients in [-1, 1) and hessians in [0.5, 1.5).
inline std::vector<GradientPair> random_gpair(uint64_t n, uint32_t seed) {
  Mt19937 rng(seed);
  std::vector<GradientPair> out(n);
  for (GradientPair& p : out) {
    p.grad = static_cast<float>(rng.next_f64() * 2.0 - 1.0);
    p.hess = static_cast<float>(rng.next_f64() + 0.5);
  }
  return out;
}

inline TrainParam default_param() {
  TrainParam p;
  p.eta = 0.3f;
  p.max_depth = 6;
  p.max_bin = 256;
  p.min_child_weight = 1.0f;
  p.lambda = 1.0f;
  p.subsample = 1.0f;
  p.colsample_bytree = 1.0f;
  p.colsample_bylevel = 1.0f;
  p.colsample_bynode = 1.0f;
  p.num_parallel_tree = 1;
  p.max_cat_to_onehot = 4;
  p.max_cat_threshold = 64;
  p.sparse_threshold = 0.2;
  p.max_cached_hist_node = kDefaultMaxCachedHistNode;
  return p;
}

}  // namespace kestrum::fixtures

// The tests of tree/hist/ use these by their short names.
namespace kestrum {
using fixtures::bin_index;
using fixtures::default_param;
using fixtures::random_gpair;
using fixtures::random_matrix;
}  // namespace kestrum
