// The histogram grower: grows one regression tree at a time from gradient pairs over the binned
// training matrix, owning the expansion queue and the stopping rules and delegating histogram
// building, split search and row partitioning to their own files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/data/gradient_index.h"
#include "kestrum/rng.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/tree/column_sampler.h"
#include "kestrum/tree/constraints.h"
#include "kestrum/tree/growth_limits.h"
#include "kestrum/tree/hist/expand_queue.h"
#include "kestrum/tree/hist/histogram.h"
#include "kestrum/tree/hist/partitioner.h"
#include "kestrum/tree/hist/schedule.h"
#include "kestrum/tree/hist/split_search.h"
#include "kestrum/tree/model.h"
#include "kestrum/tree/param.h"
#include "kestrum/tree/split_evaluator.h"

namespace kestrum {

// Borrows the parameters, the binned matrix and the matrix for its whole life; used by one thread
// at a time. Trees come out the same for any thread count.
class HistGrower {
 public:
  // A grower of max(n_targets, 1) targets with all rows in the root. Histogram buffers come from
  // `store` when given (it must outlive the grower), so growers of one fit share them.
  static HistGrower new_multi(const TrainParam& param, const GHistIndex& gidx, const DMatrix& dmat,
                              uint64_t n_targets, HistStore* store = nullptr);

  // Grows `tree` (a fresh root leaf with the grower's target count) from `gpair`, rows x targets
  // pairs row-major, on pool(nthread) (0: the process-wide count). Column sampling draws from
  // `rng` on the calling thread's task, in node order.
  void grow(uint32_t nthread, Mt19937& rng, std::span<const GradientPair> gpair, RegTree& tree);

  // Prepares for the next tree of the same boosting call; keeps every buffer.
  void reset();

  // The schedule of the growth steps (fused unless set); the trees do not depend on it. Only
  // tests set it, to grow by the plain schedule.
  void set_schedule(HistSchedule schedule) { schedule_ = schedule; }

  // Adds each leaf's value times `scale` to the predictions of its rows, output
  // group + stride * row (+ target); uses the row assignment of the last grow.
  void update_predictions(const RegTree& tree, std::span<float> predictions, uint64_t stride,
                          uint64_t group, float scale) const;

  const Partitioner& partitioner() const { return partitioner_; }
  const HistCollection& hists() const { return hists_; }
  std::span<const NodeSum> node_sums() const { return node_sums_; }
  uint64_t n_targets() const { return n_targets_; }

 private:
  HistGrower(const TrainParam& param, const GHistIndex& gidx, const DMatrix& dmat,
             uint64_t n_targets, HistStore* store);

  void grow_inner(Mt19937& rng, std::span<const GradientPair> gpair, RegTree& tree);
  void init_root(Mt19937& rng, std::span<const GradientPair> gpair, RegTree& tree);
  void run_batch(Mt19937& rng, RegTree& tree);
  // Whether the queue's next node may be partitioned during this batch's step, beside its work:
  // loss-guided one-target growth, whose batches of one node leave threads idle. Speculative, but
  // the next node's split and rows are what its own batch would find; a node that stays a leaf
  // gets its rows back in order at the end of the tree.
  bool plan_ahead(const GrowthLimits& limits);
  void apply_split(const ExpandEntry& entry, RegTree& tree);
  void apply_split_multi(const ExpandEntry& entry, RegTree& tree);
  // Builds the expanding nodes' smaller children, subtracts the larger ones and searches them
  // all (partitioning ahead_task_ beside, with `ahead`); the results are the children's, in the
  // order of `children_`.
  std::span<const SplitResult> build_children_hists(bool ahead);
  void feature_sets(std::span<const uint64_t> nodes, const RegTree& tree, Mt19937& rng);
  // Builds `built`, completes the nodes of `differences_` and searches `searched` on the grower's
  // schedule; `root` when the nodes are the root, whose sums are then taken in that step; with
  // `ahead`, ahead_task_ is partitioned beside.
  std::span<const SplitResult> run_step(std::span<const uint64_t> built,
                                        std::span<const uint64_t> searched, const RootSums* root,
                                        bool ahead);
  bool root_sums_from_bins() const;
  void set_root_sums(std::span<const GradientPair> gpair);
  float weight(uint64_t nid, const GradStats& s) const;
  NodeSum node_sum(uint64_t nid, const GradStats& s) const;

  const TrainParam& param_;
  const GHistIndex& gidx_;
  const DMatrix& dmat_;
  uint64_t n_targets_;
  uint32_t threads_ = 1;

  HistCollection hists_;
  Partitioner partitioner_;
  HistBuilder builder_;
  SplitSearch search_;
  FusedSchedule fused_;
  HistSchedule schedule_ = HistSchedule::Fused;
  ExpandQueue queue_;
  std::vector<NodeSum> node_sums_;
  SplitEvaluator evaluator_;
  InteractionConstraints constraints_;
  ColumnSampler column_sampler_;
  std::vector<GradStats> target_sums_;
  std::vector<std::vector<GradientPair>> target_gpair_;
  std::vector<std::span<const GradientPair>> target_pairs_;  // the pairs of each target

  // Per-batch buffers, reused so that a warm grower allocates nothing for numerical splits.
  uint32_t num_leaves_ = 0;
  std::vector<ExpandEntry> batch_;
  std::vector<SplitTask> tasks_;
  std::vector<ExpandEntry> expand_;
  std::vector<uint64_t> small_;
  std::vector<uint64_t> children_;
  std::vector<FeatureList> features_;
  std::vector<HistDifference> differences_;
  std::vector<uint64_t> completed_;  // the children differences_ complete, one per split
  std::vector<float> left_vec_;
  std::vector<float> right_vec_;
  std::vector<GradStats> side_sums_;
  SplitTask ahead_task_;
  std::function<void()> split_ahead_;  // partitions ahead_task_ when a step runs it beside
};

}  // namespace kestrum
