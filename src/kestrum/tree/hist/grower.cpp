// One tree: the root's histogram, sums and best split, then batch after batch of splits, each
// partitioned, its smaller children built and their siblings subtracted, and all children
// searched and queued. Growth runs on one pool task; the parallel loops it starts combine their
// results in fixed orders.
#include "kestrum/tree/hist/grower.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "kestrum/error.h"
#include "kestrum/threading.h"
#include "kestrum/tree/growth_limits.h"

namespace kestrum {
namespace {

// Large enough that the per-leaf searches cost little beside the additions.
constexpr uint64_t kPredictionChunkRows = 16384;

// The partition of an entry's split, as the tree node it makes holds it; the children are the
// tree's to give. Several targets split numerically only.
SplitTask split_task_of(const ExpandEntry& entry, bool one_target, const HistogramCuts& cuts) {
  SplitTask task;
  const SplitEntry& s = entry.split;
  const bool categorical = s.is_cat && one_target;
  if (categorical) task.cat_bits = entry.cat_bits;
  task.nid = entry.nid;
  task.fid = s.split_index();
  task.default_left = s.default_left();
  task.split_bin = categorical ? -1 : split_bin_of(cuts, task.fid, s.split_value);
  return task;
}

}  // namespace

HistGrower HistGrower::new_multi(const TrainParam& param, const GHistIndex& gidx,
                                 const DMatrix& dmat, uint64_t n_targets, HistStore* store) {
  return HistGrower(param, gidx, dmat, n_targets, store);
}

HistGrower::HistGrower(const TrainParam& param, const GHistIndex& gidx, const DMatrix& dmat,
                       uint64_t n_targets, HistStore* store)
    : param_(param),
      gidx_(gidx),
      dmat_(dmat),
      n_targets_(std::max<uint64_t>(n_targets, 1)),
      hists_(gidx.cuts.total_bins(), n_targets_, param.max_cached_hist_node, store),
      partitioner_(dmat.num_row()),
      queue_(param.is_lossguide),
      evaluator_(param.monotone_constraints, dmat.num_col()),
      constraints_(param.interaction_constraints, dmat.num_col()),
      column_sampler_(param),
      split_ahead_([this] { partitioner_.split_all({}, gidx_, &ahead_task_); }) {}

float HistGrower::weight(uint64_t nid, const GradStats& s) const {
  return evaluator_.calc_weight(param_, nid, s);
}

NodeSum HistGrower::node_sum(uint64_t nid, const GradStats& s) const {
  return {s, node_gain(param_, s, weight(nid, s))};
}

void HistGrower::grow(uint32_t nthread, Mt19937& rng, std::span<const GradientPair> gpair,
                      RegTree& tree) {
  threads_ = nthread != 0 ? nthread : static_cast<uint32_t>(num_threads());
  if (tree.n_targets() >= 2 && tree.n_targets() != n_targets_) {
    fatal("the tree's target count differs from the grower's");
  }
  const uint64_t n_rows = dmat_.num_row();
  if (gpair.size() < n_rows * n_targets_) fatal("a gradient pair per row and target");
  target_pairs_.assign(1, gpair);
  if (n_targets_ > 1) {
    target_gpair_.resize(n_targets_);
    target_pairs_.clear();
    for (uint64_t t = 0; t < n_targets_; ++t) {
      std::vector<GradientPair>& column = target_gpair_[t];
      column.resize(n_rows);
      for (uint64_t r = 0; r < n_rows; ++r) column[r] = gpair[r * n_targets_ + t];
      target_pairs_.push_back(column);
    }
  }
  column_sampler_.reset(static_cast<uint32_t>(dmat_.num_col()), rng);
  pool(threads_).install([&] { grow_inner(rng, gpair, tree); });
}

void HistGrower::reset() {
  partitioner_.reset();
  hists_.release_all();
  node_sums_.clear();
  evaluator_.reset_bounds();
  constraints_.reset();
}

void HistGrower::grow_inner(Mt19937& rng, std::span<const GradientPair> gpair, RegTree& tree) {
  init_root(rng, gpair, tree);
  while (!batch_.empty()) run_batch(rng, tree);
  partitioner_.undo_ahead();
  queue_.reset(param_.is_lossguide);
}

bool HistGrower::plan_ahead(const GrowthLimits& limits) {
  if (!param_.is_lossguide || n_targets_ != 1 || expand_.empty()) return false;
  const ExpandEntry* next = queue_.top();
  if (next == nullptr || partitioner_.split_ahead(next->nid)) return false;
  // Its batch must admit it, as if no entry came before it, and then have children to build.
  if (!admits(*next, param_, num_leaves_) || !limits.children_allowed(next->depth + 1) ||
      !limits.room_for_leaf(num_leaves_ + 1)) {
    return false;
  }
  ahead_task_ = split_task_of(*next, true, gidx_.cuts);
  return true;
}

void HistGrower::feature_sets(std::span<const uint64_t> nodes, const RegTree& tree, Mt19937& rng) {
  features_.clear();
  for (const uint64_t nid : nodes)
    features_.push_back(column_sampler_.feature_set(tree.depth(nid), rng));
}

std::span<const SplitResult> HistGrower::run_step(std::span<const uint64_t> built,
                                                  std::span<const uint64_t> searched,
                                                  const RootSums* root, bool ahead) {
  const SplitInputs in{param_, evaluator_, constraints_, gidx_.cuts,
                       hists_, node_sums_, target_sums_};
  const GrowthStep step{.hists = hists_,
                        .partitioner = partitioner_,
                        .gidx = gidx_,
                        .lossguide = param_.is_lossguide,
                        .target_pairs = target_pairs_,
                        .built = built,
                        .differences = differences_,
                        .completed = completed_,
                        .search = in,
                        .searched = searched,
                        .features = features_,
                        .root = root,
                        .beside = ahead ? &split_ahead_ : nullptr};
  if (schedule_ == HistSchedule::Plain) return run_plain(builder_, search_, step);
  return fused_.run(builder_, search_, step);
}

// When every cell is stored, feature 0's bins hold every row once: a pass over them replaces a
// pass over all pairs.
bool HistGrower::root_sums_from_bins() const { return dmat_.is_dense() && dmat_.num_col() > 0; }

// Writes the root's sums into `target_sums_` and `node_sums_`, sized beforehand: searches running
// at the same time read them through spans.
void HistGrower::set_root_sums(std::span<const GradientPair> gpair) {
  GradStats total;
  for (uint64_t t = 0; t < n_targets_; ++t) {
    GradStats s;
    if (root_sums_from_bins()) {
      const std::span<const GradStats> hist = hists_.hist(0, t);
      for (uint32_t b = gidx_.cuts.cut_ptrs[0]; b < gidx_.cuts.cut_ptrs[1]; ++b) s += hist[b];
    } else {
      for (const GradientPair& p : n_targets_ == 1 ? gpair : target_gpair_[t]) s.add(p);
    }
    target_sums_[t] = s;
    total += s;
  }
  node_sums_[0] = node_sum(0, total);
}

void HistGrower::init_root(Mt19937& rng, std::span<const GradientPair> gpair, RegTree& tree) {
  const uint64_t root[] = {0};
  hists_.allocate(0);
  target_sums_.assign(n_targets_, GradStats{});
  node_sums_.assign(1, NodeSum{});
  feature_sets(root, tree, rng);
  differences_.clear();
  completed_.clear();
  std::optional<IndexRange> from_bins;
  if (root_sums_from_bins()) from_bins = {gidx_.cuts.cut_ptrs[0], gidx_.cuts.cut_ptrs[1]};
  const RootSums sums{from_bins, [this, &gpair] { set_root_sums(gpair); }};
  const std::span<const SplitResult> results = run_step(root, root, &sums, false);

  const GradStats total = node_sums_[0].sum;
  NodeStat& stat = tree.stat(0);
  stat.sum_hess = static_cast<float>(total.sum_hess);
  stat.base_weight = weight(0, total);
  if (n_targets_ == 1) {
    tree.set_leaf_value(0, stat.base_weight * param_.eta);
  } else if (tree.n_targets() < 2) {
    tree.set_leaf_value(0, param_.eta * weight(0, target_sums_[0]));
  } else {
    const std::span<float> leaf = tree.leaf_vector(0);
    for (uint64_t t = 0; t < n_targets_; ++t) leaf[t] = param_.eta * weight(0, target_sums_[t]);
  }

  ExpandEntry entry;
  if (!results.empty()) {
    entry.split = results[0].split;
    entry.cat_bits = results[0].cat_bits;
  }
  queue_.reset(param_.is_lossguide);
  if (entry.split.loss_chg > kMinSplitLossChange) queue_.push(std::move(entry));
  num_leaves_ = 1;
  batch_.reserve(param_.is_lossguide ? 1 : ExpandQueue::kMaxBatch);
  queue_.pop_batch(param_, num_leaves_, batch_);
}

void HistGrower::apply_split(const ExpandEntry& entry, RegTree& tree) {
  const SplitEntry& s = entry.split;
  const uint64_t nid = entry.nid;
  const GradStats& l = s.left_sum;
  const GradStats& r = s.right_sum;
  const GradStats both{l.sum_grad + r.sum_grad, l.sum_hess + r.sum_hess};
  const float w = weight(nid, both);
  const float wl = weight(nid, l);
  const float wr = weight(nid, r);
  const uint32_t fid = s.split_index();
  const float eta = param_.eta;
  const NodeSplit split{.split_index = fid,
                        .default_left = s.default_left(),
                        .split_cond = s.split_value,
                        .base_weight = w,
                        .left_leaf = wl * eta,
                        .right_leaf = wr * eta,
                        .loss_chg = s.loss_chg,
                        .sum_hess = static_cast<float>(both.sum_hess),
                        .left_hess = static_cast<float>(l.sum_hess),
                        .right_hess = static_cast<float>(r.sum_hess)};
  if (s.is_cat) {
    tree.expand_categorical(nid, split, entry.cat_bits);
  } else {
    tree.expand_node(nid, split);
  }
  const Node& node = tree.node(nid);
  const auto left = static_cast<uint64_t>(node.left);
  const auto right = static_cast<uint64_t>(node.right);
  evaluator_.add_split(nid, left, right, node.split_index, wl, wr);
  node_sums_.resize(tree.num_nodes());
  node_sums_[left] = node_sum(nid, l);
  node_sums_[right] = node_sum(nid, r);
  constraints_.split(nid, fid, left, right);
}

void HistGrower::apply_split_multi(const ExpandEntry& entry, RegTree& tree) {
  const SplitEntry& s = entry.split;
  const uint64_t nid = entry.nid;
  const uint32_t fid = s.split_index();
  const bool default_left = s.default_left();
  const HistogramCuts& cuts = gidx_.cuts;
  const uint32_t first = cuts.cut_ptrs[fid];
  const uint32_t end = cuts.cut_ptrs[fid + 1];
  const int64_t local = split_bin_of(cuts, fid, s.split_value);
  // The side read from the histogram: the bins after the split bin when missing rows go left,
  // the bins up to it otherwise; the other side is the node's total minus it.
  const uint32_t split_end = local < 0 ? first : first + static_cast<uint32_t>(local) + 1;
  const uint32_t side_begin = default_left ? split_end : first;
  const uint32_t side_end = default_left ? end : (local < 0 ? end : split_end);

  side_sums_.assign(2 * n_targets_, GradStats{});
  const std::span<GradStats> lefts = std::span(side_sums_).first(n_targets_);
  const std::span<GradStats> rights = std::span(side_sums_).last(n_targets_);
  for (uint64_t t = 0; t < n_targets_; ++t) {
    GradStats side;
    const std::span<const GradStats> hist = hists_.hist(nid, t);
    for (uint32_t b = side_begin; b < side_end; ++b) side += hist[b];
    const GradStats other = target_sums_[nid * n_targets_ + t] - side;
    lefts[t] = default_left ? other : side;
    rights[t] = default_left ? side : other;
  }
  const GradStats& l = s.left_sum;
  const GradStats& r = s.right_sum;
  const float w = weight(nid, {l.sum_grad + r.sum_grad, l.sum_hess + r.sum_hess});
  left_vec_.resize(n_targets_);
  right_vec_.resize(n_targets_);
  for (uint64_t t = 0; t < n_targets_; ++t) {
    left_vec_[t] = param_.eta * weight(nid, lefts[t]);
    right_vec_[t] = param_.eta * weight(nid, rights[t]);
  }
  tree.expand_node_multi(nid,
                         {.split_index = fid,
                          .default_left = default_left,
                          .split_cond = s.split_value,
                          .base_weight = w,
                          .loss_chg = s.loss_chg,
                          .sum_hess = static_cast<float>(l.sum_hess + r.sum_hess),
                          .left_hess = static_cast<float>(l.sum_hess),
                          .right_hess = static_cast<float>(r.sum_hess)},
                         left_vec_, right_vec_);
  const Node& node = tree.node(nid);
  const auto left = static_cast<uint64_t>(node.left);
  const auto right = static_cast<uint64_t>(node.right);
  evaluator_.add_split(nid, left, right, node.split_index, weight(nid, l), weight(nid, r));
  node_sums_.resize(tree.num_nodes());
  target_sums_.resize(tree.num_nodes() * n_targets_);
  GradStats left_total;
  GradStats right_total;
  for (uint64_t t = 0; t < n_targets_; ++t) {
    left_total += lefts[t];
    right_total += rights[t];
    target_sums_[left * n_targets_ + t] = lefts[t];
    target_sums_[right * n_targets_ + t] = rights[t];
  }
  node_sums_[left] = node_sum(nid, left_total);
  node_sums_[right] = node_sum(nid, right_total);
  constraints_.split(nid, fid, left, right);
}

std::span<const SplitResult> HistGrower::build_children_hists(bool ahead) {
  // The child with the smaller hessian sum is built from rows (ties and NaN build the left); its
  // sibling is the parent minus it.
  small_.clear();
  for (uint64_t i = 0; i < expand_.size(); ++i) {
    const SplitEntry& s = expand_[i].split;
    small_.push_back(s.left_sum.sum_hess > s.right_sum.sum_hess ? children_[2 * i + 1]
                                                                : children_[2 * i]);
  }
  for (const uint64_t nid : small_) hists_.allocate(nid);
  // Nothing reads a split node's histogram once its children exist, so the larger child is
  // computed into the parent's buffer: a level needs a third fewer buffers and the subtraction
  // writes lines it has just read.
  differences_.clear();
  completed_.clear();
  for (uint64_t i = 0; i < expand_.size(); ++i) {
    const bool left_small = small_[i] == children_[2 * i];
    const uint64_t large = left_small ? children_[2 * i + 1] : children_[2 * i];
    hists_.hand_over(expand_[i].nid, large);
    completed_.push_back(left_small ? 2 * i + 1 : 2 * i);
    for (uint64_t t = 0; t < n_targets_; ++t) {
      differences_.push_back(
          {hists_.hist(large, t), hists_.hist(large, t), hists_.hist(small_[i], t)});
    }
  }
  return run_step(small_, children_, nullptr, ahead);
}

void HistGrower::run_batch(Mt19937& rng, RegTree& tree) {
  const GrowthLimits limits = GrowthLimits::of(param_);
  tasks_.clear();
  expand_.clear();
  children_.clear();
  for (const ExpandEntry& entry : batch_) {
    if (n_targets_ == 1) {
      apply_split(entry, tree);
    } else {
      apply_split_multi(entry, tree);
    }
    const Node& node = tree.node(entry.nid);
    SplitTask& task = tasks_.emplace_back(split_task_of(entry, n_targets_ == 1, gidx_.cuts));
    task.left = static_cast<uint64_t>(node.left);
    task.right = static_cast<uint64_t>(node.right);
    if (limits.children_allowed(entry.depth + 1) && limits.room_for_leaf(num_leaves_)) {
      expand_.push_back(entry);
      children_.push_back(task.left);
      children_.push_back(task.right);
    }
  }
  partitioner_.split_all(tasks_, gidx_);
  feature_sets(children_, tree, rng);
  const std::span<const SplitResult> results =
      expand_.empty() ? std::span<const SplitResult>() : build_children_hists(plan_ahead(limits));
  for (const ExpandEntry& entry : batch_) hists_.release(entry.nid);
  // A one-target split reads no histogram, so children too deep to have children built need
  // theirs only for the search just done: the last level then holds fewer buffers at once.
  if (n_targets_ == 1) {
    for (const uint64_t nid : children_) {
      if (!limits.children_allowed(tree.depth(nid) + 1)) hists_.release(nid);
    }
  }
  for (uint64_t i = 0; i < children_.size(); ++i) {
    if (!(results[i].split.loss_chg > kMinSplitLossChange)) continue;
    ExpandEntry child;
    child.split = results[i].split;
    child.cat_bits = results[i].cat_bits;
    child.nid = children_[i];
    child.depth = tree.depth(children_[i]);
    queue_.push(std::move(child));
  }
  queue_.pop_batch(param_, num_leaves_, batch_);
}

void HistGrower::update_predictions(const RegTree& tree, std::span<float> predictions,
                                    uint64_t stride, uint64_t group, float scale) const {
  const bool multi = tree.n_targets() >= 2;
  const uint64_t n_targets = tree.n_targets();
  // A leaf's rows ascend (stable partitions of 0..n), so a range of row numbers finds its share
  // of a leaf by two binary searches.
  const auto add_leaf = [&](uint64_t nid, uint64_t begin, uint64_t end) {
    const std::span<const uint32_t> all = partitioner_.node_rows(nid);
    const auto first = std::ranges::lower_bound(all, begin);
    const std::span<const uint32_t> rows(first, std::lower_bound(first, all.end(), end));
    if (!multi) {
      const float value = tree.node(nid).split_cond * scale;
      for (const uint32_t row : rows) predictions[group + stride * row] += value;
      return;
    }
    const std::span<const float> leaf = tree.leaf_vector(nid);
    for (const uint32_t row : rows) {
      for (uint64_t t = 0; t < n_targets; ++t) {
        predictions[group + stride * row + t] += leaf[t] * scale;
      }
    }
  };
  // Pieces are ranges of row numbers, not leaves: the leaves' rows interleave, so leaves taken in
  // parallel would write the same cache lines.
  pool(threads_).install([&] {
    parallel_for_chunks(dmat_.num_row(), kPredictionChunkRows,
                        [&](size_t, size_t begin, size_t end) {
                          for (uint64_t nid = 0; nid < tree.num_nodes(); ++nid) {
                            if (tree.node(nid).is_leaf()) add_leaf(nid, begin, end);
                          }
                        });
  });
}

}  // namespace kestrum
