// The evaluation-metric interface and the factory behind the 26 metric selectors.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"
#include "kestrum/parameters/learning.h"

namespace kestrum {

// A score of transformed predictions against a matrix's labels; keeps no state between calls.
class Metric {
 public:
  virtual ~Metric() = default;
  // The reported name ("rmse", "ndcg@10-"); fixed at construction.
  virtual std::string_view name() const = 0;
  virtual double eval(std::span<const float> predictions, const MetaInfo& info) const = 0;
};

namespace metric {

// The implementation for a selector; only the custom selector fails.
Result<std::unique_ptr<Metric>> create_from(const EvalMetric& selector);

}  // namespace metric
}  // namespace kestrum
