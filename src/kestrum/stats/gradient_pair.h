// The gradient pair of one prediction: what an objective produces and every booster consumes,
// kept here so that tree and linear code need not see the objective interface to read it.
#pragma once

namespace kestrum {

// Gradient and hessian of one prediction, both already multiplied by the row weight.
struct GradientPair {
  float grad = 0.0f;  // the loss's derivative in the margin
  float hess = 0.0f;  // the second-order term a Newton step divides by
  friend bool operator==(const GradientPair&, const GradientPair&) = default;
};

}  // namespace kestrum
