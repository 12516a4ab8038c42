// Split search over histograms. Every candidate meets the task's best through the shared replace
// rule in a fixed scan order, and tasks are reduced in feature order, so ties and the chosen
// split never depend on scheduling.
#include "kestrum/tree/hist/split_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "kestrum/threading.h"
#include "kestrum/tree/hist/float_order.h"
#include "kestrum/tree/split_gains.h"

namespace kestrum {
namespace {

constexpr float kNaNValue = std::numeric_limits<float>::quiet_NaN();

bool positive_finite(float x) { return std::isfinite(x) && x > 0.0f; }

// A feature's bins and the node's view of them.
struct FeatureBins {
  uint32_t begin;
  uint32_t end;
  uint32_t count() const { return end - begin; }
};

FeatureBins bins_of(const HistogramCuts& cuts, uint32_t f) {
  return {cuts.cut_ptrs[f], cuts.cut_ptrs[f + 1]};
}

// The split gain of the evaluator, or its PlainGain when it reads no weights: the same value
// without the two divisions per candidate that the weights take.
struct SplitGain {
  const SplitInputs& in;
  uint64_t nid;
  uint32_t feature;
  bool plain;
  PlainGain plain_gain;

  float operator()(const GradStats& left, const GradStats& right) const {
    if (!plain) return in.evaluator.calc_split_gain(nid, feature, in.param, left, right);
    return plain_gain(left, right);
  }
};

SplitGain split_gain(const SplitInputs& in, uint64_t nid, uint32_t feature) {
  return {in, nid, feature, !in.evaluator.reads_weights(in.param), PlainGain::of(in.param)};
}

// A candidate's loss change, or none when its gain or loss change is not usable.
bool loss_change(float gain, float node_gain, float& loss) {
  loss = gain - node_gain;
  return usable_candidate(gain, loss);
}

// Whether a bin holds anything: sums of either sign of zero are empty, a NaN is not.
bool is_filled(const GradStats& bin) {
  const auto g = std::bit_cast<uint64_t>(bin.sum_grad);
  const auto h = std::bit_cast<uint64_t>(bin.sum_hess);
  return ((g | h) << 1) != 0;  // the shift drops the sign bits
}

constexpr uint32_t kGroup = 8;

// How many of the `groups` groups of kGroup bins at `first`, `first + step`, ... are empty before
// the first that is not: one OR over each group's words, two words (one bin) per vector, read
// through bytes as the bins are doubles. Scalar ORs ended up in one chain of sixteen.
[[gnu::noinline]] uint32_t empty_groups(const GradStats* first, int64_t step, uint32_t groups) {
  using Words = uint64_t __attribute__((vector_size(16)));
  static_assert(sizeof(Words) == sizeof(GradStats));
  for (uint32_t k = 0; k < groups; ++k) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(first + k * step);
    Words any{};
    for (uint32_t i = 0; i < kGroup; ++i) {
      Words bin;
      std::memcpy(&bin, bytes + i * sizeof bin, sizeof bin);
      any |= bin;
    }
    if (((any[0] | any[1]) << 1) != 0) return k;  // the shift drops the sign bits
  }
  return groups;
}

// Walks one feature's bins in scan order from position `pos` (0 is the first bin of the pass) and
// appends the non-empty ones to `out` until it holds nearly kGainLanes of them or the bins end;
// returns how many and moves `pos` past the bins it read. Runs of empty groups of kGroup bins are
// passed first, which skips the long empty stretches of small nodes quickly.
template <bool kForward>
uint32_t pick_filled(std::span<const GradStats> hist, FeatureBins fb, uint32_t& pos,
                     uint32_t* out) {
  constexpr int64_t kStep = kForward ? int64_t{kGroup} : -int64_t{kGroup};
  const auto group_start = [&](uint32_t p) {
    return kForward ? fb.begin + p : fb.end - p - kGroup;
  };
  uint32_t n = 0;
  while (pos + kGroup <= fb.count() && n + kGroup <= kGainLanes) {
    const uint32_t groups = (fb.count() - pos) / kGroup;
    const uint32_t skipped = empty_groups(hist.data() + group_start(pos), kStep, groups);
    pos += skipped * kGroup;
    if (skipped == groups) break;
    const uint32_t lo = group_start(pos);
    for (uint32_t i = 0; i < kGroup; ++i) {
      const uint32_t b = kForward ? lo + i : lo + kGroup - 1 - i;
      out[n] = b;
      n += static_cast<uint32_t>(is_filled(hist[b]));
    }
    pos += kGroup;
  }
  if (n + kGroup > kGainLanes) return n;
  // Fewer than kGroup bins are left and at most kGainLanes - kGroup are taken: they all fit.
  for (; pos < fb.count(); ++pos) {
    const uint32_t b = kForward ? fb.begin + pos : fb.end - 1 - pos;
    out[n] = b;
    n += static_cast<uint32_t>(is_filled(hist[b]));
  }
  return n;
}

// Adds the bins `picked[0 .. n)` to `acc` in that order, recording each sum; returns the last.
// Pairing the two adds into one vector made the compiler keep the sum in memory between
// iterations, a store-to-load wait per bin; two scalar adds in registers are faster.
[[gnu::noinline, gnu::optimize("no-tree-slp-vectorize")]] GradStats running_sums(
    std::span<const GradStats> hist, const uint32_t* picked, uint32_t n, GradStats acc,
    CandidateSums& sums) {
  for (uint32_t j = 0; j < n; ++j) {
    acc += hist[picked[j]];
    sums.grad[j] = acc.sum_grad;
    sums.hess[j] = acc.sum_hess;
  }
  return acc;
}

// The loss changes of a block's candidates; -infinity marks one that is not usable.
void loss_changes(const SplitGain& gain, const CandidateSums& acc, const GradStats& total,
                  bool acc_is_left, float node_gain, uint32_t n, float* loss) {
  if (gain.plain) {
    plain_loss_changes(gain.plain_gain, node_gain, acc, total, acc_is_left, n, loss);
    return;
  }
  loss_changes_of(gain, node_gain, acc, total, acc_is_left, n, loss);
}

// One numerical pass. Forward: bins accumulate on the left and missing rows go right. Backward:
// bins accumulate on the right and missing rows go left. Within one feature a candidate replaces
// the best only with a strictly larger loss change, so the pass keeps its best in locals and
// writes the entry once.
// An empty bin (both sums zero) changes nothing: the running sum starts at +0 and never becomes -0,
// so adding a zero leaves its bits alone, and the empty bin's candidate repeats the one before,
// which it cannot beat (or has an empty side when there is none before). So only non-empty bins
// are candidates, taken up to kGainLanes at a time in three steps: the running sums of those
// bins in scan order (sequential adds), their loss changes (lane by lane), and the first strictly
// larger one in scan order, which is the candidate the one-by-one scan would keep.
// Returns the sum of all the feature's bins, added in scan order.
template <bool kForward>
GradStats scan_numerical(const SplitInputs& in, std::span<const GradStats> hist, FeatureBins fb,
                         uint32_t f, const GradStats& total, float node_gain, const SplitGain& gain,
                         SplitEntry& best) {
  std::array<uint32_t, kGainLanes> picked;
  CandidateSums sums;
  alignas(64) std::array<float, kGainLanes> loss;
  float best_loss = best.loss_chg;
  uint32_t best_bin = fb.end;
  GradStats best_acc;
  GradStats acc;
  for (uint32_t pos = 0; pos < fb.count();) {
    const uint32_t n = pick_filled<kForward>(hist, fb, pos, picked.data());
    if (n == 0) continue;
    acc = running_sums(hist, picked.data(), n, acc, sums);
    loss_changes(gain, sums, total, kForward, node_gain, n, loss.data());
    const uint32_t winner = first_largest(loss.data(), n, best_loss);
    if (winner == n) continue;
    best_loss = loss[winner];
    best_bin = picked[winner];
    best_acc = {sums.grad[winner], sums.hess[winner]};
  }
  if (best_bin == fb.end) return acc;
  const GradStats rest = total - best_acc;
  float value = 0.0f;
  if constexpr (kForward) {
    value = in.cuts.cut_values[best_bin];
  } else {
    value = best_bin == fb.begin ? in.cuts.min_vals[f] : in.cuts.cut_values[best_bin - 1];
  }
  best.update(best_loss, f, !kForward, value, false, kForward ? best_acc : rest,
              kForward ? rest : best_acc);
  return acc;
}

GradStats bin_total(std::span<const GradStats> hist, FeatureBins fb) {
  GradStats sum;
  for (uint32_t b = fb.begin; b < fb.end; ++b) sum += hist[b];
  return sum;
}

// False only when no numerical candidate can give both sides the least hessian f of
// min_side_hessian. The scanned side needs at least f, and the other side is the node's H less
// it, rounded; rounding is monotone, so that side is at most fl(H - f). When that is below f
// every candidate is rejected, which is what the scan would find. NaNs keep the scan.
bool hessian_allows_split(const GradStats& node, const TrainParam& p) {
  const double least = min_side_hessian(p.min_child_weight);
  return !(node.sum_hess - least < least);
}

SplitResult numerical_split(const SplitInputs& in, uint64_t nid, uint32_t f) {
  const NodeSum& node = in.node_sums[nid];
  if (!hessian_allows_split(node.sum, in.param)) return {};
  const std::span<const GradStats> hist = in.hists.hist(nid);
  const FeatureBins fb = bins_of(in.cuts, f);
  const SplitGain gain = split_gain(in, nid, f);
  SplitResult result;
  // The forward pass adds the bins in bin order: its final sum is the feature's total.
  const GradStats present =
      scan_numerical<true>(in, hist, fb, f, node.sum, node.gain, gain, result.split);
  if (!positive_finite(result.split.loss_chg)) result.split = SplitEntry{};
  if (!(present == node.sum)) {
    SplitEntry backward;
    scan_numerical<false>(in, hist, fb, f, node.sum, node.gain, gain, backward);
    if (positive_finite(backward.loss_chg)) result.split.update(backward);
  }
  return result;
}

uint32_t category_of(float cut_value) {
  if (!(cut_value > 0.0f)) return 0;
  if (cut_value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(cut_value);
}

void set_category(std::vector<uint32_t>& bits, float cut_value) {
  const uint32_t c = category_of(cut_value);
  if (c / 32 < bits.size()) bits[c / 32] |= 1u << (c % 32);
}

std::vector<uint32_t> empty_bits(uint32_t n_categories) {
  return std::vector<uint32_t>((n_categories + 31) / 32, 0);
}

SplitResult one_hot_split(const SplitInputs& in, uint64_t nid, uint32_t f) {
  const NodeSum& node = in.node_sums[nid];
  const GradStats& total = node.sum;
  const std::span<const GradStats> hist = in.hists.hist(nid);
  const FeatureBins fb = bins_of(in.cuts, f);
  const SplitGain gain = split_gain(in, nid, f);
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
  const uint32_t k = std::min(n, in.param.max_cat_threshold);
  if (k < 2) return {};
  const SplitGain gain = split_gain(in, nid, f);

  std::vector<int32_t> keys(n);
  for (uint32_t i = 0; i < n; ++i) {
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
    if (best.update(loss, f, default_left, kNaNValue, true, left, right)) right_count = goes_right;
  };
  GradStats prefix;
  for (uint32_t j = 1; j < k; ++j) {
    prefix += hist[fb.begin + order[j - 1]];
    consider(total - prefix, prefix, true, j);
  }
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
  return n < in.param.max_cat_to_onehot ? one_hot_split(in, nid, f) : partition_split(in, nid, f);
}

// Sum of per-target sides, in target order.
GradStats sum_targets(std::span<const GradStats> sides) {
  GradStats sum;
  for (const GradStats& s : sides) sum += s;
  return sum;
}

template <bool kForward>
void scan_multi(const SplitInputs& in, uint64_t nid, FeatureBins fb, uint32_t f, float node_gain,
                std::span<const GradStats> totals, std::span<GradStats> left,
                std::span<GradStats> right, SplitEntry& best) {
  const uint64_t n_targets = totals.size();
  std::span<GradStats> acc = kForward ? left : right;
  std::span<GradStats> rest = kForward ? right : left;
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
      value = b == fb.begin ? in.cuts.min_vals[f] : in.cuts.cut_values[b - 1];
    }
    best.update(loss, f, !kForward, value, false, sum_targets(left), sum_targets(right));
  }
}

SplitResult multi_target_split(const SplitInputs& in, uint64_t nid, uint32_t f) {
  const uint64_t n_targets = in.hists.n_targets();
  const std::span<const GradStats> totals = in.target_sums.subspan(nid * n_targets, n_targets);
  float node_gain_sum = -0.0f;
  for (const GradStats& total : totals) {
    node_gain_sum += node_gain(in.param, total, in.evaluator.calc_weight(in.param, nid, total));
  }
  const FeatureBins fb = bins_of(in.cuts, f);
  // One buffer per thread, reused by every task it runs, so the search allocates once.
  thread_local std::vector<GradStats> sides;
  sides.resize(2 * n_targets);
  const std::span<GradStats> left = std::span(sides).first(n_targets);
  const std::span<GradStats> right = std::span(sides).last(n_targets);
  SplitResult result;
  scan_multi<true>(in, nid, fb, f, node_gain_sum, totals, left, right, result.split);
  GradStats bins;
  for (uint64_t t = 0; t < n_targets; ++t) bins += bin_total(in.hists.hist(nid, t), fb);
  if (!(bins == sum_targets(totals))) {
    scan_multi<false>(in, nid, fb, f, node_gain_sum, totals, left, right, result.split);
  }
  if (!positive_finite(result.split.loss_chg)) return {};
  return result;
}

}  // namespace

float multi_split_gain(const SplitInputs& in, uint64_t nid, uint32_t feature,
                       std::span<const GradStats> left, std::span<const GradStats> right) {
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
    sum = (sum + lg) + rg;
  }
  return sum;
}

SplitResult evaluate_split(const SplitInputs& in, uint64_t nid, uint32_t feature) {
  if (!in.constraints.is_allowed(nid, feature)) return {};
  if (in.hists.n_targets() > 1) return multi_target_split(in, nid, feature);
  if (in.cuts.is_categorical(feature)) return categorical_split(in, nid, feature);
  return numerical_split(in, nid, feature);
}

std::span<const SplitResult> SplitSearch::evaluate(const SplitInputs& in,
                                                   std::span<const uint64_t> nodes,
                                                   std::span<const FeatureList> features) {
  parallel_for(0, prepare(in, nodes, features), [&](size_t k) { run(k); });
  return reduce();
}

uint64_t SplitSearch::prepare(const SplitInputs& in, std::span<const uint64_t> nodes,
                              std::span<const FeatureList> features) {
  in_ = &in;
  nodes_ = nodes;
  tasks_.clear();
  // In list order, which the reduction relies on.
  for (uint64_t i = 0; i < nodes.size(); ++i) {
    for (const uint32_t f : *features[i]) tasks_.push_back({i, f});
  }
  if (task_results_.size() < tasks_.size()) task_results_.resize(tasks_.size());
  return tasks_.size();
}

void SplitSearch::run(uint64_t k) {
  const Task& task = tasks_[k];
  task_results_[k] = evaluate_split(*in_, nodes_[task.node], task.feature);
}

std::span<const SplitResult> SplitSearch::reduce() {
  results_.resize(nodes_.size());
  for (SplitResult& r : results_) {
    r.split = SplitEntry{};
    r.cat_bits.clear();
  }
  for (uint64_t k = 0; k < tasks_.size(); ++k) {
    SplitResult& task = task_results_[k];
    if (!joins_node_best(task.split)) continue;
    SplitResult& node = results_[tasks_[k].node];
    if (node.split.update(task.split)) std::swap(node.cat_bits, task.cat_bits);
  }
  return results_;
}

}  // namespace kestrum
