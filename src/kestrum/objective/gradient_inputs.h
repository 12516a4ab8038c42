// How objectives read labels and row weights from MetaInfo: elementwise objectives pair
// prediction i with labels[i] and weights[i / T], row-wise ones read row r's columns and
// weights[r]. Inputs too short for these reads are broken invariants and stop the process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/threading.h"

namespace kestrum {

// Labels per row, T = max(1, num_target).
inline size_t label_stride(const MetaInfo& info) {
  return static_cast<size_t>(std::max<uint64_t>(info.num_target, 1));
}

// Margins must cover num_row × T values, labels every margin, weights every row a margin touches.
void check_elementwise_inputs(std::span<const float> margins, const MetaInfo& info);

// Margins must cover num_row × outputs values, labels num_row × T, weights num_row.
void check_rowwise_inputs(std::span<const float> margins, const MetaInfo& info, size_t outputs);

// Labels must cover num_row × T values, weights num_row; for estimates read straight from rows.
void check_rowwise_labels(const MetaInfo& info);

// Sizes `out` to `count` pairs for a loop that writes the first `written` of them, clearing only
// the rest: clearing them all would be a sequential pass over memory as long as the parallel loop.
inline void size_gradients(std::vector<GradientPair>& out, size_t count, size_t written) {
  out.resize(count);
  if (written < count) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), GradientPair{});
  }
}

// Rows per piece of the parallel gradient loops.
inline constexpr size_t kGradientRowChunk = 4096;

// Replaces every value x with f(x), in parallel over fixed pieces.
template <class F>
void transform_each(std::span<float> values, F&& f) {
  parallel_for_slices(values, kGradientRowChunk, [&](size_t, std::span<float> piece) {
    for (float& x : piece) x = f(x);
  });
}

// Calls fn(i, w) for every margin index i with w the weight of row i / T (1 without weights),
// in parallel over pieces of rows, so fn must touch nothing shared but its own index. The caller
// has run check_elementwise_inputs.
template <class Fn>
void for_each_elementwise(size_t count, const MetaInfo& info, Fn&& fn) {
  const size_t stride = label_stride(info);
  const float* weights = info.weights ? info.weights->data() : nullptr;
  const size_t rows = ceil_div(count, stride);
  parallel_for_chunks(rows, kGradientRowChunk, [&](size_t, size_t first_row, size_t end_row) {
    for (size_t row = first_row; row < end_row; ++row) {
      const float w = weights != nullptr ? weights[row] : 1.0f;
      const size_t begin = row * stride;
      const size_t end = std::min(begin + stride, count);
      for (size_t i = begin; i < end; ++i) fn(i, w);
    }
  });
}

}  // namespace kestrum
