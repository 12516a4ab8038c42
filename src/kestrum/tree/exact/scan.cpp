// Both scan directions are one template: the scanned rows form the left side going forward and
// the right side going backward, and everything else follows from that. Every distinct value of
// a dense column is a candidate, so the loop keeps per-node state small and builds a split
// record only when a candidate beats the node's best so far. A column scanned in both
// directions is read per node from its regrouped entries, which repays the regrouping; one
// scanned once is read straight from the page with each row's slot and a copy of the rows'
// pairs in the column's order (so that only the slots, a small array, are read at random),
// except at the root, whose group is the page's column and whose scan fills that copy. A node's
// pass over its group keeps its candidates waiting in blocks and works out their gains lane by
// lane; a scan through slots offers each candidate as it comes, since its nodes' sums live in
// memory and waiting records only add stores there (measured slower).
#include "kestrum/tree/exact/scan.h"

#include <cmath>
#include <limits>
#include <utility>

#include "kestrum/error.h"
#include "kestrum/tree/split_gains.h"

namespace kestrum {
namespace {

enum class Direction { Forward, Backward };

constexpr size_t kPrefetchDistance = 64;

// What one node's pass keeps: running sums, the last value added and the loss change a
// candidate must beat (its best's). Aligned so that one never straddles two cache lines when
// kept in memory.
struct alignas(32) ScanAccumulator {
  GradStats stats;
  float last_fvalue = 0.0f;
  float best_loss = 0.0f;
};

template <Direction D>
struct Pass {
  static constexpr bool kForward = D == Direction::Forward;

  // (left, right) sums of a candidate whose scanned side holds `scanned`.
  static std::pair<GradStats, GradStats> sides(const GradStats& scanned, const GradStats& rest) {
    if constexpr (kForward) return {scanned, rest};
    return {rest, scanned};
  }
  // Threshold between the last value scanned and the next one, v.
  static float between(float last, float v) {
    return kForward ? split_threshold(last, v) : split_threshold(v, last);
  }
  // Threshold past the last value scanned, which puts every present row on the scanned side.
  static float past_last(float last) {
    const float margin = std::fabs(last) + 1e-6f;
    return kForward ? margin + last : last - margin;
  }
};

// Split gains, -infinity for sides that fail the scan's hessian test. Without monotone
// constraints or a step cap the evaluator reads neither the node nor the weights, so that case
// goes straight to the plain gain.
class EvaluatorGain {
 public:
  explicit EvaluatorGain(const ScanContext& ctx)
      : ctx_(ctx), side_test_(PlainGain::for_exact_scan(ctx.param)) {}
  float operator()(const ScanNode& node, uint32_t f, const GradStats& left,
                   const GradStats& right) const {
    if (!side_test_.admits(left.sum_hess, right.sum_hess)) {
      return -std::numeric_limits<float>::infinity();
    }
    return ctx_.evaluator.calc_split_gain(node.nid, f, ctx_.param, left, right);
  }
  // Loss changes of candidates whose scanned side holds sums[j]; -infinity where not usable.
  void losses(const ScanNode& node, uint32_t f, const CandidateSums& sums, bool sums_are_left,
              uint32_t n, float* loss) const {
    const auto gain = [&](const GradStats& left, const GradStats& right) {
      return (*this)(node, f, left, right);
    };
    loss_changes_of(gain, node.own_gain, sums, node.total, sums_are_left, n, loss);
  }

 private:
  const ScanContext& ctx_;
  PlainGain side_test_;  // only admits() is used
};

class UnweightedGain {
 public:
  explicit UnweightedGain(const ScanContext& ctx) : gain_(PlainGain::for_exact_scan(ctx.param)) {}
  float operator()(const ScanNode&, uint32_t, const GradStats& left, const GradStats& right) const {
    return gain_(left, right);
  }
  // The same values as the scalar gain gives, several lanes at a time.
  void losses(const ScanNode& node, uint32_t, const CandidateSums& sums, bool sums_are_left,
              uint32_t n, float* loss) const {
    plain_loss_changes(gain_, node.own_gain, sums, node.total, sums_are_left, n, loss);
  }

 private:
  PlainGain gain_;
};

// Offers the split whose scanned side holds a.stats. Within one feature a candidate replaces
// the best exactly when its loss change is larger, so the record (and its threshold) is built
// only then.
template <Direction D, class Gain, class Threshold>
[[gnu::always_inline]] inline void offer(const Gain& gain, const ScanNode& node, uint32_t f,
                                         ScanAccumulator& a, SplitEntry& best,
                                         Threshold&& threshold) {
  const GradStats rest = node.total - a.stats;
  const auto [left, right] = Pass<D>::sides(a.stats, rest);
  const float g = gain(node, f, left, right);
  const float loss = g - node.own_gain;
  if (!(loss > a.best_loss) || !usable_candidate(g, loss)) return;
  a.best_loss = loss;
  best.update(loss, f, !Pass<D>::kForward, threshold(), false, left, right);
}

// Takes one entry (its row's pair and value v) into a node's pass, first offering the threshold
// below it.
template <Direction D, class Gain>
[[gnu::always_inline]] inline void take(const Gain& gain, const ScanNode& node, uint32_t f,
                                        GradientPair pair, float v, ScanAccumulator& a,
                                        SplitEntry& best) {
  // last_fvalue is stale until the pass's first row is in, but until a row with a positive
  // hessian is in, the scanned side's hessian sum is 0 and the gain refuses it.
  if (v != a.last_fvalue) {
    const float last = a.last_fvalue;
    offer<D>(gain, node, f, a, best, [&] { return Pass<D>::between(last, v); });
  }
  a.stats.add(pair);
  a.last_fvalue = v;
}

template <Direction D, class Gain>
void finish(const Gain& gain, const ScanNode& node, uint32_t f, ScanAccumulator& a,
            SplitEntry& best) {
  offer<D>(gain, node, f, a, best, [&] { return Pass<D>::past_last(a.last_fvalue); });
}

// ---- Other columns, scanned in one direction: every node at once, through the rows' slots ---

// The entries' pairs come in the column's order; only their rows' slots are scattered, so fetch
// those ahead.
template <Direction D, class Gain, class Slot>
void scan_by_slot(const ScanContext& ctx, const Gain& gain, CscColumn column,
                  std::span<const ColumnPair> pairs, std::span<const Slot> slots, uint32_t f,
                  std::span<ScanAccumulator> acc, std::span<SplitEntry> best) {
  const size_t n = column.size();
  auto at = [n](size_t i) { return Pass<D>::kForward ? i : n - 1 - i; };
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) {
      __builtin_prefetch(&slots[column.row_idx[at(i + kPrefetchDistance)]]);
    }
    const size_t k = at(i);
    const int32_t slot = slots[column.row_idx[k]];
    if (slot < 0) continue;
    take<D>(gain, ctx.nodes[slot], f, GradientPair{pairs[k].grad, pairs[k].hess}, column.values[k],
            acc[slot], best[slot]);
  }
  for (size_t slot = 0; slot < acc.size(); ++slot) {
    finish<D>(gain, ctx.nodes[slot], f, acc[slot], best[slot]);
  }
}

template <class Gain>
void scan_column(const ScanContext& ctx, CscColumn column, std::span<const ColumnPair> pairs,
                 uint32_t f, ScanPasses passes, std::span<SplitEntry> best) {
  std::vector<ScanAccumulator> acc(ctx.nodes.size());
  bool any_allowed = false;
  for (size_t slot = 0; slot < ctx.nodes.size(); ++slot) {
    // A node that may not split on f still scans along but can never beat an infinite bar.
    if (ctx.constraints.is_allowed(ctx.nodes[slot].nid, f)) {
      any_allowed = true;
    } else {
      acc[slot].best_loss = std::numeric_limits<float>::infinity();
    }
  }
  if (!any_allowed) return;
  const Gain gain(ctx);
  ctx.slots.visit([&](auto slots) {
    if (passes.forward) {
      scan_by_slot<Direction::Forward>(ctx, gain, column, pairs, slots, f, acc, best);
    } else {
      scan_by_slot<Direction::Backward>(ctx, gain, column, pairs, slots, f, acc, best);
    }
  });
}

// ---- Columns with groups (scanned in both directions, or any at the root): a node at a time --

// Where a group scan takes its rows' pairs from: by row id, fetched well ahead since rows come
// in value order...
class PairsByRow {
 public:
  explicit PairsByRow(std::span<const GradientPair> gpair) : gpair_(gpair) {}
  GradientPair at(GroupEntries group, size_t k) const { return gpair_[group.row(k)]; }
  void prefetch(GroupEntries group, size_t k) const { __builtin_prefetch(&gpair_[group.row(k)]); }

 private:
  std::span<const GradientPair> gpair_;
};

// ... and, for a group that is a page's column, also kept in the column's order as they are read.
class PairsByRowFilling {
 public:
  PairsByRowFilling(std::span<const GradientPair> gpair, std::span<ColumnPair> out)
      : by_row_(gpair), out_(out) {}
  GradientPair at(GroupEntries group, size_t k) const {
    const GradientPair p = by_row_.at(group, k);
    out_[k] = ColumnPair{p.grad, p.hess};
    return p;
  }
  void prefetch(GroupEntries group, size_t k) const { by_row_.prefetch(group, k); }

 private:
  PairsByRow by_row_;
  std::span<ColumnPair> out_;
};

// A node's candidates wait here, kGainLanes at a time, so that their loss changes are worked out
// lane by lane: the scanned side's sums as each opens and the values on both sides of its
// threshold, in scan order.
struct PendingCandidates {
  CandidateSums sums;
  alignas(64) float last[kGainLanes];
  alignas(64) float next[kGainLanes];
  uint32_t n = 0;
};

// Offers the waiting candidates and returns the pass's best loss change. The first strictly
// larger loss change in scan order is the candidate that offering them one by one keeps.
template <Direction D, class Gain>
[[gnu::noinline]] float offer_pending(const Gain& gain, const ScanNode& node, uint32_t f,
                                      PendingCandidates& p, float best_loss, SplitEntry& best) {
  alignas(64) float loss[kGainLanes];
  gain.losses(node, f, p.sums, Pass<D>::kForward, p.n, loss);
  const uint32_t winner = first_largest(loss, p.n, best_loss);
  if (winner != p.n) {
    best_loss = loss[winner];
    const GradStats scanned{p.sums.grad[winner], p.sums.hess[winner]};
    const auto [left, right] = Pass<D>::sides(scanned, node.total - scanned);
    best.update(best_loss, f, !Pass<D>::kForward, Pass<D>::between(p.last[winner], p.next[winner]),
                false, left, right);
  }
  p.n = 0;
  return best_loss;
}

// take() with the candidate left waiting, under the same rule for the stale last_fvalue. Its
// record is written whether or not the value changed, and kept only when it did, since a branch
// there is a coin flip on columns with many ties.
template <Direction D, class Gain, class Pairs>
[[gnu::always_inline]] inline void take_pending(const Pairs& pairs, const Gain& gain,
                                                const ScanNode& node, GroupEntries group,
                                                uint32_t f, size_t k, ScanAccumulator& a,
                                                PendingCandidates& p, SplitEntry& best) {
  const GradientPair pair = pairs.at(group, k);
  const float v = group.value(k);
  const uint32_t n = p.n;
  p.sums.grad[n] = a.stats.sum_grad;
  p.sums.hess[n] = a.stats.sum_hess;
  p.last[n] = a.last_fvalue;
  p.next[n] = v;
  p.n = n + static_cast<uint32_t>(v != a.last_fvalue);
  a.stats.add(pair);
  a.last_fvalue = v;
  if (p.n == kGainLanes) a.best_loss = offer_pending<D>(gain, node, f, p, a.best_loss, best);
}

// Takes the accumulator by value: one whose address escapes the scan's loop is kept in memory,
// and every running sum would wait for the store before it.
template <Direction D, class Gain>
void finish_pending(const Gain& gain, const ScanNode& node, uint32_t f, ScanAccumulator a,
                    PendingCandidates& p, SplitEntry& best) {
  a.best_loss = offer_pending<D>(gain, node, f, p, a.best_loss, best);
  finish<D>(gain, node, f, a, best);
}

// The pairs' source is taken by value, so that the pointer it holds stays in a register.
template <Direction D, class Gain, class Pairs>
void scan(const Pairs pairs, const Gain& gain, const ScanNode& node, GroupEntries group, uint32_t f,
          SplitEntry& best) {
  ScanAccumulator a;
  PendingCandidates p;
  const size_t n = group.size();
  auto at = [n](size_t i) { return Pass<D>::kForward ? i : n - 1 - i; };
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) pairs.prefetch(group, at(i + kPrefetchDistance));
    take_pending<D>(pairs, gain, node, group, f, at(i), a, p, best);
  }
  finish_pending<D>(gain, node, f, a, p, best);
}

// Both passes in one loop, the backward one on its own accumulator and best, so that the two
// chains of dependent loads overlap. The backward best then goes through the same replace rule
// the backward pass would have met after the forward one: a larger loss change wins, so the
// candidate kept is the one a forward-then-backward scan keeps.
template <class Gain, class Pairs>
void scan_both(const Pairs pairs, const Gain& gain, const ScanNode& node, GroupEntries group,
               uint32_t f, SplitEntry& best) {
  ScanAccumulator forward;
  ScanAccumulator backward;
  PendingCandidates forward_pending;
  PendingCandidates backward_pending;
  SplitEntry backward_best;
  const size_t n = group.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) {
      pairs.prefetch(group, i + kPrefetchDistance);
      pairs.prefetch(group, n - 1 - i - kPrefetchDistance);
    }
    take_pending<Direction::Forward>(pairs, gain, node, group, f, i, forward, forward_pending,
                                     best);
    take_pending<Direction::Backward>(pairs, gain, node, group, f, n - 1 - i, backward,
                                      backward_pending, backward_best);
  }
  finish_pending<Direction::Forward>(gain, node, f, forward, forward_pending, best);
  finish_pending<Direction::Backward>(gain, node, f, backward, backward_pending, backward_best);
  // A backward best that took a candidate has a positive loss change; an untouched one is empty.
  if (backward_best.loss_chg > 0.0f) best.update(backward_best);
}

// Returns the number of groups scanned.
template <class Gain, class Pairs>
size_t scan_groups(const ScanContext& ctx, const Pairs& pairs, const ColumnGroups& groups,
                   uint32_t f, ScanPasses passes, size_t first_slot, std::span<SplitEntry> best) {
  const Gain gain(ctx);
  size_t scanned = 0;
  for (size_t i = 0; i < best.size(); ++i) {
    const size_t slot = first_slot + i;
    const ScanNode& node = ctx.nodes[slot];
    // A node that may not split on f keeps its empty best.
    if (!ctx.constraints.is_allowed(node.nid, f)) continue;
    const GroupEntries group = groups.group(f, slot);
    if (passes.forward && passes.backward) {
      scan_both(pairs, gain, node, group, f, best[i]);
    } else if (passes.forward) {
      scan<Direction::Forward>(pairs, gain, node, group, f, best[i]);
    } else {
      scan<Direction::Backward>(pairs, gain, node, group, f, best[i]);
    }
    ++scanned;
  }
  return scanned;
}

template <class Gain>
bool scan_feature(const ScanContext& ctx, const ColumnGroups& groups, CscColumn column,
                  ColumnPairs pairs, uint32_t f, ScanPasses passes, size_t first_slot,
                  std::span<SplitEntry> best) {
  if (!groups.holds(f)) {
    if (first_slot != 0 || best.size() != ctx.nodes.size()) {
      fatal("a column without groups is scanned for every node at once");
    }
    scan_column<Gain>(ctx, column, pairs.in_order, f, passes, best);
    return false;
  }
  if (pairs.to_fill.empty()) {
    scan_groups<Gain>(ctx, PairsByRow(ctx.gpair), groups, f, passes, first_slot, best);
    return false;
  }
  if (groups.num_groups() != 1 || groups.group(f, 0).step != 1 ||
      groups.group_size(f, 0) != pairs.to_fill.size()) {
    fatal("only a column whose one group is the page's column fills its pairs");
  }
  const PairsByRowFilling filling(ctx.gpair, pairs.to_fill);
  return scan_groups<Gain>(ctx, filling, groups, f, passes, first_slot, best) == 1;
}

}  // namespace

float split_threshold(float below, float above) {
  const float mid = (below + above) * 0.5f;
  return below < mid && mid <= above ? mid : above;
}

bool find_split(const ScanContext& ctx, const ColumnGroups& groups, CscColumn column,
                ColumnPairs pairs, uint32_t f, ScanPasses passes, size_t first_slot,
                std::span<SplitEntry> best) {
  if (ctx.evaluator.reads_weights(ctx.param)) {
    return scan_feature<EvaluatorGain>(ctx, groups, column, pairs, f, passes, first_slot, best);
  }
  return scan_feature<UnweightedGain>(ctx, groups, column, pairs, f, passes, first_slot, best);
}

}  // namespace kestrum
