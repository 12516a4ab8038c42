// The objective interface: gradient pairs from margins, base-score estimation, margin and
// prediction transforms, label checks and the objective's metrics; and the factory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"
#include "kestrum/metric/metric.h"
#include "kestrum/parameters/learning.h"
#include "kestrum/stats/gradient_pair.h"

namespace kestrum {

// Operations in the order of the interface. A gradient call may spread its work over the pool it
// runs on; its result never depends on the thread count.
class Objective {
 public:
  virtual ~Objective() = default;

  // The configuration text, e.g. "reg:squarederror".
  virtual std::string_view name() const = 0;
  // Outputs per row; max(1, num_target) unless the objective says otherwise.
  virtual size_t num_output_group(const MetaInfo& info) const;
  // Replaces `out` with one pair per margin (row r, output k at r × K + k).
  virtual void get_gradient(std::span<const float> margins, const MetaInfo& info,
                            uint32_t iteration, std::vector<GradientPair>& out) = 0;
  // Margins to predictions, in place; may change the length.
  virtual void pred_transform(std::vector<float>& predictions) const = 0;
  // The transform applied before metrics; `pred_transform` unless overridden.
  virtual void eval_transform(std::vector<float>& predictions) const;
  // Base scores (prediction space) to margins in index order, stopping at the first rejected.
  virtual Status prob_to_margin(std::span<float> base_scores) const;
  // Estimated base score per output, in prediction space.
  virtual std::vector<float> init_estimation(const MetaInfo& info) = 0;
  virtual bool has_constant_hessian() const;
  // A metric name that EvalMetric::from_str accepts.
  virtual std::string default_metric() const = 0;
  // metric::create_from unless the objective passes parameters of its own.
  virtual Result<std::unique_ptr<Metric>> make_metric(const EvalMetric& metric) const;
  // Label checks before training.
  virtual Status validate_data(const MetaInfo& info) const;
  // The weight counts the fit's matrices may hold: one per row unless the objective also reads
  // one per query group.
  virtual WeightCount weight_count() const;
};

namespace objective {

// A fresh objective for the selector; fails only for an empty quantile or expectile list.
Result<std::unique_ptr<Objective>> create(const learning::Objective& selector,
                                          float scale_pos_weight);

}  // namespace objective
}  // namespace kestrum
