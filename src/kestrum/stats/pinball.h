// The per-residual quantile and expectile losses, shared by the metrics that score them and the
// expectile objective that weights its residuals the same way.
#pragma once

namespace kestrum {

// The quantile loss of d = label - prediction. Written with a 0/1 indicator rather than a branch
// so that a NaN difference stays NaN.
inline float quantile_loss(float alpha, float d) {
  const float m = d >= 0.0f ? 1.0f : 0.0f;
  return alpha * m * d - (1.0f - m) * (1.0f - alpha) * d;
}

// The asymmetric weight of d = prediction - label: 1 - alpha at or above the label, alpha below
// (and at NaN).
inline float expectile_weight(float alpha, float d) { return d >= 0.0f ? 1.0f - alpha : alpha; }

// The expectile loss of d = prediction - label.
inline float expectile_loss(float alpha, float d) { return expectile_weight(alpha, d) * d * d; }

}  // namespace kestrum
