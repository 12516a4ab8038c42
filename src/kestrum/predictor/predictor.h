// Margin prediction: the raw outputs of a tree ensemble (one f32 per row and output group,
// row-major) for any matrix with the training matrix's columns, and the one-tree walks that
// move a training prediction cache.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/predictor/gbtree_model.h"
#include "kestrum/tree/model.h"

namespace kestrum {
namespace predictor {

// The starting margins of `rows` × `groups` values: the matrix's own base margin when it holds
// rows × groups or rows values, otherwise `base_margin` per group (its first value beyond its
// length; 0.5 when it is empty).
std::vector<float> init_margin(const DMatrix& matrix, std::span<const float> base_margin,
                               uint64_t rows, uint64_t groups);

// Starting margins plus the weighted outputs of trees [first, end), added tree by tree in f32,
// so the result does not depend on how rows are spread over threads. Runs its row blocks on
// the current pool (the default pool outside any).
std::vector<float> predict_margin(const GBTreeModel& model, const DMatrix& matrix,
                                  std::span<const float> base_margin, size_t first, size_t end);

// A matrix and margins of its rows, rows × the model's output groups.
struct MatrixMargins {
  const DMatrix& matrix;
  std::span<float> margins;
};

// Adds the weighted outputs of trees [first, end) to each set's margins, in the order of
// predict_margin: margins that hold trees [0, first) over the starting margins then hold
// predict_margin(model, matrix, base_margin, 0, end), bit for bit. Each tree is put in walkable
// form once for all sets, which must have the same columns.
void add_trees(const GBTreeModel& model, size_t first, size_t end,
               std::span<const MatrixMargins> sets);

}  // namespace predictor

// cache[r × stride + group + k] += value k of row r's leaf × scale, for every row of `matrix`:
// the leaf value of a single-target tree, the whole leaf vector of a multi-target one.
void add_tree_predictions(const RegTree& tree, const DMatrix& matrix, std::span<float> cache,
                          uint64_t stride, uint64_t group, float scale);

}  // namespace kestrum
