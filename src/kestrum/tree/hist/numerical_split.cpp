// Numerical split search: the forward pass, and the backward one where rows are missing, over a
// feature's non-empty bins, a block of candidates at a time.
#include "kestrum/tree/hist/numerical_split.h"

#include <array>
#include <bit>
#include <cstring>

#include "kestrum/tree/hist/split_candidate.h"
#include "kestrum/tree/split_gains.h"

namespace kestrum {
namespace {

// Whether a bin holds anything: sums of either sign of zero are empty, a NaN is not.
bool is_filled(const GradStats& bin) {
  const auto g = std::bit_cast<uint64_t>(bin.sum_grad);
  const auto h = std::bit_cast<uint64_t>(bin.sum_hess);
  return ((g | h) << 1) != 0;  // the shift drops the sign bits
}

constexpr uint32_t kGroup = 8;

// How many of the `groups` groups of kGroup bins at `first`, `first + step`, ... are empty before
// the first that is not: one OR over each group's words, two words (one bin) per vector, read
// through bytes as the bins are doubles. Scalar ORs ended up in one chain of sixteen under g++ 12
// (BM_NumericalSearch in bench/evaluator_bench.cpp).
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
// Pairing the two adds into one vector made g++ 12 keep the sum in memory between iterations, a
// store-to-load wait per bin; two scalar adds in registers are faster (BM_NumericalSearch in
// bench/evaluator_bench.cpp shows it).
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

// False only when no numerical candidate can give both sides the least hessian f of
// min_side_hessian. The scanned side needs at least f, and the other side is the node's H less
// it, rounded; rounding is monotone, so that side is at most fl(H - f). When that is below f
// every candidate is rejected, which is what the scan would find. NaNs keep the scan.
bool hessian_allows_split(const GradStats& node, const TrainParam& p) {
  const double least = min_side_hessian(p.min_child_weight);
  return !(node.sum_hess - least < least);
}

}  // namespace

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

}  // namespace kestrum
