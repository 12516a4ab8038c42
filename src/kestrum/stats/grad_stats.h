// f64 sums of gradient pairs: the one accumulator of histogram bins, node totals and split
// sides that every grower, split search and updater shares.
#pragma once

#include "kestrum/stats/gradient_pair.h"

namespace kestrum {

// f64 sums of gradients and hessians: a histogram bin, a node total or one side of a split.
struct GradStats {
  double sum_grad = 0.0;
  double sum_hess = 0.0;

  void add(const GradientPair& p) {
    sum_grad += static_cast<double>(p.grad);
    sum_hess += static_cast<double>(p.hess);
  }
  GradStats& operator+=(const GradStats& o) {
    sum_grad += o.sum_grad;
    sum_hess += o.sum_hess;
    return *this;
  }
  GradStats& operator-=(const GradStats& o) {
    sum_grad -= o.sum_grad;
    sum_hess -= o.sum_hess;
    return *this;
  }
  friend GradStats operator+(GradStats a, const GradStats& b) { return a += b; }
  friend GradStats operator-(GradStats a, const GradStats& b) { return a -= b; }
  // Component-wise f64 equality: NaN never compares equal.
  friend bool operator==(const GradStats&, const GradStats&) = default;
};

}  // namespace kestrum
