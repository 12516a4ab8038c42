// The `gblinear` booster: one f32 weight per feature and output group plus one bias per group,
// fitted by elastic-net coordinate steps on the learner's gradient pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/data/csc.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/error.h"
#include "kestrum/linear/coordinate.h"
#include "kestrum/linear/selector.h"
#include "kestrum/parameters/linear.h"
#include "kestrum/rng.h"
#include "kestrum/stats/gradient_pair.h"

namespace kestrum {

class GBLinear {
 public:
  // Zero weights for one output group over `num_feature` columns; nothing configured yet.
  GBLinear(const LinearBoosterParameters& parameters, uint64_t num_feature);

  // n (0 counts as 1) output groups. A new count zeroes the weights and restarts the
  // convergence test; the current count changes nothing.
  void set_num_output_group(size_t n);

  // Refuses categorical columns (InvalidParameter `feature_types`); the first call also builds
  // the column pages and the total row weight, which then stay for the whole fit.
  Status configure(const DMatrix& matrix);

  // One boosting iteration on the training matrix: `gpair` and `margins` hold rows × groups
  // values, row-major; the margins move by the change of the weights. `rng` is the fit's
  // generator, which the feature selector draws from. Fails only as `configure` does, and then
  // changes nothing.
  Status do_boost(Mt19937& rng, const DMatrix& matrix, std::span<const GradientPair> gpair,
                  std::span<float> margins);

  // Margins rows × groups: the starting margins plus bias and weighted entries. Here and in
  // do_boost, entries in columns at or beyond num_feature add nothing, and model features the
  // matrix lacks have no entries (a continued fit may see another column count).
  std::vector<float> predict_margin(const DMatrix& matrix,
                                    std::span<const float> base_margin) const;

  // Takes over an earlier fit's weights, feature count, group count and iteration count.
  void continue_from(const GBLinear& earlier);

  // Feature f of group g at f × num_output_group + g; the bias of g at
  // num_feature × num_output_group + g.
  std::span<const float> weights() const { return weights_; }
  float weight(uint64_t f, size_t g) const { return weights_[f * num_output_group_ + g]; }
  float bias(size_t g) const { return weights_[num_feature_ * num_output_group_ + g]; }
  uint64_t num_feature() const { return num_feature_; }
  size_t num_output_group() const { return num_output_group_; }
  // do_boost calls so far, including those taken over and those the convergence test skipped.
  uint64_t rounds() const { return rounds_; }
  bool converged() const { return converged_; }
  const LinearBoosterParameters& parameters() const { return parameters_; }

 private:
  // The convergence test: true when this iteration leaves the weights alone.
  bool skips_updates();
  // True when the weights moved by at most `tolerance` since the previous test.
  bool tolerance_reached();
  // Bias steps, then the feature updates in the selector's order.
  void update_weights(Mt19937& rng, std::span<const GradientPair> gpair, uint64_t rows);
  void bias_step(size_t g, uint64_t rows);
  // Moves weight index i by its step; the working gradients of column f, group g over `pages`
  // follow the weight's change at the next column_sum or flush_pending, whichever comes first.
  void weight_step(size_t i, GradientSum sum, uint64_t f, size_t g, std::span<const CscPage> pages,
                   double alpha_n, double lambda_n);
  // The sums of column f, group g over `pages` after any pending gradient update, which is
  // applied on the way.
  GradientSum column_sum(std::span<const CscPage> pages, uint64_t f, size_t g);
  // One page's share of column_sum with an update pending.
  GradientSum step_and_sum(const CscPage& page, uint64_t f, size_t g);
  // Applies a pending gradient update now; anything that reads gpair_ other than column_sum
  // calls it first.
  void flush_pending();
  void coord_descent(Mt19937& rng, const SelectorInputs& in);
  void shotgun(Mt19937& rng, const SelectorInputs& in);
  void update_margins(std::span<float> margins) const;

  LinearBoosterParameters parameters_;
  std::vector<float> weights_;
  uint64_t num_feature_;
  size_t num_output_group_ = 1;
  uint64_t rounds_ = 0;
  std::vector<float> previous_weights_;
  Selector selector_;
  std::vector<GradientPair> gpair_;
  // A weight change not yet added into gpair_: column `feature`, group `group` over `pages`.
  struct PendingStep {
    uint64_t feature;
    size_t group;
    float dw;
    std::span<const CscPage> pages;
  };
  std::optional<PendingStep> pending_;
  std::vector<float> round_start_weights_;
  std::optional<CscPages> pages_;
  double sum_weight_ = 0.0;
  bool converged_ = false;
};

}  // namespace kestrum
