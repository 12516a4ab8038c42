// Small inputs for the linear booster's tests: matrices from dense rows, squared-error gradients
// worked out here, and a boosting loop that drives GBLinear the way the learner does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "fixtures/float_bits.h"
#include "fixtures/train.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/linear/gblinear.h"
#include "kestrum/rng.h"
#include "kestrum/stats/gradient_pair.h"

namespace kestrum::fixtures {

// A matrix of `cols` columns from row-major cells; NaN cells are not stored.
inline DMatrix dense_matrix(const std::vector<float>& cells, uint64_t cols) {
  auto m = DMatrix::from_dense(cells, cells.size() / cols, cols, kMissing);
  if (!m) ADD_FAILURE() << m.error().debug();
  return std::move(*m);
}

// Gradients of ½(m - y)² per margin: grad m - y, hess 1 (times the row weight when given).
inline std::vector<GradientPair> squared_error(std::span<const float> margins,
                                               std::span<const float> labels,
                                               std::span<const float> weights = {}) {
  std::vector<GradientPair> out(margins.size());
  for (size_t i = 0; i < margins.size(); ++i) {
    const float w = weights.empty() ? 1.0f : weights[i];
    out[i] = {(margins[i] - labels[i]) * w, w};
  }
  return out;
}

// `rounds` iterations from zero margins against labels laid out like the margins.
inline std::vector<float> boost(GBLinear& booster, const DMatrix& matrix,
                                std::span<const float> labels, int rounds, uint32_t seed = 0) {
  Mt19937 rng(seed);
  std::vector<float> margins(labels.size(), 0.0f);
  for (int i = 0; i < rounds; ++i) {
    const auto gpair = squared_error(margins, labels);
    const Status s = booster.do_boost(rng, matrix, gpair, margins);
    if (!s) ADD_FAILURE() << s.error().debug();
  }
  return margins;
}

inline std::vector<float> values(std::span<const float> v) { return {v.begin(), v.end()}; }

}  // namespace kestrum::fixtures
