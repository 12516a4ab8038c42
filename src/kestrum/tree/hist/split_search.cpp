// Split search over histograms. Every candidate meets the task's best through the shared replace
// rule in a fixed scan order, and tasks are reduced in feature order, so ties and the chosen
// split never depend on scheduling.
#include "kestrum/tree/hist/split_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "kestrum/algorithm.h"
#include "kestrum/threading.h"
#include "kestrum/tree/hist/float_order.h"
#include "kestrum/tree/hist/numerical_split.h"
#include "kestrum/tree/hist/split_candidate.h"

namespace kestrum {
namespace {

// Partition splits store this as their split value because no single category describes them; the
// chosen categories live in the result's bit words.
constexpr float kNaNValue = std::numeric_limits<float>::quiet_NaN();

// The negated test sends NaN, zero and negative values to category 0. Values at or above 2^32
// saturate to the largest uint32. Anything else is truncated, so 3.7 gives category 3.
uint32_t category_of(float cut_value) {
  if (!(cut_value > 0.0f)) return 0;
  if (cut_value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(cut_value);
}

void set_category(std::vector<uint32_t>& bits, float cut_value) {
  const uint32_t c = category_of(cut_value);
  // Category c sets bit c % 32 of word c / 32, so category 37 sets bit 5 of word 1. A category
  // beyond the allocated words is dropped and sets no bit.
  if (c / 32 < bits.size()) bits[c / 32] |= 1u << (c % 32);
}

std::vector<uint32_t> empty_bits(uint32_t n_categories) {
  // There is one word per 32 categories, rounded up, so 40 categories take 2 words, all cleared.
  return std::vector<uint32_t>(ceil_div(n_categories, 32), 0);
}

// Each bin's category is tried alone on the right, twice: once with missing rows going left, and
// once with them joining that category on the right. The single winning category becomes the one
// set bit.
SplitResult one_hot_split(const SplitInputs& in, uint64_t nid, uint32_t f) {
  const NodeSum& node = in.node_sums[nid];
  const GradStats& total = node.sum;
  const std::span<const GradStats> hist = in.hists.hist(nid);
  const FeatureBins fb = bins_of(in.cuts, f);
  const SplitGain gain = split_gain(in, nid, f);
  // Rows that lack this feature: the node total minus everything that fell into the feature's
  // bins.
  const GradStats missing = total - bin_total(hist, fb);
  SplitResult result;
  SplitEntry& best = result.split;
  const auto consider = [&](const GradStats& left, const GradStats& right, bool default_left,
                            uint32_t b) {
    float loss = 0.0f;
    if (!loss_change(gain(left, right), node.gain, loss)) return;
    best.update(loss, f, default_left, in.cuts.cut_values[b], true, left, right);
  };
  for (uint32_t b = fb.begin; b < fb.end; ++b) {
    consider(total - hist[b], hist[b], true, b);
    const GradStats with_missing = hist[b] + missing;
    consider(total - with_missing, with_missing, false, b);
  }
  // Without a positive, finite loss change, a default result is returned, which carries no split
  // and no bits.
  if (!positive_finite(best.loss_chg)) return {};
  result.cat_bits = empty_bits(fb.count());
  set_category(result.cat_bits, best.split_value);
  return result;
}

SplitResult partition_split(const SplitInputs& in, uint64_t nid, uint32_t f) {
  const NodeSum& node = in.node_sums[nid];
  const GradStats& total = node.sum;
  const std::span<const GradStats> hist = in.hists.hist(nid);
  const FeatureBins fb = bins_of(in.cuts, f);
  const uint32_t n = fb.count();
  // Each scan tries at most k - 1 cut positions. With fewer than 2 bins, or a threshold below 2,
  // no partition is tried.
  const uint32_t k = std::min(n, in.param.max_cat_threshold);
  if (k < 2) return {};
  const SplitGain gain = split_gain(in, nid, f);

  std::vector<int32_t> keys(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Bins are ordered by a key of their unclamped weight. The stable sort keeps equal keys in bin
    // order, so the partition order never depends on the sort's internals.
    keys[i] = total_order_key(unclamped_weight(in.param, hist[fb.begin + i]));
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });

  SplitResult result;
  SplitEntry& best = result.split;
  uint32_t right_count = 0;  // categories order[0 .. right_count) of the best go right
  const auto consider = [&](const GradStats& left, const GradStats& right, bool default_left,
                            uint32_t goes_right) {
    float loss = 0.0f;
    if (!loss_change(gain(left, right), node.gain, loss)) return;
    // right_count changes only when update reports that this candidate replaced the best one.
    if (best.update(loss, f, default_left, kNaNValue, true, left, right)) right_count = goes_right;
  };
  // Forward scan: the j lowest-weight categories go right and missing rows go left. With n = 5 and
  // k = 5, prefixes of 1 to 4 categories are tried.
  GradStats prefix;
  for (uint32_t j = 1; j < k; ++j) {
    prefix += hist[fb.begin + order[j - 1]];
    consider(total - prefix, prefix, true, j);
  }
  // Backward scan: the j highest-weight categories go left, and everything else, missing rows
  // included, goes right. So order[0 .. n - j) is the right side, which is why n - j is passed as
  // goes_right.
  GradStats suffix;
  for (uint32_t j = 1; j < k; ++j) {
    suffix += hist[fb.begin + order[n - j]];
    consider(suffix, total - suffix, false, n - j);
  }
  if (!positive_finite(best.loss_chg)) return {};
  result.cat_bits = empty_bits(n);
  for (uint32_t i = 0; i < right_count; ++i) {
    set_category(result.cat_bits, in.cuts.cut_values[fb.begin + order[i]]);
  }
  return result;
}

SplitResult categorical_split(const SplitInputs& in, uint64_t nid, uint32_t f) {
  const uint32_t n = bins_of(in.cuts, f).count();
  // Features with fewer bins than max_cat_to_onehot get the one-hot search; the rest are
  // partitioned.
  return n < in.param.max_cat_to_onehot ? one_hot_split(in, nid, f) : partition_split(in, nid, f);
}

// Sum of per-target sides, in target order.
GradStats sum_targets(std::span<const GradStats> sides) {
  GradStats sum;
  for (const GradStats& s : sides) sum += s;
  return sum;
}

// Forward accumulates bins upward into left, so missing rows stay right. Backward accumulates
// downward into right, so missing rows stay left. That is why default_left is !kForward.
template <bool kForward>
void scan_multi(const SplitInputs& in, uint64_t nid, FeatureBins fb, uint32_t f, float node_gain,
                std::span<const GradStats> totals, std::span<GradStats> left,
                std::span<GradStats> right, SplitEntry& best) {
  const uint64_t n_targets = totals.size();
  std::span<GradStats> acc = kForward ? left : right;
  std::span<GradStats> rest = kForward ? right : left;
  // The buffer is shared by both scans and by earlier tasks on this thread, so the accumulating
  // side must start at zero. The other side is rewritten at every bin.
  std::fill(acc.begin(), acc.end(), GradStats{});
  for (uint32_t i = 0; i < fb.count(); ++i) {
    const uint32_t b = kForward ? fb.begin + i : fb.end - 1 - i;
    for (uint64_t t = 0; t < n_targets; ++t) {
      acc[t] += in.hists.hist(nid, t)[b];
      rest[t] = totals[t] - acc[t];
    }
    float loss = 0.0f;
    if (!loss_change(multi_split_gain(in, nid, f, left, right), node_gain, loss)) continue;
    float value = 0.0f;
    if constexpr (kForward) {
      value = in.cuts.cut_values[b];
    } else {
      // In the backward scan, right holds bins b and above, so the threshold is the previous bin's
      // cut. Once every bin is on the right (b is the first bin), the feature's minimum value is
      // used instead.
      value = b == fb.begin ? in.cuts.min_vals[f] : in.cuts.cut_values[b - 1];
    }
    // The per-target sides are folded into one total each for the entry.
    best.update(loss, f, !kForward, value, false, sum_targets(left), sum_targets(right));
  }
}

SplitResult multi_target_split(const SplitInputs& in, uint64_t nid, uint32_t f) {
  const uint64_t n_targets = in.hists.n_targets();
  const std::span<const GradStats> totals = in.target_sums.subspan(nid * n_targets, n_targets);
  // -0.0 is the exact additive identity for floats, so the sum starts from the first target's gain
  // unchanged.
  float node_gain_sum = -0.0f;
  for (const GradStats& total : totals) {
    node_gain_sum += node_gain(in.param, total, in.evaluator.calc_weight(in.param, nid, total));
  }
  const FeatureBins fb = bins_of(in.cuts, f);
  // One buffer per thread, reused by every task it runs, so the search allocates once.
  thread_local std::vector<GradStats> sides;
  // The first n_targets entries are the left side and the last n_targets are the right side.
  sides.resize(2 * n_targets);
  const std::span<GradStats> left = std::span(sides).first(n_targets);
  const std::span<GradStats> right = std::span(sides).last(n_targets);
  SplitResult result;
  scan_multi<true>(in, nid, fb, f, node_gain_sum, totals, left, right, result.split);
  GradStats bins;
  for (uint64_t t = 0; t < n_targets; ++t) bins += bin_total(in.hists.hist(nid, t), fb);
  // When the bins over all targets add up exactly to the node totals, no row is missing the
  // feature. The backward scan would then only try the forward scan's partitions again, so it is
  // skipped.
  if (!(bins == sum_targets(totals))) {
    scan_multi<false>(in, nid, fb, f, node_gain_sum, totals, left, right, result.split);
  }
  if (!positive_finite(result.split.loss_chg)) return {};
  return result;
}

}  // namespace

float multi_split_gain(const SplitInputs& in, uint64_t nid, uint32_t feature,
                       std::span<const GradStats> left, std::span<const GradStats> right) {
  // The evaluator sees zero gradients and each side's mean hessian over the k targets. With 2
  // targets and left hessians 4 and 6, the left side passes as 5.
  const auto k = static_cast<double>(left.size());
  double hl = -0.0;
  double hr = -0.0;
  for (const GradStats& s : left) hl += s.sum_hess;
  for (const GradStats& s : right) hr += s.sum_hess;
  const TrainParam& p = in.param;
  constexpr float kRejected = -std::numeric_limits<float>::infinity();
  if (in.evaluator.calc_split_gain(nid, feature, p, {0.0, hl / k}, {0.0, hr / k}) == kRejected) {
    return kRejected;
  }
  float sum = 0.0f;
  for (uint64_t t = 0; t < left.size(); ++t) {
    const float lg = node_gain(p, left[t], in.evaluator.calc_weight(p, nid, left[t]));
    const float rg = node_gain(p, right[t], in.evaluator.calc_weight(p, nid, right[t]));
    // The fixed grouping adds left then right for each target, in target order, so the sum is
    // reproducible.
    sum = (sum + lg) + rg;
  }
  return sum;
}

SplitResult evaluate_split(const SplitInputs& in, uint64_t nid, uint32_t feature) {
  // Constraints are checked first. Multi-target trees take the joint search before the categorical
  // test, so their categorical features are scanned by bin like numerical ones.
  if (!in.constraints.is_allowed(nid, feature)) return {};
  if (in.hists.n_targets() > 1) return multi_target_split(in, nid, feature);
  if (in.cuts.is_categorical(feature)) return categorical_split(in, nid, feature);
  return numerical_split(in, nid, feature);
}

std::span<const SplitResult> SplitSearch::evaluate(const SplitInputs& in,
                                                   std::span<const uint64_t> nodes,
                                                   std::span<const FeatureList> features) {
  // prepare returns the task count. All tasks finish before reduce reads their results.
  parallel_for(0, prepare(in, nodes, features), [&](size_t k) { run(k); });
  return reduce();
}

uint64_t SplitSearch::prepare(const SplitInputs& in, std::span<const uint64_t> nodes,
                              std::span<const FeatureList> features) {
  // Only a pointer and spans are kept, so the caller's inputs must stay alive until reduce.
  in_ = &in;
  nodes_ = nodes;
  tasks_.clear();
  // In list order, which the reduction relies on.
  for (uint64_t i = 0; i < nodes.size(); ++i) {
    for (const uint32_t f : *features[i]) tasks_.push_back({i, f});
  }
  // The results buffer only grows, so entries and their bit vectors keep capacity between calls;
  // run overwrites each slot it uses.
  if (task_results_.size() < tasks_.size()) task_results_.resize(tasks_.size());
  return tasks_.size();
}

void SplitSearch::run(uint64_t k) {
  const Task& task = tasks_[k];
  task_results_[k] = evaluate_split(*in_, nodes_[task.node], task.feature);
}

std::span<const SplitResult> SplitSearch::reduce() {
  results_.resize(nodes_.size());
  // Results are reset without freeing, because earlier calls may have left splits and bits in
  // them.
  for (SplitResult& r : results_) {
    r.split = SplitEntry{};
    r.cat_bits.clear();
  }
  // Tasks are visited in index order, which is node order and then feature-list order. The replace
  // rule in update therefore settles ties identically on every run.
  for (uint64_t k = 0; k < tasks_.size(); ++k) {
    SplitResult& task = task_results_[k];
    if (!joins_node_best(task.split)) continue;
    SplitResult& node = results_[tasks_[k].node];
    // Swapping hands the winning bits over without a copy. The task slot takes the node's old
    // bits, and the next run overwrites them.
    if (node.split.update(task.split)) std::swap(node.cat_bits, task.cat_bits);
  }
  return results_;
}

}  // namespace kestrum
