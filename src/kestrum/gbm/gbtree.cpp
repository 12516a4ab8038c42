// One boosting iteration of the tree booster: the path is chosen by the pipeline's first
// growing updater, trees are grown per output group and parallel tree, and the prediction cache
// moves through the grower's own row assignment unless an updater changed the tree.
#include "kestrum/gbm/gbtree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "kestrum/data/cuts.h"
#include "kestrum/data/row_weights.h"
#include "kestrum/predictor/predictor.h"
#include "kestrum/threading.h"
#include "kestrum/tree/exact/grower.h"
#include "kestrum/tree/hist/grower.h"
#include "kestrum/tree/refresh.h"
#include "kestrum/tree/row_sampler.h"

namespace kestrum {
namespace {

// The sample size (rows as f32) × subsample, truncated with saturation.
uint64_t sample_size(uint64_t rows, float subsample) {
  const float m = static_cast<float>(rows) * subsample;
  if (!(m > 0.0f)) return 0;
  if (m >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(m);
}

// The exact grower's final row assignment: row r's leaf is positions[r].
void add_by_positions(const RegTree& tree, std::span<const int32_t> positions,
                      std::span<float> cache, uint64_t stride, uint64_t group, float scale) {
  for (size_t r = 0; r < positions.size(); ++r) {
    float& c = cache[r * stride + group];
    c = tree.leaf_value(static_cast<uint64_t>(positions[r])) * scale + c;
  }
}

// A fresh tree of `targets` targets grown from `pairs`.
template <class Grower>
RegTree grow_tree(Grower& grower, Context& ctx, uint64_t num_feature,
                  std::span<const GradientPair> pairs, uint64_t targets) {
  RegTree tree = RegTree::new_multi(num_feature, targets);
  grower.grow(ctx.nthread, ctx.rng, pairs, tree);
  return tree;
}

// Builds a grower in place (a std::optional's emplace), since growers do not move.
struct MakeHistGrower {
  const TrainParam& param;
  const GHistIndex& gidx;
  const DMatrix& matrix;
  uint64_t n_targets;
  HistStore* store;
  operator HistGrower() const {  // NOLINT: implicit by design
    return HistGrower::new_multi(param, gidx, matrix, n_targets, store);
  }
};

// The pairs a group's trees start from: for a tree of the update path unchanged, for a grown
// one before its own row sample.
using GroupPairsResult = Result<std::span<const GradientPair>>;

// A tree of the iteration and the pairs it was grown from, which the updaters read.
struct RoundTree {
  RegTree tree;
  std::span<const GradientPair> pairs;
};

// What one path of an iteration does its own way; `boost_round` runs the rest alike for all.
template <class GroupPairs, class NextTree, class AddUnchanged>
struct RoundSteps {
  uint64_t groups;  // output groups walked: one for a multi-target tree, which covers them all
  GroupPairs group_pairs;  // (g) -> GroupPairsResult
  NextTree next_tree;      // (g, t, group's pairs) -> optional RoundTree; none ends the iteration
  AddUnchanged add_unchanged;  // (tree, g): the cache update of a tree no updater changed
  bool post_updaters;          // the pipeline's prune and refresh entries run on every tree
  float weight;                // of every tree, in the cache and in the model
};

bool is_post_updater(TreeUpdaterName name) {
  return name == TreeUpdaterName::Prune || name == TreeUpdaterName::Refresh;
}

}  // namespace

// The booster's own row walks run on the fit's pool, started from the calling thread.
void GBTree::add_on_pool(size_t threads, const RegTree& tree, const DMatrix& matrix,
                         std::span<float> cache, uint64_t stride, uint64_t group, float scale) {
  pool(threads).install([&] { add_tree_predictions(tree, matrix, cache, stride, group, scale); });
}

GBTree::GBTree(TrainParam param, uint64_t num_feature) : param_(std::move(param)) {
  model_.num_feature = num_feature;
  model_.num_output_group = 1;
  model_.num_parallel_tree = param_.num_parallel_tree;
}

std::optional<TreeUpdaterName> GBTree::first_grower() const {
  for (const TreeUpdaterName name : param_.updaters) {
    if (!is_post_updater(name)) return name;
  }
  return std::nullopt;
}

Status GBTree::configure(const DMatrix& matrix) {
  if (param_.process_type == ProcessType::Update && stash_.empty()) {
    stash_ = std::move(model_.trees);
    model_.trees.clear();
    model_.tree_group.clear();
    model_.tree_weights.clear();
    ++edits_;
  }
  const auto grower = first_grower();
  if (!grower) return {};
  if (*grower == TreeUpdaterName::GrowColmaker && !sorted_page_) {
    sorted_page_ = pool(num_threads()).install([&] {
      return CscPage::build_sorted(matrix, 0, matrix.num_row());
    });
  }
  if (*grower == TreeUpdaterName::GrowQuantileHistmaker && !gidx_) {
    auto cuts = build_cuts_weighted(matrix, param_.max_bin, std::nullopt);
    if (!cuts) return fail(std::move(cuts).error());
    gidx_ = build_gradient_index_with(matrix, *cuts, param_.sparse_threshold);
  }
  return {};
}

void GBTree::end_fit() {
  hist_grower_.reset();
  hist_grower_matrix_ = nullptr;
  hist_grower_grown_ = false;
  hist_store_.reset();
  colmaker_.reset();
  colmaker_grown_ = false;
}

ColMaker& GBTree::exact_grower(const DMatrix& matrix) {
  if (!colmaker_) colmaker_ = std::make_unique<ColMaker>(param_, *sorted_page_, matrix);
  if (std::exchange(colmaker_grown_, true)) colmaker_->reset();
  return *colmaker_;
}

HistGrower& GBTree::hist_grower(const DMatrix& matrix) {
  // Another matrix may have another row count: its grower starts afresh.
  if (hist_grower_matrix_ != &matrix) {
    hist_grower_.reset();
    hist_grower_grown_ = false;
    hist_grower_matrix_ = &matrix;
  }
  if (!hist_grower_) {
    // The grower cannot move: the prvalue initialises the new object in place.
    hist_grower_.reset(
        new HistGrower(HistGrower::new_multi(param_, *gidx_, matrix, 1, hist_store())));
  }
  if (std::exchange(hist_grower_grown_, true)) hist_grower_->reset();
  return *hist_grower_;
}

HistStore* GBTree::hist_store() {
  if (!hist_store_) hist_store_ = std::make_unique<HistStore>();
  return hist_store_.get();
}

bool GBTree::samples_rows(const DMatrix& matrix) const {
  const uint64_t rows = matrix.num_row();
  return rows > 0 && sample_size(rows, param_.subsample) < rows;
}

std::function<std::span<const GradientPair>(uint64_t)> GBTree::pairs_by_group(
    std::span<const GradientPair> gpair) {
  const uint64_t groups = model_.groups();
  if (groups == 1) return [gpair](uint64_t) { return gpair; };
  group_copies_.start(gpair, groups);
  return [this](uint64_t g) { return group_copies_.group(g); };
}

void GBTree::sample_in_place(Context& ctx, std::span<GradientPair> pairs) const {
  const uint64_t seed = ctx.rng.next_u32();
  RowSampler(param_.subsample, param_.sampling_method).sample(pairs, seed, ctx.threads());
}

std::span<const GradientPair> GBTree::sample(Context& ctx, std::span<const GradientPair> pairs) {
  sampled_gpair_.assign(pairs.begin(), pairs.end());
  sample_in_place(ctx, sampled_gpair_);
  return sampled_gpair_;
}

bool GBTree::run_post_updaters(RegTree& tree, const DMatrix& matrix,
                               std::span<const GradientPair> pairs) const {
  bool changed = false;
  for (const TreeUpdaterName name : param_.updaters) {
    if (name == TreeUpdaterName::Prune) {
      changed |= tree.prune(param_.gamma, param_.max_depth, param_.eta) != 0;
    } else if (name == TreeUpdaterName::Refresh) {
      refresh(tree, matrix, pairs, param_, param_.refresh_leaf);
      changed = true;
    }
  }
  return changed;
}

std::vector<uint32_t> GBTree::choose_dropped(Mt19937& rng) const {
  return dart_ ? dart_->choose(model_, rng) : std::vector<uint32_t>();
}

void GBTree::remove_trees(std::span<const uint32_t> indices, const DMatrix& matrix,
                          std::span<float> cache) const {
  Dropout::remove(model_, indices, matrix, cache);
}

void GBTree::pre_boost(Context& ctx, const DMatrix& matrix, std::span<float> cache) {
  if (!dart_) return;
  dart_->set_dropped(choose_dropped(ctx.rng));
  pool(ctx.threads()).install([&] { remove_trees(dart_->dropped(), matrix, cache); });
}

Status GBTree::do_boost(Context& ctx, const DMatrix& matrix, std::span<const GradientPair> gpair,
                        std::span<float> cache) {
  KESTRUM_TRY(configure(matrix));
  threads_ = ctx.threads();
  const DropWeights weights =
      dart_ ? dart_->weights(model_.groups() * std::max<uint32_t>(param_.num_parallel_tree, 1))
            : DropWeights{};
  const auto grower = first_grower();
  if (!grower) {
    update_round(matrix, gpair, cache);
  } else if (model_.groups() >= 2 && param_.multi_strategy == MultiStrategy::MultiOutputTree) {
    grow_round_multi(ctx, matrix, gpair, cache, weights.new_tree);
  } else if (*grower == TreeUpdaterName::GrowHistmaker) {
    KESTRUM_TRY(grow_round_approx(ctx, matrix, gpair, cache, weights.new_tree));
  } else {
    grow_round_default(ctx, matrix, gpair, cache, weights.new_tree);
  }
  // The dropped trees' new weights change trees the ensemble already held.
  if (dart_ && !dart_->dropped().empty()) {
    pool(threads_).install([&] { dart_->restore(model_, weights.dropped_factor, matrix, cache); });
    ++edits_;
  }
  return {};
}

// Groups in order, each with its parallel trees in order; per tree: made, updated, added to
// the cache, appended. Every path draws, grows and adds in this one order.
template <class Steps>
Status GBTree::boost_round(Steps& steps, const DMatrix& matrix, std::span<float> cache) {
  const uint64_t stride = model_.groups();
  const uint64_t per_group = std::max<uint32_t>(param_.num_parallel_tree, 1);
  for (uint64_t g = 0; g < steps.groups; ++g) {
    const GroupPairsResult pairs = steps.group_pairs(g);
    if (!pairs) return fail(pairs.error());
    for (uint64_t t = 0; t < per_group; ++t) {
      std::optional<RoundTree> made = steps.next_tree(g, t, *pairs);
      if (!made) return {};
      RegTree& tree = made->tree;
      if (steps.post_updaters && run_post_updaters(tree, matrix, made->pairs)) {
        add_on_pool(threads_, tree, matrix, cache, stride, g, steps.weight);
      } else {
        steps.add_unchanged(tree, g);
      }
      model_.append(std::move(tree), static_cast<uint32_t>(g), steps.weight);
    }
  }
  return {};
}

void GBTree::update_round(const DMatrix& matrix, std::span<const GradientPair> gpair,
                          std::span<float> cache) {
  const uint64_t groups = model_.groups();
  const uint64_t per_group = std::max<uint32_t>(param_.num_parallel_tree, 1);
  const uint64_t k = model_.trees.size() / (groups * per_group);
  const auto group_pairs = pairs_by_group(gpair);
  RoundSteps steps{
      .groups = groups,
      .group_pairs = [&](uint64_t g) -> GroupPairsResult { return group_pairs(g); },
      .next_tree = [&](uint64_t g, uint64_t t,
                       std::span<const GradientPair> pairs) -> std::optional<RoundTree> {
        const uint64_t index = (k * groups + g) * per_group + t;
        // An earlier model shorter than this fit's rounds: the later rounds add nothing.
        if (index >= stash_.size()) return std::nullopt;
        return RoundTree{std::exchange(stash_[index], RegTree::new_multi(model_.num_feature, 1)),
                         pairs};
      },
      // A revisited tree is walked whether or not an updater changed it.
      .add_unchanged =
          [&](const RegTree& tree, uint64_t g) {
            add_on_pool(threads_, tree, matrix, cache, groups, g, 1.0f);
          },
      .post_updaters = true,
      .weight = 1.0f,
  };
  (void)boost_round(steps, matrix, cache);
}

void GBTree::grow_round_default(Context& ctx, const DMatrix& matrix,
                                std::span<const GradientPair> gpair, std::span<float> cache,
                                float weight) {
  const bool exact = *first_grower() == TreeUpdaterName::GrowColmaker;
  if (exact ? !sorted_page_ : !gidx_) fatal("configured");
  if (exact) {
    grow_round_with(exact_grower(matrix), ctx, matrix, gpair, cache, weight);
  } else {
    grow_round_with(hist_grower(matrix), ctx, matrix, gpair, cache, weight);
  }
}

template <class Grower>
void GBTree::grow_round_with(Grower& grower, Context& ctx, const DMatrix& matrix,
                             std::span<const GradientPair> gpair, std::span<float> cache,
                             float weight) {
  constexpr bool kExact = std::is_same_v<Grower, ColMaker>;
  const uint64_t groups = model_.groups();
  // The exact grower leaves rows out itself.
  const bool sampling = !kExact && samples_rows(matrix);
  const auto group_pairs = pairs_by_group(gpair);
  RoundSteps steps{
      .groups = groups,
      .group_pairs = [&](uint64_t g) -> GroupPairsResult { return group_pairs(g); },
      .next_tree = [&](uint64_t g, uint64_t t,
                       std::span<const GradientPair> pairs) -> std::optional<RoundTree> {
        // One grower for the iteration's trees, across groups too; the exact grower was reset
        // when it was handed out.
        if (g > 0 || t > 0) grower.reset();
        // Each parallel tree grows from a sample of its own.
        const auto tree_pairs = sampling ? sample(ctx, pairs) : pairs;
        return RoundTree{grow_tree(grower, ctx, model_.num_feature, tree_pairs, 1), tree_pairs};
      },
      .add_unchanged =
          [&](const RegTree& tree, uint64_t g) {
            if constexpr (kExact) {
              add_by_positions(tree, grower.positions(), cache, groups, g, weight);
            } else {
              grower.update_predictions(tree, cache, groups, g, weight);
            }
          },
      .post_updaters = true,
      .weight = weight,
  };
  (void)boost_round(steps, matrix, cache);
}

Status GBTree::build_approx_index(const DMatrix& matrix, std::span<const GradientPair> pairs) {
  const RowWeights row_weight(matrix.info);
  std::vector<float> weights(matrix.num_row());
  for (uint64_t r = 0; r < weights.size(); ++r) weights[r] = pairs[r].hess * row_weight[r];
  // Cuts built once need no buffers kept for later rounds.
  const std::span<const float> row_weights(weights);
  auto cuts = constant_hessian_
                  ? build_cuts_weighted(matrix, param_.max_bin, row_weights)
                  : build_cuts_weighted(matrix, param_.max_bin, row_weights, approx_cuts_);
  if (!cuts) return fail(std::move(cuts).error());
  gidx_ = build_gradient_index_with(matrix, *cuts, param_.sparse_threshold);
  return {};
}

Status GBTree::grow_round_approx(Context& ctx, const DMatrix& matrix,
                                 std::span<const GradientPair> gpair, std::span<float> cache,
                                 float weight) {
  const uint64_t groups = model_.groups();
  const bool sampling = samples_rows(matrix);
  std::vector<GradientPair> pairs;
  // Made per group, after the group's index; the previous group's grower is gone before it.
  std::optional<HistGrower> grower;
  const auto group_pairs = pairs_by_group(gpair);
  RoundSteps steps{
      .groups = groups,
      .group_pairs = [&](uint64_t g) -> GroupPairsResult {
        grower.reset();
        const auto group = group_pairs(g);
        pairs.assign(group.begin(), group.end());
        // One sample serves all of the group's parallel trees.
        if (sampling) sample_in_place(ctx, pairs);
        if (!constant_hessian_ || !gidx_) KESTRUM_TRY(build_approx_index(matrix, pairs));
        grower.emplace(MakeHistGrower{param_, *gidx_, matrix, 1, hist_store()});
        return std::span<const GradientPair>(pairs);
      },
      .next_tree = [&](uint64_t, uint64_t t,
                       std::span<const GradientPair> group) -> std::optional<RoundTree> {
        if (t > 0) grower->reset();
        return RoundTree{grow_tree(*grower, ctx, model_.num_feature, group, 1), group};
      },
      .add_unchanged =
          [&](const RegTree& tree, uint64_t g) {
            grower->update_predictions(tree, cache, groups, g, weight);
          },
      .post_updaters = true,
      .weight = weight,
  };
  return boost_round(steps, matrix, cache);
}

void GBTree::grow_round_multi(Context& ctx, const DMatrix& matrix,
                              std::span<const GradientPair> gpair, std::span<float> cache,
                              float weight) {
  if (!gidx_) fatal("configured");
  const uint64_t groups = model_.groups();
  const uint64_t rows = matrix.num_row();
  const bool sampling = samples_rows(matrix);
  auto grower = HistGrower::new_multi(param_, *gidx_, matrix, groups, hist_store());
  RoundSteps steps{
      .groups = 1,
      .group_pairs = [&](uint64_t) -> GroupPairsResult { return gpair; },
      .next_tree = [&](uint64_t, uint64_t t,
                       std::span<const GradientPair> all) -> std::optional<RoundTree> {
        if (t > 0) grower.reset();
        std::span<const GradientPair> tree_pairs = all;
        if (sampling) {
          // Sampled on each row's summed pair; only which rows were left out carries over.
          std::vector<GradientPair> row_pairs(rows);
          for (uint64_t r = 0; r < rows; ++r) {
            for (uint64_t k = 0; k < groups; ++k) {
              row_pairs[r].grad += all[r * groups + k].grad;
              row_pairs[r].hess += all[r * groups + k].hess;
            }
          }
          sample_in_place(ctx, row_pairs);
          sampled_gpair_.assign(all.begin(), all.end());
          for (uint64_t r = 0; r < rows; ++r) {
            if (row_pairs[r] == GradientPair{}) {
              std::fill_n(sampled_gpair_.begin() + static_cast<ptrdiff_t>(r * groups), groups,
                          GradientPair{});
            }
          }
          tree_pairs = sampled_gpair_;
        }
        return RoundTree{grow_tree(grower, ctx, model_.num_feature, tree_pairs, groups),
                         tree_pairs};
      },
      .add_unchanged = [&](const RegTree& tree,
                           uint64_t) { grower.update_predictions(tree, cache, groups, 0, weight); },
      .post_updaters = false,
      .weight = weight,
  };
  (void)boost_round(steps, matrix, cache);
}

}  // namespace kestrum
