// The tree booster of `gbtree` and `dart` fits: the ensemble, the resolved training parameters
// and updater pipeline, the quantised forms of the training matrix, and the dropout state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/context.h"
#include "kestrum/data/csc.h"
#include "kestrum/data/cuts.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/data/gradient_index.h"
#include "kestrum/error.h"
#include "kestrum/gbm/dart.h"
#include "kestrum/gbm/group_pairs.h"
#include "kestrum/predictor/gbtree_model.h"
#include "kestrum/rng.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/tree/exact/grower.h"
#include "kestrum/tree/hist/grower.h"
#include "kestrum/tree/hist/hist_store.h"
#include "kestrum/tree/model.h"
#include "kestrum/tree/param.h"

namespace kestrum {

class GBTree {
 public:
  // An empty ensemble for `num_feature` columns, one output group.
  GBTree(TrainParam param, uint64_t num_feature);

  // Prepares what the first growing updater needs (bin index or sorted page), once; with
  // `process_type` update moves the trees into the stash. Fails only on the cut and index
  // errors.
  Status configure(const DMatrix& matrix);
  // Dropout before the gradients: chooses the dropped trees and takes their outputs out of
  // the cache, on the fit's pool. Nothing without dropout.
  void pre_boost(Context& ctx, const DMatrix& matrix, std::span<float> cache);
  // One iteration: grows (or revisits) trees from `gpair` (rows × groups) and adds their
  // outputs to `cache`.
  Status do_boost(Context& ctx, const DMatrix& matrix, std::span<const GradientPair> gpair,
                  std::span<float> cache);

  // The trees dropout takes out this iteration, ascending; draws from `rng`. None, and no draw,
  // without dropout.
  std::vector<uint32_t> choose_dropped(Mt19937& rng) const;
  // Subtracts the weighted outputs of trees `indices` from `cache`, on the current pool.
  void remove_trees(std::span<const uint32_t> indices, const DMatrix& matrix,
                    std::span<float> cache) const;

  // Frees the histogram buffers and the growers the fit's iterations shared; the next iteration
  // makes new ones.
  void end_fit();
  // The store the iterations since the last `end_fit` share; null before the first.
  const HistStore* fit_hist_store() const { return hist_store_.get(); }

  // A `dart` fit's dropout; a `gbtree` fit has none.
  void set_dart(DartSettings settings) { dart_.emplace(settings); }
  const std::optional<Dropout>& dart() const { return dart_; }
  void set_constant_hessian(bool constant) { constant_hessian_ = constant; }
  void set_num_output_group(uint64_t groups) { model_.num_output_group = groups; }

  const GBTreeModel& model() const { return model_; }
  // Continuing a fit replaces the ensemble by the earlier one.
  void set_model(GBTreeModel model) {
    model_ = std::move(model);
    ++edits_;
  }
  // Moves whenever trees the ensemble already held change or go (dropout's new weights, the
  // ensemble replaced or stashed), never when trees are only appended: margins summed from the
  // earlier trees are stale exactly when it moved.
  uint64_t edits() const { return edits_; }
  const TrainParam& param() const { return param_; }
  const std::optional<GHistIndex>& gidx() const { return gidx_; }

 private:
  static void add_on_pool(size_t threads, const RegTree& tree, const DMatrix& matrix,
                          std::span<float> cache, uint64_t stride, uint64_t group, float scale);
  // The first entry of the pipeline that grows trees; none for an update pipeline.
  std::optional<TreeUpdaterName> first_grower() const;
  bool samples_rows(const DMatrix& matrix) const;
  // An iteration's pairs of output group g, by g: the whole vector for one group, else the
  // group's copy, valid until the next group is asked for.
  std::function<std::span<const GradientPair>(uint64_t)> pairs_by_group(
      std::span<const GradientPair> gpair);
  // Row-samples `pairs` with one seed drawn from `ctx.rng`.
  void sample_in_place(Context& ctx, std::span<GradientPair> pairs) const;
  // A row-sampled copy of `pairs` in `sampled_gpair_`.
  std::span<const GradientPair> sample(Context& ctx, std::span<const GradientPair> pairs);
  // Runs the pipeline's prune and refresh entries; true when the tree changed.
  bool run_post_updaters(RegTree& tree, const DMatrix& matrix,
                         std::span<const GradientPair> pairs) const;

  // The loop over groups and parallel trees every path of an iteration shares; `steps` holds
  // what the path does its own way.
  template <class Steps>
  Status boost_round(Steps& steps, const DMatrix& matrix, std::span<float> cache);
  void update_round(const DMatrix& matrix, std::span<const GradientPair> gpair,
                    std::span<float> cache);
  void grow_round_default(Context& ctx, const DMatrix& matrix, std::span<const GradientPair> gpair,
                          std::span<float> cache, float weight);
  // The trees of one default-path iteration from `grower`, fresh or reset.
  template <class Grower>
  void grow_round_with(Grower& grower, Context& ctx, const DMatrix& matrix,
                       std::span<const GradientPair> gpair, std::span<float> cache, float weight);
  Status grow_round_approx(Context& ctx, const DMatrix& matrix, std::span<const GradientPair> gpair,
                           std::span<float> cache, float weight);
  void grow_round_multi(Context& ctx, const DMatrix& matrix, std::span<const GradientPair> gpair,
                        std::span<float> cache, float weight);
  Status build_approx_index(const DMatrix& matrix, std::span<const GradientPair> pairs);

  GBTreeModel model_;
  TrainParam param_;
  std::optional<GHistIndex> gidx_;
  // The approx method's cut buffers, kept warm for the rebuild of every round when the hessian
  // varies.
  CutsWorkspace approx_cuts_;
  std::optional<CscPage> sorted_page_;
  // The histogram buffers every iteration's grower borrows, made on first use; on the heap so
  // the booster can move.
  HistStore* hist_store();
  std::unique_ptr<HistStore> hist_store_;
  // The exact grower, kept across iterations so that its per-row buffers stay warm; reset before
  // every tree but the fit's first.
  ColMaker& exact_grower(const DMatrix& matrix);
  std::unique_ptr<ColMaker> colmaker_;
  bool colmaker_grown_ = false;
  // The same for the histogram grower of the default path, whose row partition, histogram slots
  // and schedule buffers would otherwise be allocated and faulted in every iteration. Declared
  // after the store it gives its buffers back to.
  HistGrower& hist_grower(const DMatrix& matrix);
  std::unique_ptr<HistGrower> hist_grower_;
  const DMatrix* hist_grower_matrix_ = nullptr;  // the matrix it was made for
  bool hist_grower_grown_ = false;
  std::vector<RegTree> stash_;
  GroupPairCopies group_copies_;
  std::vector<GradientPair> sampled_gpair_;
  std::optional<Dropout> dart_;
  bool constant_hessian_ = false;
  uint64_t edits_ = 0;
  size_t threads_ = 1;  // the fit's thread count for the booster's own row walks; set by do_boost
};

}  // namespace kestrum
