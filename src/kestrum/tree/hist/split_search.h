// The best split of each node of a batch from its gradient histograms: numerical features in
// both missing-value directions, categorical features one-hot or by a weight-ordered partition,
// and a joint gain over all targets for multi-target trees.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/data/cuts.h"
#include "kestrum/tree/column_sampler.h"
#include "kestrum/tree/constraints.h"
#include "kestrum/tree/hist/histogram.h"
#include "kestrum/tree/param.h"
#include "kestrum/tree/split_entry.h"
#include "kestrum/tree/split_evaluator.h"

namespace kestrum {

// A node's total over all targets and its gain at its (clamped) weight.
struct NodeSum {
  GradStats sum;
  float gain = 0.0f;
};

struct SplitResult {
  SplitEntry split;
  std::vector<uint32_t> cat_bits;  // bit c % 32 of word c / 32: category c goes right
};

// Everything the search reads, borrowed from the grower for one call.
struct SplitInputs {
  const TrainParam& param;
  const SplitEvaluator& evaluator;
  const InteractionConstraints& constraints;
  const HistogramCuts& cuts;
  const HistCollection& hists;
  std::span<const NodeSum> node_sums;
  std::span<const GradStats> target_sums;  // node * n_targets + target; read when n_targets > 1
};

// The search of one (node, feature) pair; a new entry when no split gains.
SplitResult evaluate_split(const SplitInputs& in, uint64_t nid, uint32_t feature);

// Gain of splitting `nid` on `feature` with per-target sides `left` and `right`; -infinity when
// the mean hessian of a side fails the evaluator's limits.
float multi_split_gain(const SplitInputs& in, uint64_t nid, uint32_t feature,
                       std::span<const GradStats> left, std::span<const GradStats> right);

// Runs the (node, feature) tasks of a batch in parallel on the current pool and reduces them per
// node in ascending feature order. Keeps its buffers between calls.
class SplitSearch {
 public:
  // One result per node, in the order of `nodes`; `features[i]` is node i's feature list.
  std::span<const SplitResult> evaluate(const SplitInputs& in, std::span<const uint64_t> nodes,
                                        std::span<const FeatureList> features);

  // The same search in steps, for running its tasks inside another parallel loop: `prepare`
  // lists the tasks, node after node, and returns how many there are, `run(k)` runs task k (in
  // any order, in parallel) once the bins of `task_node(k)` and `task_feature(k)` are final, and
  // `reduce` gives the results. The arguments of `prepare` must outlive `reduce`.
  uint64_t prepare(const SplitInputs& in, std::span<const uint64_t> nodes,
                   std::span<const FeatureList> features);
  uint64_t task_node(uint64_t k) const { return tasks_[k].node; }
  uint32_t task_feature(uint64_t k) const { return tasks_[k].feature; }
  void run(uint64_t k);
  std::span<const SplitResult> reduce();

 private:
  struct Task {
    uint64_t node;  // position in the batch
    uint32_t feature;
  };
  // The current search's inputs, set by prepare.
  const SplitInputs* in_ = nullptr;
  std::span<const uint64_t> nodes_;
  std::vector<Task> tasks_;
  std::vector<SplitResult> task_results_;
  std::vector<SplitResult> results_;
};

}  // namespace kestrum
